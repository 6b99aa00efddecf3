#include "platform/pulse/pulse_output_stream.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/clock.hpp"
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

bool settled(pa_stream_state_t state) {
    return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
}

/// The state callback of a stream given up while the server was still creating it: disconnect it as
/// soon as it exists, and drop the last reference once it has ended (or failed with its connection).
void onRetiredStreamState(pa_stream* stream, void*) {
    switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            pa_stream_disconnect(stream);
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_unref(stream);
            break;
        default:
            break;
    }
}

}  // namespace

/// The stream's main-loop lock for a control call. While a control thread waits for it, the write
/// callback answers with silence instead of rendering: a render slower than real time would otherwise
/// keep the loop busy for good and lock every control call (`stop` included) out.
class PulseOutputStream::StreamLock {
public:
    explicit StreamLock(const PulseOutputStream& stream) : stream_(stream) {
        stream_.controlWaiting_.fetch_add(1, std::memory_order_relaxed);
        lock_.emplace(stream_.mainloop_);
        stream_.controlWaiting_.fetch_sub(1, std::memory_order_relaxed);
    }

private:
    const PulseOutputStream& stream_;
    std::optional<PulseLock> lock_;
};

PulseOutputStream::PulseOutputStream(PulseStreamSettings settings)
    : settings_(settings), connection_(PulseConnection::instance()) {
    connection_.watchUnderruns(&underflows_);
    connection_.watchWriteFailures(&writeFailures_);
    mainloop_ = pa_threaded_mainloop_new();
    if (mainloop_ == nullptr) return;
    pa_threaded_mainloop_set_name(mainloop_, "pulse-stream");
    if (pa_threaded_mainloop_start(mainloop_) < 0) {
        pa_threaded_mainloop_free(mainloop_);
        mainloop_ = nullptr;
        return;
    }
    // This loop renders: realtime scheduling where the process may, so that a busy machine does not
    // starve it into underruns. Where that is not allowed it keeps the normal scheduling.
    StreamLock lock(*this);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
    api->defer_new(
        api,
        [](pa_mainloop_api* a, pa_defer_event* event, void*) {
            a->defer_free(event);
            sched_param parameters{};
            parameters.sched_priority = std::max(sched_get_priority_min(SCHED_FIFO), realtimePriority);
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters);
        },
        nullptr);
}

PulseOutputStream::~PulseOutputStream() {
    if (mainloop_ != nullptr) {
        {
            StreamLock lock(*this);
            playing_.store(false, std::memory_order_release);
            releaseStream();
            dropContext();
        }
        pa_threaded_mainloop_stop(mainloop_);
        pa_threaded_mainloop_free(mainloop_);
    }
    connection_.unwatchUnderruns(&underflows_);
    connection_.unwatchWriteFailures(&writeFailures_);
}

void PulseOutputStream::selectDevice(uint32_t deviceId) {
    static constexpr const char* label = "Selecting audio output";
    PulseConnection& connection = connection_;
    PulseLock lock(connection.mainloop());
    pa_context* context = connection.readyContext(label);
    struct Request {
        PulseConnection* connection;
        uint32_t rate = 0;
        bool found = false;
        int error = 0;
    } request{&connection};
    connection.await(context,
                     pa_context_get_sink_info_by_index(
                         context, deviceId,
                         [](pa_context* c, const pa_sink_info* info, int eol, void* data) {
                             auto* r = static_cast<Request*>(data);
                             if (eol < 0) {
                                 r->error = pa_context_errno(c);
                             } else if (eol == 0 && info != nullptr) {
                                 r->found = true;
                                 r->rate = info->sample_spec.rate;
                             }
                             r->connection->signal();
                         },
                         &request),
                     label);
    if (!request.found) throw PianoHostError::audio(label, request.error != 0 ? request.error : PA_ERR_NOENTITY);
    sinkIndex_ = deviceId;
    rate_.store(request.rate, std::memory_order_relaxed);
}

void PulseOutputStream::onContextState(pa_context* context) {
    if (context != context_) return;
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        // The server went (or closed this connection): the stream goes with it. A `start` waiting for
        // its stream sees it released and gives up.
        contextFailed_ = true;
        playing_.store(false, std::memory_order_release);
        releaseStream();
    }
    pa_threaded_mainloop_signal(mainloop_, 0);
}

bool PulseOutputStream::ensureContext(int& error) {
    if (context_ != nullptr && !contextFailed_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return true;
    dropContext();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), "quillora-piano-host");
    if (context_ == nullptr) {
        error = PA_ERR_INTERNAL;
        return false;
    }
    contextFailed_ = false;
    pa_context_set_state_callback(
        context_, [](pa_context* c, void* self) { static_cast<PulseOutputStream*>(self)->onContextState(c); }, this);
    // A null server follows PULSE_SERVER and the client configuration, as every PulseAudio client does.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        error = pa_context_errno(context_);
        dropContext();
        return false;
    }
    pa_context* connecting = context_;
    const bool done = waitOnMainloop(mainloop_, connecting, [&] {
        const pa_context_state_t state = pa_context_get_state(connecting);
        return state == PA_CONTEXT_READY || state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
    });
    if (done && pa_context_get_state(connecting) == PA_CONTEXT_READY) return true;
    error = done ? pa_context_errno(connecting) : PA_ERR_TIMEOUT;
    if (error == 0) error = PA_ERR_CONNECTIONREFUSED;
    dropContext();
    return false;
}

void PulseOutputStream::dropContext() {
    if (context_ == nullptr) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    contextFailed_ = false;
}

pa_stream* PulseOutputStream::connectStream() {
    double rate = rate_.load(std::memory_order_relaxed);
    if (rate <= 0) {
        rate = fallbackRate;
        rate_.store(rate, std::memory_order_relaxed);
    }
    const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(rate), 2};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    pa_stream* stream = pa_stream_new(context_, "quillora-piano-host", &sampleFormat, &map);
    if (stream == nullptr) return nullptr;
    pa_stream_set_state_callback(
        stream, [](pa_stream* s, void* self) { static_cast<PulseOutputStream*>(self)->onStreamState(s); }, this);
    pa_stream_set_write_callback(stream, &PulseOutputStream::onWrite, this);
    pa_stream_set_underflow_callback(
        stream,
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
    // The host alone decides where it plays: the server must not move the stream elsewhere. The sink
    // is named by its index (libpulse takes an index written in decimal wherever it takes a sink
    // name), so that two sinks that share a name or a description are never confused.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    const std::string sink = sinkIndex_ ? std::to_string(*sinkIndex_) : std::string();
    stream_ = stream;
    if (pa_stream_connect_playback(stream, sinkIndex_ ? sink.c_str() : nullptr, &attributes, flags, nullptr, nullptr) <
        0) {
        releaseStream();
        return nullptr;
    }
    return stream;
}

void PulseOutputStream::releaseStream() {
    playing_.store(false, std::memory_order_release);
    if (stream_ == nullptr) return;
    pa_stream* stream = stream_;
    stream_ = nullptr;
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream, nullptr, nullptr);
    switch (pa_stream_get_state(stream)) {
        case PA_STREAM_CREATING:
            // Not there yet on the server: end it once it is (the callback owns this reference now).
            pa_stream_set_state_callback(stream, &onRetiredStreamState, nullptr);
            return;
        case PA_STREAM_READY:
            pa_stream_disconnect(stream);
            break;
        default:
            break;
    }
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_unref(stream);
}

void PulseOutputStream::start(AudioRenderFunction render, void* context) {
    if (mainloop_ == nullptr) throw PianoHostError::noOutputUnit();
    StreamLock lock(*this);
    releaseStream();
    int error = 0;
    const std::string sink = sinkIndex_ ? "sink " + std::to_string(*sinkIndex_) : std::string("the default sink");
    if (!ensureContext(error)) {
        if (error == PA_ERR_TIMEOUT) {
            throw PianoHostError::io("The audio server did not open a playback stream on " + sink + ": " +
                                     pa_strerror(error));
        }
        throw PianoHostError::noOutputUnit();
    }
    render_ = render;
    renderContext_ = context;
    pa_stream* stream = connectStream();
    if (stream == nullptr) {
        throw PianoHostError::io("The audio server did not open a playback stream on " + sink + ": " +
                                 pa_strerror(pa_context_errno(context_)));
    }
    // Our own reference for the wait: the stream may be released meanwhile (its connection lost).
    pa_stream_ref(stream);
    const bool done =
        waitOnMainloop(mainloop_, context_, [&] { return stream_ != stream || settled(pa_stream_get_state(stream)); });
    const bool ready = stream_ == stream && pa_stream_get_state(stream) == PA_STREAM_READY;
    if (ready) {
        playing_.store(true, std::memory_order_release);
    } else {
        error = !done                                    ? PA_ERR_TIMEOUT
                : context_ != nullptr && !contextFailed_ ? pa_context_errno(context_)
                                                         : PA_ERR_CONNECTIONTERMINATED;
        if (error == 0) error = PA_ERR_UNKNOWN;
        if (stream_ == stream) releaseStream();
    }
    pa_stream_unref(stream);
    if (!ready) {
        throw PianoHostError::io("The audio server did not open a playback stream on " + sink + ": " +
                                 pa_strerror(error));
    }
}

void PulseOutputStream::stop() {
    if (mainloop_ == nullptr) return;
    StreamLock lock(*this);
    releaseStream();
}

void PulseOutputStream::onWrite(pa_stream* stream, size_t bytes, void* self) noexcept {
    auto* output = static_cast<PulseOutputStream*>(self);
    const RenderTiming timing{steadyNanoseconds(std::chrono::steady_clock::now())};
    const bool controlWaiting = output->controlWaiting_.load(std::memory_order_relaxed) > 0;
    while (bytes >= frameBytes) {
        void* data = nullptr;
        size_t size = bytes;
        if (pa_stream_begin_write(stream, &data, &size) < 0 || data == nullptr) {
            output->writeFailures_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        size = std::min(size, bytes);
        size -= size % frameBytes;
        if (size == 0) {
            pa_stream_cancel_write(stream);
            return;
        }
        if (controlWaiting) {
            std::fill_n(static_cast<float*>(data), size / sizeof(float), 0.0f);
        } else {
            output->render_(output->renderContext_, static_cast<float*>(data), static_cast<uint32_t>(size / frameBytes),
                            timing);
        }
        if (pa_stream_write(stream, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            output->writeFailures_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        bytes -= size;
    }
}

void PulseOutputStream::onStreamState(pa_stream* stream) {
    if (stream != stream_) return;
    const pa_stream_state_t state = pa_stream_get_state(stream);
    // The server ended the stream by itself: its sink went away (a stream that may not move goes
    // with its sink). The control connection tells the host, which restarts the output elsewhere.
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) playing_.store(false, std::memory_order_release);
    pa_threaded_mainloop_signal(mainloop_, 0);
}

uint64_t PulseOutputStream::grantedLatencyMicroseconds() const {
    if (mainloop_ == nullptr) return 0;
    StreamLock lock(*this);
    if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) return 0;
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream_, &latency, &negative) < 0) return 0;
    return negative != 0 ? 0 : latency;
}

pa_buffer_attr PulseOutputStream::grantedBufferAttributes() const {
    if (mainloop_ == nullptr) return pa_buffer_attr{};
    StreamLock lock(*this);
    if (stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY) {
        if (const pa_buffer_attr* attributes = pa_stream_get_buffer_attr(stream_)) return *attributes;
    }
    return pa_buffer_attr{};
}

}  // namespace quillora
