// Writing rendered stereo audio to a 24-bit PCM WAV file.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace quillora {

/// An open WAV file: stereo, 24-bit signed little-endian integer PCM, interleaved, at one rate.
/// Float samples are scaled so that 1.0 is full scale; samples beyond full scale clip to the
/// largest 24-bit value of their sign in the file. The file is finished (its header sizes made
/// right) when the writer is destroyed, after success and failure alike. One thread at a time.
class WavFile {
public:
    WavFile(const WavFile&) = delete;
    WavFile& operator=(const WavFile&) = delete;
    ~WavFile();

    /// Appends `left.size()` frames; both channels must hold the same number of samples. Raises
    /// `PianoHostError` io when the write fails or the lengths differ. Allocates nothing once the
    /// block is no larger than the blocks written before.
    void writeBlock(std::span<const float> left, std::span<const float> right);

    double sampleRate() const noexcept { return sampleRate_; }
    int64_t framesWritten() const noexcept { return framesWritten_; }
    const std::string& path() const noexcept { return path_; }

private:
    friend std::unique_ptr<WavFile> makeWavFile(const std::string& path, double sampleRate);
    WavFile(void* handle, std::string path, double sampleRate);

    void* handle_;  // SNDFILE*
    std::string path_;
    double sampleRate_;
    int64_t framesWritten_ = 0;
    std::unique_ptr<float[]> interleaved_;
    size_t interleavedFrames_ = 0;
};

/// Creates (or replaces) the file at `path`. Raises `PianoHostError` io
/// "Could not create <path>: <reason>" on failure. Control thread.
std::unique_ptr<WavFile> makeWavFile(const std::string& path, double sampleRate);

}  // namespace quillora
