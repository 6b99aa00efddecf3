#include "piano_tone.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace quillora::refpiano {
namespace {

constexpr double pi = std::numbers::pi;

/// Stiff-string inharmonicity coefficient: small in the wound bass, rising steeply in the treble.
double inharmonicity(int key) {
    return 0.00006 + 0.00028 * std::exp((key - 60) * 0.052);
}

/// Unison strings per key, as on a concert grand.
int stringCount(int key) {
    return key < 29 ? 1 : (key < 41 ? 2 : 3);
}

/// Decay time of the aftersound of the fundamental: long in the bass, short in the treble.
double fundamentalDecaySeconds(int key) {
    return 14.0 * std::exp2(-(key - 21) / 12.0 * 0.62);
}

/// A small deterministic generator for the hammer noise (xorshift).
struct NoiseSource {
    uint32_t state;
    float next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<float>(state) / 2147483648.0f - 1.0f;
    }
};

/// Damped rotators in structure-of-arrays form: each one a decaying sine of one partial of one string
/// in one decay stage. Advanced together one sample at a time.
struct Rotators {
    std::vector<float> re, im, cosStep, sinStep, gainLeft, gainRight;

    void add(double frequency, double decaySeconds, double amplitude, double pan, double sampleRate) {
        const double damping = std::exp(-1.0 / (decaySeconds * sampleRate));
        const double omega = 2.0 * pi * frequency / sampleRate;
        re.push_back(static_cast<float>(amplitude));
        im.push_back(0.0f);
        cosStep.push_back(static_cast<float>(damping * std::cos(omega)));
        sinStep.push_back(static_cast<float>(damping * std::sin(omega)));
        gainLeft.push_back(static_cast<float>(std::cos(pan * pi / 2)));
        gainRight.push_back(static_cast<float>(std::sin(pan * pi / 2)));
    }
};

}  // namespace

StereoTone synthesizePianoTone(int key, int velocity, double sampleRate, double seconds) {
    const auto frames = static_cast<size_t>(seconds * sampleRate);
    const double f0 = 440.0 * std::exp2((key - 69) / 12.0);
    const double v = std::clamp(velocity, 1, 127) / 127.0;
    const double b = inharmonicity(key);
    const int strings = stringCount(key);
    const double position = (key - 21) / 87.0;
    const double centrePan = 0.22 + 0.56 * position;  // bass to the left, treble to the right
    const double tau = fundamentalDecaySeconds(key);
    // A harder strike excites higher partials: the spectral slope flattens and the cutoff rises.
    const double slope = 1.9 - 0.9 * v;
    const double cutoff = f0 * (3.0 + 22.0 * std::pow(v, 1.4)) + 600.0 * v;
    const double strikePoint = 1.0 / 8.3;
    const double nyquistGuard = std::min(16000.0, 0.45 * sampleRate);

    Rotators rot;
    for (int n = 1; n <= 64; ++n) {
        const double fn = n * f0 * std::sqrt(1.0 + b * n * n);
        if (fn > nyquistGuard) break;
        double amp = std::pow(n, -slope) * (0.25 + 0.75 * std::fabs(std::sin(pi * n * strikePoint)));
        amp /= 1.0 + std::pow(fn / cutoff, 2.0);
        // Two decay stages: a prompt sound that dies fast and a long aftersound; higher partials lose
        // energy faster through air and soundboard damping, which grows with frequency squared.
        const double damping = 1.0 / tau + 1.1e-7 * fn * fn + 0.08 * (n - 1);
        const double after = 1.0 / damping;
        const double prompt = after / (4.0 + 0.1 * n);
        for (int s = 0; s < strings; ++s) {
            // Unison strings a fraction of a cent apart beat slowly against each other.
            const double cents = strings == 1 ? 0.0 : (s - (strings - 1) / 2.0) * (0.9 + 0.25 * ((key * 7 + s) % 5));
            const double fs = fn * std::exp2(cents / 1200.0);
            const double pan = std::clamp(centrePan + (s - (strings - 1) / 2.0) * 0.06, 0.0, 1.0);
            const double share = amp / strings;
            rot.add(fs, prompt, share * 0.68, pan, sampleRate);
            rot.add(fs * 1.00004, after, share * 0.32, pan, sampleRate);
        }
    }

    StereoTone tone;
    tone.left.assign(frames, 0.0f);
    tone.right.assign(frames, 0.0f);
    const size_t count = rot.re.size();
    float* re = rot.re.data();
    float* im = rot.im.data();
    const float* c = rot.cosStep.data();
    const float* sn = rot.sinStep.data();
    const float* gl = rot.gainLeft.data();
    const float* gr = rot.gainRight.data();
    for (size_t t = 0; t < frames; ++t) {
        float left = 0.0f;
        float right = 0.0f;
        for (size_t r = 0; r < count; ++r) {
            const float x = re[r] * c[r] - im[r] * sn[r];
            const float y = re[r] * sn[r] + im[r] * c[r];
            re[r] = x;
            im[r] = y;
            left += y * gl[r];
            right += y * gr[r];
        }
        tone.left[t] = left;
        tone.right[t] = right;
    }

    // Hammer attack: a short burst of low-passed noise and a felt thump, louder and brighter when hard.
    NoiseSource noise{static_cast<uint32_t>(key * 131 + velocity * 7919 + 1)};
    const double noiseCut = std::min(0.95, (800.0 + 7000.0 * v * v + 3.0 * f0) / sampleRate * 2.0 * pi);
    const double noiseCoeff = 1.0 - std::exp(-noiseCut);
    const double noiseDecay = std::exp(-1.0 / (0.004 * sampleRate));
    const double thumpDecay = std::exp(-1.0 / (0.025 * sampleRate));
    const double thumpStep = 2.0 * pi * (70.0 + 0.3 * f0) / sampleRate;
    const double attackLevel = (0.02 + 0.06 * v) * (1.0 - 0.7 * position);
    const auto attackFrames = static_cast<size_t>(0.12 * sampleRate);
    double filtered = 0.0;
    double noiseEnv = attackLevel;
    double thumpEnv = attackLevel * 0.6;
    const double panL = std::cos(centrePan * pi / 2);
    const double panR = std::sin(centrePan * pi / 2);
    for (size_t t = 0; t < std::min(frames, attackFrames); ++t) {
        filtered += noiseCoeff * (noise.next() - filtered);
        const double sample = filtered * noiseEnv + std::sin(thumpStep * static_cast<double>(t)) * thumpEnv;
        noiseEnv *= noiseDecay;
        thumpEnv *= thumpDecay;
        tone.left[t] += static_cast<float>(sample * panL);
        tone.right[t] += static_cast<float>(sample * panR);
    }

    // A very short onset ramp and a fade at the end so no sample starts or stops with a click.
    const size_t onset = static_cast<size_t>(0.0005 * sampleRate);
    for (size_t t = 0; t < std::min(onset, frames); ++t) {
        const float g = static_cast<float>(t) / static_cast<float>(onset);
        tone.left[t] *= g;
        tone.right[t] *= g;
    }
    const size_t fade = std::min(frames, static_cast<size_t>(0.2 * sampleRate));
    for (size_t i = 0; i < fade; ++i) {
        const size_t t = frames - fade + i;
        const float g =
            static_cast<float>(0.5 + 0.5 * std::cos(pi * static_cast<double>(i) / static_cast<double>(fade)));
        tone.left[t] *= g;
        tone.right[t] *= g;
    }
    return tone;
}

double earlyLevel(const StereoTone& tone, double sampleRate, double seconds) {
    const size_t frames = std::min(tone.left.size(), static_cast<size_t>(seconds * sampleRate));
    double sum = 0.0;
    for (size_t t = 0; t < frames; ++t) {
        sum += static_cast<double>(tone.left[t]) * tone.left[t] + static_cast<double>(tone.right[t]) * tone.right[t];
    }
    return frames == 0 ? 0.0 : std::sqrt(sum / (2.0 * static_cast<double>(frames)));
}

}  // namespace quillora::refpiano
