#include "platform/pipewire/pipewire_output_stream.hpp"

#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "platform/pipewire/pipewire_connection.hpp"

namespace quillora {
namespace {

constexpr uint32_t frameBytes = 2 * sizeof(float);

/// "frames/rate" with both positive, or frames alone (at 48000 Hz); absent otherwise.
std::optional<std::string> validLatency(const char* text) {
    // For example "256" gives "256/48000" and "256/44100" stays as it is, while "0", "128/" and
    // "128/48000x" are rejected.
    if (text == nullptr || *text == '\0') return std::nullopt;
    char* end = nullptr;
    // strtoul never clears errno, so a stale value would make good text look out of range.
    errno = 0;
    const unsigned long frames = std::strtoul(text, &end, 10);
    // The sign needs its own test because strtoul accepts a minus and returns the negated value as
    // unsigned.
    if (end == text || errno != 0 || frames == 0 || frames > 65536 || *text == '-') return std::nullopt;
    if (*end == '\0') return std::to_string(frames) + "/48000";
    if (*end != '/') return std::nullopt;
    const char* rateText = end + 1;
    const unsigned long rate = std::strtoul(rateText, &end, 10);
    // An overflowing rate needs no errno test: strtoul then returns ULONG_MAX, which the upper
    // limit rejects.
    if (end == rateText || *end != '\0' || rate == 0 || rate > 768000 || *rateText == '-') return std::nullopt;
    return std::to_string(frames) + "/" + std::to_string(rate);
}

}  // namespace

std::string pipewireNodeLatency() {
    return validLatency(std::getenv("QUILLORA_PIPEWIRE_LATENCY")).value_or(defaultPipeWireNodeLatency);
}

PipeWireOutputStream::PipeWireOutputStream(std::string nodeLatency) : PipeWireOutputBase(std::move(nodeLatency)) {
    observerToken_ = connection_.addObserver([this](AudioSystemChange change) { onConnectionChange(change); }, true);
    connection_.watchXruns(&xruns_);
}

PipeWireOutputStream::~PipeWireOutputStream() {
    // `stop` clears `wanted_`, so a connection change that arrives before the observer is removed
    // starts no new stream. The two calls after it withdraw pointers into this object from a
    // connection that outlives it.
    stop();
    connection_.unwatchXruns(&xruns_);
    connection_.removeObserver(observerToken_);
}

bool PipeWireOutputStream::connectNode(pw_core* core) {
    const double rate = connectRate();
    pw_properties* properties =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE, "Music",
                          PW_KEY_NODE_NAME, "quillora-piano-host", PW_KEY_NODE_DESCRIPTION, "quillora-piano-host",
                          PW_KEY_APP_NAME, "quillora-piano-host", PW_KEY_NODE_LATENCY, nodeLatency_.c_str(),
                          // The host alone decides where it plays: the server must not move the stream elsewhere.
                          PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
    if (properties == nullptr) return false;
    // By serial: two nodes may share a name, and the chosen one is meant.
    if (targetSerial_)
        pw_properties_setf(properties, PW_KEY_TARGET_OBJECT, "%llu", static_cast<unsigned long long>(*targetSerial_));
    stream_ = pw_stream_new(core, "quillora-piano-host", properties);
    if (stream_ == nullptr) return false;
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = [](void* self, pw_stream_state, pw_stream_state state, const char* error) {
            static_cast<PipeWireOutputStream*>(self)->onStateChanged(state, error);
        };
        e.process = &PipeWireOutputStream::onProcess;
        return e;
    }();
    streamListener_ = spa_hook{};
    pw_stream_add_listener(stream_, &streamListener_, &events, this);
    failed_ = false;
    errorText_.clear();
    state_ = PW_STREAM_STATE_CONNECTING;

    spa_audio_info_raw format{};
    format.format = SPA_AUDIO_FORMAT_F32;
    format.rate = static_cast<uint32_t>(rate);
    format.channels = 2;
    format.position[0] = SPA_AUDIO_CHANNEL_FL;
    format.position[1] = SPA_AUDIO_CHANNEL_FR;
    uint8_t buffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof buffer);
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};

    generation_.fetch_add(1, std::memory_order_relaxed);
    rtStream_.store(stream_, std::memory_order_release);
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                    PW_STREAM_FLAG_RT_PROCESS);
    const int connected = pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1);
    if (connected < 0) {
        failed_ = true;
        errorText_ = spa_strerror(connected);
    }
    return true;
}

void PipeWireOutputStream::releaseNode() {
    // The data thread lets go first: a process call that begins from now on sees no stream and
    // touches nothing, and one in progress (rendering, or dequeuing or queuing a buffer) ends.
    rendering_.store(false, std::memory_order_seq_cst);
    rtStream_.store(nullptr, std::memory_order_seq_cst);
    waitOutProcessCalls();
    if (stream_ == nullptr) return;
    // Disconnected while its listener is still in place: the stream leaves the graph and its data
    // thread stops calling it, so no call can meet a listener being removed. The state changes the
    // disconnection reports are ours, not the server's: they tell the host nothing.
    releasing_ = true;
    pw_stream_disconnect(stream_);
    spa_hook_remove(&streamListener_);
    pw_stream_destroy(stream_);
    releasing_ = false;
    stream_ = nullptr;
    state_ = PW_STREAM_STATE_UNCONNECTED;
}

void PipeWireOutputStream::onProcess(void* data) noexcept {
    auto* self = static_cast<PipeWireOutputStream*>(data);
    const ProcessCall call(*self);
    pw_stream* stream = self->rtStream_.load(std::memory_order_seq_cst);
    if (stream == nullptr) return;
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
    if (buffer == nullptr) {
        self->noBuffer_.fetch_add(1, std::memory_order_relaxed);
        self->xruns_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    spa_data& block = buffer->buffer->datas[0];
    if (block.data == nullptr || block.chunk == nullptr) {
        pw_stream_queue_buffer(stream, buffer);
        return;
    }
    uint32_t frames = block.maxsize / frameBytes;
    if (buffer->requested != 0 && buffer->requested < frames) frames = static_cast<uint32_t>(buffer->requested);

    pw_time time{};
    pw_stream_get_time_n(stream, &time, sizeof time);
    const int64_t started = steadyNanoseconds(std::chrono::steady_clock::now());
    const double rate = self->rate_.load(std::memory_order_relaxed);

    // Where this cycle sits on the graph's timeline against the end of our previous block.
    const int64_t cycleStart = time.now > 0 ? time.now : started;
    const auto [placed, restarted] =
        self->placeCycle(GraphPosition{time.ticks, time.rate.num, time.rate.denom, cycleStart}, rate, frames);
    if (restarted) self->lastWasLate_ = false;
    // Cycles the graph ran without us, unless our previous call overran into them (counted as late).
    if (placed.discontinuityFrames > 0 && !self->lastWasLate_) {
        self->missed_.fetch_add(1, std::memory_order_relaxed);
        self->xruns_.fetch_add(1, std::memory_order_relaxed);
    }
    const RenderTiming timing{cycleStart, placed.discontinuityFrames, true, placed.newTimeline};

    self->renderInto(static_cast<float*>(block.data), frames, timing);
    block.chunk->offset = 0;
    block.chunk->stride = static_cast<int32_t>(frameBytes);
    block.chunk->size = frames * frameBytes;
    pw_stream_queue_buffer(stream, buffer);
    self->lastQuantum_.store(frames, std::memory_order_relaxed);

    // Finished after the graph's next cycle began. This alone moves nothing on the output's timeline:
    // the cycles it made us miss, if any, show in the next call's position.
    const int64_t period = rate > 0 ? static_cast<int64_t>(static_cast<double>(frames) * 1e9 / rate) : 0;
    self->lastWasLate_ =
        period > 0 && steadyNanoseconds(std::chrono::steady_clock::now()) > timing.requestNanoseconds + period;
    if (self->lastWasLate_) {
        self->late_.fetch_add(1, std::memory_order_relaxed);
        self->xruns_.fetch_add(1, std::memory_order_relaxed);
    }
}

void PipeWireOutputStream::onStateChanged(pw_stream_state state, const char* error) {
    if (releasing_) return;
    state_ = state;
    switch (state) {
        case PW_STREAM_STATE_STREAMING:
            onNodeStreaming();
            break;
        case PW_STREAM_STATE_ERROR:
        case PW_STREAM_STATE_UNCONNECTED:
            onNodeEnded(error);
            break;
        default:
            break;
    }
    connection_.signal();
}

void PipeWireOutputStream::onConnectionChange(AudioSystemChange change) {
    // The stream goes with the connection and stays stopped: the host alone decides where and when
    // the output plays again (through the frame clock's restart and its cancellation rules).
    if (change != AudioSystemChange::serverLost) return;
    wanted_ = false;
    releaseNode();
}

}  // namespace quillora
