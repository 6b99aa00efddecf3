/*
 * Imitates a sound card with a thread that asks the render function for a block, shows it to the
 * optional tap, counts it and sleeps until the next one is due. stop sets an atomic flag and joins
 * that thread, so after it returns neither callback runs until the next start.
 */
#include "null_audio_output.hpp"

#include <pthread.h>

#include <chrono>
#include <vector>

namespace quillora {

std::vector<AudioOutputDevice> NullAudioDeviceSystem::audioOutputDevices() {
    return {AudioOutputDevice{1, "null", "Null Output", true}};
}

NullAudioOutputStream::NullAudioOutputStream(double sampleRate, uint32_t blockFrames)
    : sampleRate_(sampleRate), blockFrames_(blockFrames == 0 ? 1 : blockFrames) {}

NullAudioOutputStream::~NullAudioOutputStream() {
    stop();
}

void NullAudioOutputStream::selectDevice(uint32_t) {}

void NullAudioOutputStream::start(AudioRenderFunction render, void* context) {
    // Assigning to a std::thread that is still joinable ends the program, so an earlier thread is
    // joined first.
    stop();
    stopping_.store(false);
    running_.store(true);
    thread_ = std::thread([this, render, context] {
        ::pthread_setname_np(::pthread_self(), "null-audio");
        std::vector<float> buffer(static_cast<size_t>(blockFrames_) * 2);
        // With 256 frames at 48000 Hz the period is about 5.33 ms.
        const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(blockFrames_ / sampleRate_));
        auto next = std::chrono::steady_clock::now();
        while (!stopping_.load()) {
            const RenderTiming timing{std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count()};
            render(context, buffer.data(), blockFrames_, timing);
            if (tap_) tap_(buffer.data(), blockFrames_);
            frames_.fetch_add(blockFrames_);
            // The due time grows from the previous due time, not from now, so a late block does
            // not shift the later ones.
            next += period;
            std::this_thread::sleep_until(next);
        }
    });
}

void NullAudioOutputStream::stop() {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    thread_.join();
    running_.store(false);
}

}  // namespace quillora
