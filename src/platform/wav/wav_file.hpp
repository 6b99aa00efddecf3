// Writing rendered stereo audio to a 24-bit PCM WAV file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace quillora {

/// An open WAV file: stereo, 24-bit signed little-endian integer PCM, interleaved, at one rate.
/// A file planned to stay within 32-bit sizes is a plain RIFF/WAVE file; one planned past 4 GiB is
/// written as RF64 (the 64-bit form of WAV) instead of wrapping its sizes, and turns itself into a
/// RIFF/WAVE file (extensible format, with a JUNK chunk) if it ends up small after all.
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
    friend std::unique_ptr<WavFile> makeWavFile(const std::string& path, double sampleRate, int64_t plannedFrames);
    WavFile(void* handle, std::string path, double sampleRate);

    void* handle_;  // SNDFILE*
    std::string path_;
    double sampleRate_;
    int64_t framesWritten_ = 0;
    std::unique_ptr<float[]> interleaved_;
    size_t interleavedFrames_ = 0;
};

/// The size in bytes of a finished file of `frames` frames (negative counts as 0), its headers
/// included; saturates instead of overflowing. Pure; any thread.
uint64_t wavFileBytes(int64_t frames) noexcept;

/// The bytes a new file at `path` may take: the space free to us on the file system of its
/// directory, plus what an existing regular file at `path` occupies (it is replaced). Absent when
/// the file system cannot be asked. Control thread (blocking I/O).
std::optional<uint64_t> freeBytesForWav(const std::string& path);

/// Creates (or replaces) the file at `path` for `plannedFrames` frames (which decides between plain
/// WAV and RF64; writing more than planned is still correct). Raises `PianoHostError` io
/// "Could not create <path>: <reason>" on failure. Control thread.
std::unique_ptr<WavFile> makeWavFile(const std::string& path, double sampleRate, int64_t plannedFrames = 0);

/// Whether a file of `frames` frames outgrows the 32-bit sizes of plain WAV. Pure; any thread.
bool needsRf64(int64_t frames) noexcept;

}  // namespace quillora
