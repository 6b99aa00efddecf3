/*
 * Renders scripted audio in-process from queued MIDI, so that tests can predict each sample.
 * Messages are logged and queued as they arrive; the next successful render call sorts them by
 * offset, applies them frame by frame and writes one level to all channels. A call whose
 * configured status is not success leaves the queue for a later call. The factories at the end
 * differ only in the configuration they pass. The log is shared with the test without locking, so
 * reading it during a call from another thread is a data race.
 */
#include "test_instruments.hpp"

#include <algorithm>

namespace quillora::testing {

size_t TestInstrumentLog::noteOnMessages() const {
    // The high nibble is the message kind and the low one the channel, so 0x93 counts as well as
    // 0x90. The emptiness test must come first, because a test can fill the public log itself.
    return static_cast<size_t>(std::count_if(midi.begin(), midi.end(), [](const Midi& message) {
        return !message.bytes.empty() && (message.bytes[0] >> 4) == 0x9;
    }));
}

namespace {

class TestInstrument final : public Instrument {
public:
    // A null log is replaced by a private one, so the other methods can dereference it unchecked.
    TestInstrument(TestInstrumentConfig config, std::shared_ptr<TestInstrumentLog> log)
        : config_(std::move(config)), log_(log ? std::move(log) : std::make_shared<TestInstrumentLog>()) {}

    std::optional<PlistDictionary> fullState() override {
        if (!config_.hasState) return std::nullopt;
        return PlistDictionary{{"instrument", PlistValue("test")},
                               {"channels", PlistValue(int64_t{config_.channelCount})}};
    }
    void setFullState(const PlistDictionary& state) override { log_->appliedStates.push_back(state); }

    void scheduleMidiEvent(int64_t sampleTime, uint8_t, int32_t length, const uint8_t* bytes) noexcept override {
        if (length < 1 || length > 3) return;
        // The limit counts everything still queued, including messages left by failed renders. A
        // dropped message is not logged either.
        if (config_.midiCapacity != 0 && pending_.size() >= config_.midiCapacity) {
            ++dropped_;
            return;
        }
        log_->midi.push_back({sampleTime, std::vector<uint8_t>(bytes, bytes + length), log_->renderCalls});
        // The offset is relative to the start of whichever render call takes the message, so a
        // failed call does not shift it.
        pending_.push_back({sampleTime - eventSampleTimeImmediate, std::vector<uint8_t>(bytes, bytes + length)});
    }
    uint64_t droppedMidiEvents() const noexcept override { return dropped_; }
    size_t midiEventsPerRender() const noexcept override {
        return config_.midiCapacity != 0 ? config_.midiCapacity : SIZE_MAX;
    }

    AudioFormat outputFormat() const override {
        return {config_.channelCount, allocatedRate_ > 0 ? allocatedRate_ : config_.nativeSampleRate};
    }
    void setOfflineRender(bool offline) override { log_->offline = offline; }
    void allocateRenderResources(double sampleRate, uint32_t maximumFrames) override {
        allocatedRate_ = sampleRate;
        log_->allocatedRate = sampleRate;
        log_->allocatedMaximumFrames = maximumFrames;
    }
    void deallocateRenderResources() override { allocatedRate_ = 0; }
    void reset() override {
        ++log_->resets;
        // Counted apart from the log, which several instruments may share, so the noise depends on
        // this instrument's resets alone.
        ++resets_;
        pending_.clear();
        held_.clear();
    }

    RenderResult render(uint32_t frameCount, float* const* channels) override {
        // Failed calls advance the index too, which lets a status function end a stall by call
        // number.
        const uint64_t call = log_->renderCalls++;
        if (config_.status) {
            const int32_t status = config_.status(call);
            if (status != renderStatus::success) return {status, 0};
        }
        const float noise = (resets_ % 2 == 1) ? config_.nondeterminism : 0.0f;
        // With `loadedAt` set but no `now`, notes never load.
        const bool loaded = !config_.loadedAt || (config_.now && config_.now() >= *config_.loadedAt);

        // Stability keeps arrival order at equal offsets, so a note-off followed by a note-on of
        // the same pitch leaves the note held.
        std::stable_sort(pending_.begin(), pending_.end(),
                         [](const Pending& a, const Pending& b) { return a.offset < b.offset; });
        size_t next = 0;
        for (uint32_t frame = 0; frame < frameCount; ++frame) {
            float impulse = 0;
            // The last frame takes whatever is left: with 256 frames, an offset of 300 lands on
            // frame 255, and a negative offset lands on frame 0.
            for (; next < pending_.size() && (pending_[next].offset <= frame || frame + 1 == frameCount); ++next) {
                impulse += apply(pending_[next].bytes, loaded);
            }
            float level = noise + impulse;
            if (config_.sound == TestSound::sustained) {
                for (const auto& note : held_) level += note.level;
            }
            const int64_t absolute = renderedFrames_ + frame;
            // The range is half-open and spans render calls; `reset` does not rewind the frame
            // count. The override also replaces noise.
            if (config_.overrideLevel && absolute >= config_.overrideFromFrame &&
                absolute < config_.overrideUntilFrame) {
                level = *config_.overrideLevel;
            }
            for (uint32_t c = 0; c < config_.channelCount; ++c) channels[c][frame] = level;
        }
        renderedFrames_ += frameCount;
        // A run of zero frames still takes in its messages, as a plug-in reads its whole event input.
        if (frameCount == 0) {
            // Impulses are discarded here, having no frame to land on, but held notes still
            // change.
            for (; next < pending_.size(); ++next) apply(pending_[next].bytes, loaded);
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(next));
        return {renderStatus::success, frameCount};
    }

private:
    struct Pending {
        int64_t offset;
        std::vector<uint8_t> bytes;
    };
    struct Held {
        uint8_t pitch;
        float level;
    };

    // Applies one message; returns the impulse it adds at its frame.
    float apply(const std::vector<uint8_t>& bytes, bool loaded) {
        if (bytes.size() < 3) return 0;
        const uint8_t kind = bytes[0] >> 4;
        const uint8_t pitch = bytes[1];
        const uint8_t velocity = bytes[2];
        const bool sounds = loaded && !config_.neverLoads.contains(pitch);
        if (kind == 0x8 || (kind == 0x9 && velocity == 0)) {
            // Removes every held note of this pitch, whatever its channel, even if it was struck
            // twice.
            std::erase_if(held_, [pitch](const Held& note) { return note.pitch == pitch; });
            return 0;
        }
        if (kind != 0x9 || !sounds) return 0;
        // Loading is checked only at the note-on, so a note struck too early stays silent after
        // the samples load. A repeated pitch adds a second level.
        if (config_.sound == TestSound::sustained) held_.push_back({pitch, config_.noteLevel(pitch, velocity)});
        // Full velocity gives 127 / 254 = 0.5.
        return config_.sound == TestSound::impulse ? static_cast<float>(velocity) / 254.0f : 0.0f;
    }

    TestInstrumentConfig config_;
    std::shared_ptr<TestInstrumentLog> log_;
    double allocatedRate_ = 0;
    uint64_t resets_ = 0;
    std::vector<Pending> pending_;
    std::vector<Held> held_;
    uint64_t dropped_ = 0;
    int64_t renderedFrames_ = 0;
};

}  // namespace

std::unique_ptr<Instrument> makeTestInstrument(TestInstrumentConfig config, std::shared_ptr<TestInstrumentLog> log) {
    return std::make_unique<TestInstrument>(std::move(config), std::move(log));
}

std::unique_ptr<Instrument> makeStallingInstrument(uint64_t calls, std::shared_ptr<TestInstrumentLog> log) {
    TestInstrumentConfig config;
    // With `calls` at 3, calls 0, 1 and 2 stall and call 3 renders. The count is captured by value
    // because the function outlives this scope.
    config.status = [calls](uint64_t call) {
        return call < calls ? renderStatus::cannotDoInCurrentContext : renderStatus::success;
    };
    return makeTestInstrument(std::move(config), std::move(log));
}

std::unique_ptr<Instrument> makeAlwaysStallingInstrument(std::shared_ptr<TestInstrumentLog> log) {
    TestInstrumentConfig config;
    config.status = [](uint64_t) { return renderStatus::cannotDoInCurrentContext; };
    return makeTestInstrument(std::move(config), std::move(log));
}

std::unique_ptr<Instrument> makeFailingInstrument(int32_t status, std::shared_ptr<TestInstrumentLog> log) {
    TestInstrumentConfig config;
    config.status = [status](uint64_t) { return status; };
    return makeTestInstrument(std::move(config), std::move(log));
}

std::unique_ptr<Instrument> makeImpulseInstrument(uint32_t channels, std::shared_ptr<TestInstrumentLog> log) {
    TestInstrumentConfig config;
    config.channelCount = channels;
    return makeTestInstrument(std::move(config), std::move(log));
}

}  // namespace quillora::testing
