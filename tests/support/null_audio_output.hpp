// An audio system with one output device that plays into nothing, in real time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/audio_output.hpp"

namespace quillora {

/// One device, id 1, uid "null", name "Null Output", always the default. Never fails.
class NullAudioDeviceSystem final : public AudioDeviceSystem {
public:
    std::vector<AudioOutputDevice> audioOutputDevices() override;
    uint32_t defaultOutputDeviceID() override { return 1; }
    uint32_t outputDeviceID(const std::optional<std::string>&) override { return 1; }
    bool setChangeListener(std::function<void(AudioSystemChange)>) override { return true; }
    void removeChangeListener() override {}
};

/// A stream whose own thread calls the render function for `blockFrames` frames every
/// blockFrames / rate seconds on the steady clock and throws the audio away: the host runs exactly
/// as it would on a sound card, without one. Threads as in `AudioOutputStream`.
class NullAudioOutputStream final : public AudioOutputStream {
public:
    explicit NullAudioOutputStream(double sampleRate = 48000, uint32_t blockFrames = 256);
    ~NullAudioOutputStream() override;

    void selectDevice(uint32_t deviceId) override;
    void start(AudioRenderFunction render, void* context) override;
    void stop() override;
    bool running() const override { return running_.load(); }
    double sampleRate() const override { return sampleRate_; }
    uint64_t underflows() const override { return 0; }

    /// Frames rendered since construction.
    uint64_t framesRendered() const noexcept { return frames_.load(); }
    /// Runs on the audio thread after each block with the interleaved samples (tests listen here).
    /// Set before `start`.
    void setTap(std::function<void(const float* interleaved, uint32_t frames)> tap) { tap_ = std::move(tap); }

private:
    const double sampleRate_;
    const uint32_t blockFrames_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> frames_{0};
    std::thread thread_;
    std::function<void(const float*, uint32_t)> tap_;
};

}  // namespace quillora
