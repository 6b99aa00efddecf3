#include "voice_engine.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quillora::refpiano {
namespace {

/// A released or fading voice below this envelope level is inaudible (-80 dB) and ends.
constexpr float silentEnvelope = 1.0e-4f;
/// A stolen or re-struck voice fades out over about this many seconds instead of clicking off.
constexpr double fadeSeconds = 0.008;
/// Corner of the tone control's shelf.
constexpr double toneCornerHz = 1200.0;

/// Four-point cubic Hermite interpolation at `f` (0..1) between x0 and x1.
inline float hermite(float xm1, float x0, float x1, float x2, float f) noexcept {
    const float c1 = 0.5f * (x1 - xm1);
    const float c2 = xm1 - 2.5f * x0 + 2.0f * x1 - 0.5f * x2;
    const float c3 = 0.5f * (x2 - xm1) + 1.5f * (x0 - x1);
    return ((c3 * f + c2) * f + c1) * f + x0;
}

float decayPerFrame(double seconds, double sampleRate) {
    // Falls by 60 dB over `seconds`.
    return static_cast<float>(std::pow(10.0, -3.0 / (seconds * sampleRate)));
}

}  // namespace

void VoiceEngine::prepare(double sampleRate) {
    sampleRate_ = sampleRate > 0 ? sampleRate : 48000.0;
    setSettings(settings_);
    reset();
}

void VoiceEngine::setSettings(const PianoSettings& settings) {
    settings_ = settings;
    releaseDecay_ = decayPerFrame(std::max(settings.releaseSeconds, minimumReleaseSeconds), sampleRate_);
    fadeDecay_ = decayPerFrame(fadeSeconds, sampleRate_);
    toneCoefficient_ = static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * toneCornerHz / sampleRate_));
}

void VoiceEngine::reset() noexcept {
    for (Voice& v : voices_) v = Voice{};
    sustain_ = false;
    nextOrder_ = 0;
    toneLow_[0] = toneLow_[1] = 0;
}

int VoiceEngine::activeVoices() const noexcept {
    return static_cast<int>(
        std::count_if(voices_.begin(), voices_.end(), [](const Voice& v) { return v.stage != Stage::idle; }));
}

void VoiceEngine::handleMidi(const uint8_t* bytes, uint32_t size) noexcept {
    if (size < 1) return;
    const uint8_t kind = bytes[0] & 0xF0;
    if (kind == 0x90 && size >= 3) {
        if (bytes[2] == 0) {
            noteOff(bytes[1] & 0x7F);
        } else {
            noteOn(bytes[1] & 0x7F, bytes[2] & 0x7F);
        }
    } else if (kind == 0x80 && size >= 3) {
        noteOff(bytes[1] & 0x7F);
    } else if (kind == 0xB0 && size >= 3) {
        switch (bytes[1]) {
            case 64:  // sustain pedal
                setSustain(bytes[2] >= 64);
                break;
            case 120:  // all sound off: voices and the tone filter's memory, so nothing rings on
                for (Voice& v : voices_) v = Voice{};
                toneLow_[0] = toneLow_[1] = 0;
                break;
            case 121:  // reset all controllers
                setSustain(false);
                break;
            case 123:  // all notes off: as if every key were let go; the pedal still holds
                allNotesOff();
                break;
            default:
                break;
        }
    }
}

void VoiceEngine::noteOn(int key, int velocity) noexcept {
    const int zone = zoneOfNote(key, velocity);
    const ZoneSample* sample = store_.published(zone);
    if (sample == nullptr) {
        store_.request(zone);
        return;
    }
    // Striking a key again damps the string's previous sound quickly.
    for (Voice& v : voices_) {
        if (v.stage != Stage::idle && v.stage != Stage::fading && v.key == key) fade(v);
    }
    int counted = 0;
    Voice* oldest = nullptr;
    Voice* quietestReleased = nullptr;
    for (Voice& v : voices_) {
        if (v.stage == Stage::idle || v.stage == Stage::fading) continue;
        ++counted;
        if (oldest == nullptr || v.order < oldest->order) oldest = &v;
        if (v.stage == Stage::releasing &&
            (quietestReleased == nullptr ||
             v.envelope * v.gain < quietestReleased->envelope * quietestReleased->gain)) {
            quietestReleased = &v;
        }
    }
    if (counted >= polyphony) fade(quietestReleased != nullptr ? *quietestReleased : *oldest);

    Voice& voice = *takeSlot();
    const int layer = layerOfZone(zone);
    const int root = rootKeyOfRange(rangeOfZone(zone));
    const double ratio = std::exp2((key - root) / 12.0) * sample->sampleRate / sampleRate_;
    const float relative =
        velocityLevel(velocity, settings_.dynamics) / velocityLevel(layerNominalVelocity[layer], settings_.dynamics);
    voice = Voice{};
    voice.stage = Stage::held;
    voice.key = static_cast<uint8_t>(key);
    voice.sample = sample;
    voice.position = 0;
    voice.step = static_cast<uint64_t>(std::llround(ratio * 4294967296.0));
    voice.gain = std::clamp(relative, 0.1f, 4.0f);
    voice.envelope = 1.0f;
    voice.order = nextOrder_++;
}

VoiceEngine::Voice* VoiceEngine::takeSlot() noexcept {
    Voice* quietestFading = nullptr;
    for (Voice& v : voices_) {
        if (v.stage == Stage::idle) return &v;
        if (v.stage == Stage::fading && (quietestFading == nullptr || v.envelope < quietestFading->envelope)) {
            quietestFading = &v;
        }
    }
    // Every spare slot is busy fading: cut the faintest fade short. Without fades the counted voices
    // never exceed the polyphony, so one of the two searches always finds a slot.
    if (quietestFading != nullptr) return quietestFading;
    Voice* oldest = &voices_[0];
    for (Voice& v : voices_) {
        if (v.order < oldest->order) oldest = &v;
    }
    return oldest;
}

void VoiceEngine::noteOff(int key) noexcept {
    for (Voice& v : voices_) {
        if (v.stage == Stage::held && v.key == key) {
            if (sustain_) {
                v.stage = Stage::sustained;
            } else {
                release(v);
            }
        }
    }
}

void VoiceEngine::release(Voice& voice) noexcept {
    voice.stage = Stage::releasing;
    voice.decay = releaseDecay_;
}

void VoiceEngine::fade(Voice& voice) noexcept {
    voice.stage = Stage::fading;
    voice.decay = fadeDecay_;
}

void VoiceEngine::setSustain(bool down) noexcept {
    sustain_ = down;
    if (down) return;
    for (Voice& v : voices_) {
        if (v.stage == Stage::sustained) release(v);
    }
}

void VoiceEngine::allNotesOff() noexcept {
    for (Voice& v : voices_) {
        if (v.stage == Stage::held) {
            if (sustain_) {
                v.stage = Stage::sustained;
            } else {
                release(v);
            }
        }
    }
}

void VoiceEngine::renderVoice(Voice& voice, uint32_t frames, float* left, float* right) noexcept {
    const float* data = voice.sample->frames();
    const uint64_t end = static_cast<uint64_t>(voice.sample->frameCount) << 32;
    const bool decaying = voice.stage == Stage::releasing || voice.stage == Stage::fading;
    uint64_t position = voice.position;
    float level = voice.gain * voice.envelope;
    const float decay = decaying ? voice.decay : 1.0f;
    uint32_t t = 0;
    for (; t < frames && position < end; ++t) {
        const float* p = data + 2 * (position >> 32);
        const float f = static_cast<float>(position & 0xFFFFFFFFu) * (1.0f / 4294967296.0f);
        left[t] += hermite(p[-2], p[0], p[2], p[4], f) * level;
        right[t] += hermite(p[-1], p[1], p[3], p[5], f) * level;
        level *= decay;
        position += voice.step;
    }
    voice.position = position;
    voice.envelope = voice.gain > 0 ? level / voice.gain : 0.0f;
    if (position >= end || (decaying && voice.envelope < silentEnvelope)) voice = Voice{};
}

void VoiceEngine::render(uint32_t frames, float* left, float* right) noexcept {
    std::fill(left, left + frames, 0.0f);
    std::fill(right, right + frames, 0.0f);
    for (Voice& v : voices_) {
        if (v.stage != Stage::idle) renderVoice(v, frames, left, right);
    }
    // Tone: a first-order shelf around the corner frequency; 0.5 leaves the sound as sampled.
    const float treble = 2.0f * settings_.tone;
    const float volume = settings_.volume;
    float* channels[2] = {left, right};
    for (int c = 0; c < 2; ++c) {
        float low = toneLow_[c];
        float* out = channels[c];
        for (uint32_t t = 0; t < frames; ++t) {
            low += toneCoefficient_ * (out[t] - low);
            out[t] = (low + treble * (out[t] - low)) * volume;
        }
        // Keep denormals out of the filter's memory once the output has gone quiet.
        toneLow_[c] = std::fabs(low) < 1.0e-20f ? 0.0f : low;
    }
}

}  // namespace quillora::refpiano
