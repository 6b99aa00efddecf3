// In-process stand-ins for the live host's tests: an audio system whose devices and changes the test
// sets, a stream whose render function the test drives by hand, and an instrument that records what
// reaches it and checks that its state is never touched while it renders.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/audio_output.hpp"
#include "core/errors.hpp"
#include "core/instrument.hpp"
#include "core/live_rules.hpp"
#include "live/live_piano_host.hpp"

namespace quillora::testing {

/// Devices and the default set by the test; `emit` plays the audio system's thread.
class FakeAudioDeviceSystem final : public AudioDeviceSystem {
public:
    std::vector<AudioOutputDevice> audioOutputDevices() override {
        std::lock_guard guard(mutex_);
        if (serverDown_) throw PianoHostError::audio("Enumerating audio devices", 6);
        auto list = devices_;
        for (auto& device : list) device.isDefault = device.id == defaultId_;
        std::stable_sort(list.begin(), list.end(),
                         [](const auto& a, const auto& b) { return a.isDefault && !b.isDefault; });
        return list;
    }
    uint32_t defaultOutputDeviceID() override {
        waitAtGate();
        std::lock_guard guard(mutex_);
        if (serverDown_) throw PianoHostError::audio("Reading the default audio output", 6);
        return defaultId_;
    }
    uint32_t outputDeviceID(const std::optional<std::string>& name) override {
        if (namesNoDevice(name)) return defaultOutputDeviceID();
        const auto found = findNamedOutputDevice(audioOutputDevices(), name);
        return found ? *found : defaultOutputDeviceID();
    }
    bool setChangeListener(std::function<void(AudioSystemChange)> listener) override {
        std::lock_guard guard(listenerMutex_);
        listener_ = std::move(listener);
        return true;
    }
    void removeChangeListener() override {
        std::lock_guard guard(listenerMutex_);
        listener_ = nullptr;
    }

    void setDevices(std::vector<AudioOutputDevice> devices, uint32_t defaultId) {
        std::lock_guard guard(mutex_);
        devices_ = std::move(devices);
        defaultId_ = defaultId;
    }
    /// Makes the next default lookup wait until `releaseHeldLookup`, to line up a race.
    void holdNextDefaultLookup() {
        std::lock_guard guard(gateMutex_);
        gateArmed_ = true;
        gateHolding_ = false;
    }
    /// Waits until a lookup is held at the gate; false after `timeout`.
    bool waitUntilLookupHeld(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
        std::unique_lock guard(gateMutex_);
        return gateChanged_.wait_for(guard, timeout, [&] { return gateHolding_; });
    }
    void releaseHeldLookup() {
        std::lock_guard guard(gateMutex_);
        gateArmed_ = false;
        gateChanged_.notify_all();
    }
    void setServerDown(bool down) {
        std::lock_guard guard(mutex_);
        serverDown_ = down;
    }
    /// Calls the listener as the audio system's thread would.
    void emit(AudioSystemChange change) {
        std::lock_guard guard(listenerMutex_);
        if (listener_) listener_(change);
    }
    bool hasListener() {
        std::lock_guard guard(listenerMutex_);
        return static_cast<bool>(listener_);
    }

private:
    void waitAtGate() {
        std::unique_lock guard(gateMutex_);
        if (!gateArmed_ || gateHolding_) return;
        gateHolding_ = true;
        gateChanged_.notify_all();
        gateChanged_.wait(guard, [&] { return !gateArmed_; });
    }

    std::mutex gateMutex_;
    std::condition_variable gateChanged_;
    bool gateArmed_ = false;
    bool gateHolding_ = false;
    std::mutex mutex_;
    std::vector<AudioOutputDevice> devices_;
    uint32_t defaultId_ = 0;
    bool serverDown_ = false;
    std::mutex listenerMutex_;
    std::function<void(AudioSystemChange)> listener_;
};

/// A stream that renders only when the test calls `pull` (or runs `startPulling`). Records the
/// control calls as text ("select 2", "start", "stop").
class ManualAudioOutputStream final : public AudioOutputStream {
public:
    explicit ManualAudioOutputStream(std::map<uint32_t, double> rates = {}) : rates_(std::move(rates)) {}
    ~ManualAudioOutputStream() override { stopPulling(); }

    void selectDevice(uint32_t deviceId) override {
        std::lock_guard guard(mutex_);
        log_.push_back("select " + std::to_string(deviceId));
        if (unselectable_.count(deviceId)) throw PianoHostError::audio("Selecting audio output", 2);
        device_ = deviceId;
        const auto rate = rates_.find(deviceId);
        rate_.store(rate == rates_.end() ? 48000.0 : rate->second);
    }
    void start(AudioRenderFunction render, void* context) override {
        std::lock_guard guard(mutex_);
        log_.push_back("start");
        if (failStart_) throw PianoHostError::io("the server refused the stream");
        render_ = render;
        context_ = context;
        running_.store(true);
    }
    void stop() override {
        // Like a real stream: returns only when no render call is running.
        std::lock_guard pulling(pullMutex_);
        std::lock_guard guard(mutex_);
        log_.push_back("stop");
        running_.store(false);
    }
    bool running() const override { return running_.load(); }
    double sampleRate() const override { return rate_.load(); }
    uint64_t underflows() const override { return underflows_.load(); }

    /// One render call of `frames` frames when running, asked for now; the interleaved samples (empty
    /// when stopped).
    std::vector<float> pull(uint32_t frames) {
        return pullAt(frames, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count());
    }
    /// The same, as if the stream had asked at `requestNanoseconds` on the steady clock, reporting
    /// `discontinuityFrames` of the output's timeline since the end of the previous block; with
    /// `graphCycle` as a graph-driven stream (the request belongs to the block's start), with
    /// `newTimeline` one whose position started a new timeline.
    std::vector<float> pullAt(uint32_t frames, int64_t requestNanoseconds, int64_t discontinuityFrames = 0,
                              bool graphCycle = false, bool newTimeline = false,
                              std::span<const InputMidiEvent> inputMidi = {}) {
        std::lock_guard pulling(pullMutex_);
        AudioRenderFunction render = nullptr;
        void* context = nullptr;
        {
            std::lock_guard guard(mutex_);
            if (!running_.load()) return {};
            render = render_;
            context = context_;
        }
        std::vector<float> samples(static_cast<size_t>(frames) * 2, -99.0f);
        RenderTiming timing{requestNanoseconds, discontinuityFrames, graphCycle, newTimeline};
        timing.inputMidi = inputMidi;
        render(context, samples.data(), frames, timing);
        return samples;
    }
    /// One render call of `frames` frames, asked for now, with `inputMidi` from the output's MIDI input.
    std::vector<float> pullWithInput(uint32_t frames, std::span<const InputMidiEvent> inputMidi) {
        return pullAt(
            frames,
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count(),
            0, false, false, inputMidi);
    }
    /// Calls `pull(frames)` on a thread of its own until `stopPulling`, like an audio thread: one block
    /// per block duration at the stream's rate (every 0.5 ms while the rate reads 0).
    void startPulling(uint32_t frames) {
        pulling_.store(true);
        puller_ = std::thread([this, frames] {
            auto next = std::chrono::steady_clock::now();
            while (pulling_.load()) {
                pull(frames);
                const double rate = rate_.load();
                next += rate > 0 ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(frames / rate))
                                 : std::chrono::steady_clock::duration(std::chrono::microseconds(500));
                std::this_thread::sleep_until(next);
            }
        });
    }
    void stopPulling() {
        pulling_.store(false);
        if (puller_.joinable()) puller_.join();
    }

    std::vector<std::string> log() {
        std::lock_guard guard(mutex_);
        return log_;
    }
    void clearLog() {
        std::lock_guard guard(mutex_);
        log_.clear();
    }
    uint32_t device() {
        std::lock_guard guard(mutex_);
        return device_;
    }
    void setUnselectable(std::set<uint32_t> ids) {
        std::lock_guard guard(mutex_);
        unselectable_ = std::move(ids);
    }
    void setFailStart(bool fail) {
        std::lock_guard guard(mutex_);
        failStart_ = fail;
    }
    void addUnderflows(uint64_t count) { underflows_.fetch_add(count); }

private:
    std::mutex pullMutex_;
    std::mutex mutex_;
    std::map<uint32_t, double> rates_;
    std::atomic<double> rate_{48000.0};
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> underflows_{0};
    AudioRenderFunction render_ = nullptr;
    void* context_ = nullptr;
    uint32_t device_ = 0;
    std::set<uint32_t> unselectable_;
    bool failStart_ = false;
    std::vector<std::string> log_;
    std::atomic<bool> pulling_{false};
    std::thread puller_;
};

/// Records every MIDI message (thread-safely) and sounds a constant `level` on every channel while a
/// note is held. Counts state access that overlaps a render call.
class ProbeInstrument final : public Instrument {
public:
    /// Takes the editor view requests when set (to answer them later, from any thread); otherwise
    /// they are answered at once with no view. `editorRequests` counts them.
    std::function<void(std::function<void(std::unique_ptr<EditorView>)>)> onEditorRequest;
    std::atomic<int> editorRequests{0};
    void requestEditorView(std::function<void(std::unique_ptr<EditorView>)> completion) override {
        ++editorRequests;
        if (onEditorRequest) {
            onEditorRequest(std::move(completion));
        } else {
            completion(nullptr);
        }
    }

    struct Message {
        int64_t sampleTime = 0;
        uint8_t cable = 0;
        std::vector<uint8_t> bytes;
        std::chrono::steady_clock::time_point arrival;
        std::thread::id thread;
        /// Frames rendered before the message arrived.
        int64_t framesBefore = 0;
        /// The output frame it sounds at: `framesBefore` plus the offset it was stamped with.
        int64_t frame() const { return framesBefore + (sampleTime - eventSampleTimeImmediate); }
    };

    explicit ProbeInstrument(uint32_t channels = 2) : channels_(channels) {}

    std::optional<PlistDictionary> fullState() override {
        // Take a moment, so that a render call that overlaps the read is seen (counted as a fault
        // unless reads may overlap renders, then as a read that did not stop the sound).
        const uint64_t rendersBefore = renders_.load();
        if (!readableWhileRendering) checkNotRendering();
        std::this_thread::sleep_for(std::chrono::milliseconds(stateReadMilliseconds.load()));
        if (!readableWhileRendering) checkNotRendering();
        if (readableWhileRendering && renders_.load() != rendersBefore) {
            readsDuringRendering_.fetch_add(1);
        }
        stateReads_.fetch_add(1);
        if (!hasState) return std::nullopt;
        return PlistDictionary{{"probe", PlistValue(int64_t{42})}};
    }
    void setFullState(const PlistDictionary&) override {
        checkNotRendering();
        stateWrites_.fetch_add(1);
    }
    void scheduleMidiEvent(int64_t sampleTime, uint8_t cable, int32_t length, const uint8_t* bytes) noexcept override {
        if (length < 1 || length > 3) return;
        const auto arrival = std::chrono::steady_clock::now();  // before the lock a reader may hold
        const uint64_t sinceRender = messagesSinceRender_.fetch_add(1) + 1;
        if (sinceRender > mostMessagesForOneRender_.load()) mostMessagesForOneRender_.store(sinceRender);
        {
            std::lock_guard guard(mutex_);
            messages_.push_back({sampleTime, cable, std::vector<uint8_t>(bytes, bytes + length), arrival,
                                 std::this_thread::get_id(), framesRendered_.load()});
        }
        const uint8_t status = bytes[0] & 0xF0;
        if (status == 0x90 && length == 3 && bytes[2] > 0) held_.fetch_add(1);
        if ((status == 0x80 && length >= 2) || (status == 0x90 && length == 3 && bytes[2] == 0)) {
            if (held_.load() > 0) held_.fetch_sub(1);
        }
        if (status == 0xB0 && length >= 2 && (bytes[1] == 123 || bytes[1] == 120)) held_.store(0);
    }
    uint64_t droppedMidiEvents() const noexcept override { return dropped.load(); }
    AudioFormat outputFormat() const override { return {channels_, rate_.load()}; }
    void setOfflineRender(bool) override {}
    void allocateRenderResources(double sampleRate, uint32_t) override {
        checkNotRendering();
        rate_.store(sampleRate);
        allocations_.fetch_add(1);
    }
    void deallocateRenderResources() override { checkNotRendering(); }
    void reset() override {}
    bool stateReadableWhileRendering() const noexcept override { return readableWhileRendering; }
    size_t midiEventsPerRender() const noexcept override { return messagesPerRender; }
    RenderResult render(uint32_t frameCount, float* const* channels) override {
        if (refuseRenders.load()) return {renderStatus::error, 0};
        if (rendering_.exchange(true)) overlappingRenders_.fetch_add(1);
        renders_.fetch_add(1);
        messagesSinceRender_.store(0);
        const float value = held_.load() > 0 ? level.load() : 0.0f;
        const float sample = nanOutput.load() ? std::numeric_limits<float>::quiet_NaN() : value;
        for (uint32_t c = 0; c < channels_; ++c) std::fill_n(channels[c], frameCount, sample);
        framesRendered_.fetch_add(frameCount);
        rendering_.store(false);
        return {renderStatus::success, frameCount};
    }

    std::vector<Message> messages() {
        std::lock_guard guard(mutex_);
        return messages_;
    }
    std::vector<std::vector<uint8_t>> messageBytes() {
        std::vector<std::vector<uint8_t>> bytes;
        for (const auto& m : messages()) bytes.push_back(m.bytes);
        return bytes;
    }
    uint64_t overlappingStateAccess() const { return overlaps_.load(); }
    /// Render calls that began while another was running (two threads rendering at once).
    uint64_t overlappingRenders() const { return overlappingRenders_.load(); }
    int64_t framesRendered() const { return framesRendered_.load(); }
    /// The most messages queued before one render call took them.
    uint64_t mostMessagesForOneRender() const { return mostMessagesForOneRender_.load(); }
    uint64_t renders() const { return renders_.load(); }
    uint64_t stateReads() const { return stateReads_.load(); }
    /// State reads during which the instrument kept rendering (only when reads may overlap renders).
    uint64_t readsDuringRendering() const { return readsDuringRendering_.load(); }
    uint64_t allocations() const { return allocations_.load(); }
    double rate() const { return rate_.load(); }

    bool hasState = true;
    /// Whether saves may read the state while it renders.
    bool readableWhileRendering = false;
    /// How many messages one render call takes at most (SIZE_MAX: no limit).
    size_t messagesPerRender = SIZE_MAX;
    std::atomic<float> level{0.5f};
    std::atomic<bool> nanOutput{false};
    std::atomic<uint64_t> dropped{0};
    /// How long a state read takes.
    std::atomic<int> stateReadMilliseconds{5};
    /// Every render call (of frames or of none) fails.
    std::atomic<bool> refuseRenders{false};

private:
    void checkNotRendering() {
        if (rendering_.load()) overlaps_.fetch_add(1);
    }

    const uint32_t channels_;
    std::mutex mutex_;
    std::vector<Message> messages_;
    std::atomic<int> held_{0};
    std::atomic<bool> rendering_{false};
    std::atomic<uint64_t> overlaps_{0};
    std::atomic<uint64_t> overlappingRenders_{0};
    std::atomic<int64_t> framesRendered_{0};
    std::atomic<uint64_t> readsDuringRendering_{0};
    std::atomic<uint64_t> messagesSinceRender_{0};
    std::atomic<uint64_t> mostMessagesForOneRender_{0};
    std::atomic<uint64_t> renders_{0};
    std::atomic<uint64_t> stateReads_{0};
    std::atomic<uint64_t> stateWrites_{0};
    std::atomic<uint64_t> allocations_{0};
    std::atomic<double> rate_{0};
};

/// Standard-error lines the host wrote, collected thread-safely.
class DiagnosticLines {
public:
    void add(std::string_view line) {
        std::lock_guard guard(mutex_);
        lines_.emplace_back(line);
    }
    std::vector<std::string> lines() {
        std::lock_guard guard(mutex_);
        return lines_;
    }
    size_t countContaining(const std::string& text) {
        size_t count = 0;
        for (const auto& line : lines()) count += line.find(text) != std::string::npos;
        return count;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

/// Polls `condition` until it holds or `timeout` passes; true when it held.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

}  // namespace quillora::testing
