#include "platform/wav/wav_file.hpp"

#include <sndfile.h>

#include <cstdio>
#include <string>
#include <utility>

#include "core/errors.hpp"

namespace quillora {

namespace {

SNDFILE* asSndfile(void* handle) {
    return static_cast<SNDFILE*>(handle);
}

}  // namespace

WavFile::WavFile(void* handle, std::string path, double sampleRate)
    : handle_(handle), path_(std::move(path)), sampleRate_(sampleRate) {}

WavFile::~WavFile() {
    // sf_close rewrites the RIFF and data chunk sizes, so the file is complete whatever happened.
    sf_close(asSndfile(handle_));
}

void WavFile::writeBlock(std::span<const float> left, std::span<const float> right) {
    if (left.size() != right.size()) {
        throw PianoHostError::io("Could not write to " + path_ + ": the two channels hold " +
                                 std::to_string(left.size()) + " and " + std::to_string(right.size()) + " frames");
    }
    const size_t frames = left.size();
    if (frames == 0) return;
    if (frames > interleavedFrames_) {
        interleaved_ = std::make_unique<float[]>(frames * 2);
        interleavedFrames_ = frames;
    }
    float* out = interleaved_.get();
    for (size_t i = 0; i < frames; ++i) {
        out[2 * i] = left[i];
        out[2 * i + 1] = right[i];
    }
    const sf_count_t written = sf_writef_float(asSndfile(handle_), out, static_cast<sf_count_t>(frames));
    if (written > 0) framesWritten_ += written;
    if (written != static_cast<sf_count_t>(frames)) {
        const char* reason = sf_strerror(asSndfile(handle_));
        throw PianoHostError::io("Could not write to " + path_ + ": " + (reason ? reason : "short write") + " (" +
                                 std::to_string(written < 0 ? 0 : written) + " of " + std::to_string(frames) +
                                 " frames written)");
    }
}

std::unique_ptr<WavFile> makeWavFile(const std::string& path, double sampleRate) {
    SF_INFO info{};
    // libsndfile stores the rate as an integer; fractional rates are rounded in the header only.
    info.samplerate = sampleRate > 0 && sampleRate < 2147483647.0 ? static_cast<int>(sampleRate + 0.5) : 0;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24 | SF_ENDIAN_LITTLE;
    if (info.samplerate <= 0) {
        throw PianoHostError::io("Could not create " + path + ": unsupported sample rate");
    }
    // SFM_WRITE truncates an existing file at the path, so a new render replaces an old one.
    SNDFILE* handle = sf_open(path.c_str(), SFM_WRITE, &info);
    if (handle == nullptr) {
        throw PianoHostError::io("Could not create " + path + ": " + sf_strerror(nullptr));
    }
    // Clip instead of wrapping around: 1.5 becomes the largest positive 24-bit value.
    sf_command(handle, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    try {
        return std::unique_ptr<WavFile>(new WavFile(handle, path, sampleRate));
    } catch (...) {
        sf_close(handle);
        throw;
    }
}

}  // namespace quillora
