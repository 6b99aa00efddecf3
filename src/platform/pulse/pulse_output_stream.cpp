#include "platform/pulse/pulse_output_stream.hpp"

#include <chrono>
#include <cmath>

#include "core/errors.hpp"
#include "platform/pulse/pulse_connection.hpp"

namespace quillora {
namespace {

constexpr size_t frameBytes = 2 * sizeof(float);
/// The rate used when nothing was selected and the default sink's rate is unknown.
constexpr uint32_t fallbackRate = 48000;

uint32_t bytesFor(double milliseconds, double rate) {
    const double frames = std::ceil(milliseconds * rate / 1000.0);
    return static_cast<uint32_t>(frames) * static_cast<uint32_t>(frameBytes);
}

}  // namespace

PulseOutputStream::PulseOutputStream(PulseStreamSettings settings)
    : settings_(settings), connection_(PulseConnection::instance()) {
    PulseConnection& connection = connection_;
    observerToken_ = connection.addObserver([this](AudioSystemChange change) { onConnectionChange(change); }, true);
    connection.watchUnderruns(&underflows_);
}

PulseOutputStream::~PulseOutputStream() {
    stop();
    PulseConnection& connection = connection_;
    connection.unwatchUnderruns(&underflows_);
    connection.removeObserver(observerToken_);
}

void PulseOutputStream::selectDevice(uint32_t deviceId) {
    static constexpr const char* label = "Selecting audio output";
    PulseConnection& connection = connection_;
    PulseLock lock(connection.mainloop());
    pa_context* context = connection.readyContext(label);
    struct Request {
        PulseConnection* connection;
        std::string name;
        uint32_t rate = 0;
        bool found = false;
        int error = 0;
    } request{&connection, {}};
    pa_operation* operation = pa_context_get_sink_info_by_index(
        context, deviceId,
        [](pa_context* c, const pa_sink_info* info, int eol, void* data) {
            auto* r = static_cast<Request*>(data);
            if (eol < 0) {
                r->error = pa_context_errno(c);
            } else if (eol == 0 && info != nullptr) {
                r->found = true;
                r->name = info->name;
                r->rate = info->sample_spec.rate;
            }
            r->connection->signal();
        },
        &request);
    if (operation == nullptr) throw PianoHostError::audio(label, pa_context_errno(context));
    if (!connection.waitFor(operation)) {
        throw PianoHostError::audio(label,
                                    connection.contextIfReady() != nullptr ? PA_ERR_TIMEOUT : connection.lastError());
    }
    if (!request.found) throw PianoHostError::audio(label, request.error != 0 ? request.error : PA_ERR_NOENTITY);
    sinkName_ = request.name;
    rate_.store(request.rate, std::memory_order_relaxed);
}

bool PulseOutputStream::connectStream(pa_context* context) {
    double rate = rate_.load(std::memory_order_relaxed);
    if (rate <= 0) {
        rate = fallbackRate;
        rate_.store(rate, std::memory_order_relaxed);
    }
    const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(rate), 2};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    stream_ = pa_stream_new(context, "quillora-piano-host", &sampleFormat, &map);
    if (stream_ == nullptr) return false;
    failed_ = false;
    pa_stream_set_state_callback(
        stream_, [](pa_stream* s, void* self) { static_cast<PulseOutputStream*>(self)->onStateChange(s); }, this);
    pa_stream_set_write_callback(stream_, &PulseOutputStream::onWrite, this);
    pa_stream_set_underflow_callback(
        stream_,
        [](pa_stream*, void* self) {
            static_cast<PulseOutputStream*>(self)->underflows_.fetch_add(1, std::memory_order_relaxed);
        },
        this);
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = bytesFor(settings_.targetLatencyMs, rate);
    attributes.prebuf = bytesFor(settings_.prebufferMs, rate);
    attributes.minreq = bytesFor(settings_.minimumRequestMs, rate);
    attributes.fragsize = static_cast<uint32_t>(-1);
    // The host alone decides where it plays: the server must not move the stream elsewhere.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_playback(stream_, sinkName_.empty() ? nullptr : sinkName_.c_str(), &attributes, flags,
                                   nullptr, nullptr) < 0) {
        failed_ = true;
    }
    return true;
}

void PulseOutputStream::releaseStream() {
    playing_.store(false, std::memory_order_release);
    if (stream_ == nullptr) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
    if (pa_stream_get_state(stream_) == PA_STREAM_READY || pa_stream_get_state(stream_) == PA_STREAM_CREATING) {
        pa_stream_disconnect(stream_);
    }
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

void PulseOutputStream::start(AudioRenderFunction render, void* context) {
    PulseConnection& connection = connection_;
    PulseLock lock(connection.mainloop());
    releaseStream();
    wanted_ = false;
    pa_context* serverContext = connection.contextIfReady();
    if (serverContext == nullptr) {
        try {
            serverContext = connection.readyContext("Starting audio output");
        } catch (const PianoHostError&) {
            throw PianoHostError::io("AVAudioEngine has no output Audio Unit");
        }
    }
    render_ = render;
    renderContext_ = context;
    if (!connectStream(serverContext)) throw PianoHostError::io("AVAudioEngine has no output Audio Unit");
    const std::string sink = sinkName_.empty() ? std::string("the default sink") : "sink " + sinkName_;
    const bool settled = connection.waitUntil([&] {
        return failed_ || pa_stream_get_state(stream_) == PA_STREAM_READY ||
               pa_stream_get_state(stream_) == PA_STREAM_FAILED || pa_stream_get_state(stream_) == PA_STREAM_TERMINATED;
    });
    if (settled && pa_stream_get_state(stream_) == PA_STREAM_READY) {
        wanted_ = true;
        playing_.store(true, std::memory_order_release);
        return;
    }
    const int error = settled ? pa_context_errno(serverContext) : PA_ERR_TIMEOUT;
    releaseStream();
    throw PianoHostError::io("The audio server did not open a playback stream on " + sink + ": " + pa_strerror(error));
}

void PulseOutputStream::stop() {
    PulseConnection& connection = connection_;
    PulseLock lock(connection.mainloop());
    wanted_ = false;
    releaseStream();
}

void PulseOutputStream::onWrite(pa_stream* stream, size_t bytes, void* self) noexcept {
    auto* output = static_cast<PulseOutputStream*>(self);
    const RenderTiming timing{
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count()};
    // A control call waits for the lock: let it in now; the server asks again shortly.
    if (pulseLockWaiters().load(std::memory_order_relaxed) > 0) return;
    while (bytes >= frameBytes) {
        void* data = nullptr;
        size_t size = bytes;
        if (pa_stream_begin_write(stream, &data, &size) < 0 || data == nullptr) return;
        size = std::min(size, bytes);
        size -= size % frameBytes;
        if (size == 0) {
            pa_stream_cancel_write(stream);
            return;
        }
        output->render_(output->renderContext_, static_cast<float*>(data), static_cast<uint32_t>(size / frameBytes),
                        timing);
        if (pa_stream_write(stream, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
        bytes -= size;
    }
}

void PulseOutputStream::onStateChange(pa_stream* stream) {
    switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            if (wanted_) playing_.store(true, std::memory_order_release);
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED: {
            failed_ = true;
            playing_.store(false, std::memory_order_release);
            PulseConnection& connection = connection_;
            // With the connection still up, the server ended the stream because its sink went away
            // (a stream that may not move is killed with its sink): tell the host to re-route. Other
            // streams are not told, so that no two failing streams keep retrying each other.
            if (wanted_ && connection.contextIfReady() != nullptr) connection.notify(AudioSystemChange::devices, false);
            break;
        }
        default:
            break;
    }
    connection_.signal();
}

void PulseOutputStream::onConnectionChange(AudioSystemChange change) {
    if (change == AudioSystemChange::serverLost) {
        // Keep `wanted_`: the stream comes back with the server.
        releaseStream();
    } else if (wanted_ && render_ != nullptr && (stream_ == nullptr || failed_) &&
               (change == AudioSystemChange::serverBack || change == AudioSystemChange::devices)) {
        // Back on the same sink once the server, or the sink itself, is there again (a restarted
        // server may accept clients before it has loaded its sinks).
        releaseStream();
        pa_context* context = connection_.contextIfReady();
        if (context != nullptr) connectStream(context);
    }
}

uint64_t PulseOutputStream::grantedLatencyMicroseconds() const {
    PulseConnection& connection = connection_;
    PulseLock lock(connection.mainloop());
    if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) return 0;
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream_, &latency, &negative) < 0) return 0;
    return negative != 0 ? 0 : latency;
}

pa_buffer_attr PulseOutputStream::grantedBufferAttributes() const {
    PulseConnection& connection = connection_;
    PulseLock lock(connection.mainloop());
    if (stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY) {
        if (const pa_buffer_attr* attributes = pa_stream_get_buffer_attr(stream_)) return *attributes;
    }
    return pa_buffer_attr{};
}

}  // namespace quillora
