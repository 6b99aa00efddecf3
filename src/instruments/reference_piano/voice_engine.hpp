// The reference piano's voices: MIDI handling, polyphony with stealing, pedal, resampling playback.
#pragma once

#include <array>
#include <cstdint>

#include "piano_settings.hpp"
#include "zone_store.hpp"

namespace quillora::refpiano {

/// Voices that may sound at once; a new note beyond this steals one.
inline constexpr int polyphony = 32;

/// Plays notes from the zones of a `ZoneStore`. A note whose zone is not loaded when it is struck
/// asks for that zone and stays silent; it is not replayed when the zone arrives.
///
/// Threads: `prepare`, `setSettings` and `reset` on the control thread while no render runs;
/// `handleMidi` and `render` on the render thread (realtime-safe: no locks, no allocation).
class VoiceEngine {
public:
    explicit VoiceEngine(ZoneStore& store) : store_(store) {}

    void prepare(double sampleRate);
    void setSettings(const PianoSettings& settings);
    /// Silences every voice at once and forgets the pedal and filter history.
    void reset() noexcept;

    /// One MIDI channel message (any channel). Messages the piano does not use are ignored.
    void handleMidi(const uint8_t* bytes, uint32_t size) noexcept;
    /// Writes `frames` frames of the piano's output into `left` and `right` (overwriting them).
    void render(uint32_t frames, float* left, float* right) noexcept;

    /// Voices currently sounding, including those fading out. Render thread.
    int activeVoices() const noexcept;

private:
    enum class Stage : uint8_t { idle, held, sustained, releasing, fading };
    struct Voice {
        Stage stage = Stage::idle;
        uint8_t key = 0;
        const ZoneSample* sample = nullptr;
        uint64_t position = 0;  // frames, 32.32 fixed point
        uint64_t step = 0;
        float gain = 0;
        float envelope = 0;
        float decay = 1;  // per-frame envelope factor while releasing or fading
        uint64_t order = 0;
    };
    static constexpr int slotCount = polyphony + 8;  // spare slots let stolen voices fade out

    void noteOn(int key, int velocity) noexcept;
    void noteOff(int key) noexcept;
    void release(Voice& voice) noexcept;
    void fade(Voice& voice) noexcept;
    void setSustain(bool down) noexcept;
    void allNotesOff() noexcept;
    Voice* takeSlot() noexcept;
    void renderVoice(Voice& voice, uint32_t frames, float* left, float* right) noexcept;

    ZoneStore& store_;
    PianoSettings settings_;
    double sampleRate_ = 48000;
    float releaseDecay_ = 1;
    float fadeDecay_ = 1;
    bool sustain_ = false;
    uint64_t nextOrder_ = 0;
    float toneLow_[2] = {0, 0};
    float toneCoefficient_ = 0;
    std::array<Voice, slotCount> voices_{};
};

}  // namespace quillora::refpiano
