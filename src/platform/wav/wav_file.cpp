#include "platform/wav/wav_file.hpp"

#include <sndfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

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

uint64_t wavFileBytes(int64_t frames) noexcept {
    // 2 channels of 3 bytes, plus the RF64 headers (RIFF, ds64, fmt, data), the larger of the two forms.
    constexpr uint64_t bytesPerFrame = 6;
    constexpr uint64_t headerBytes = 128;
    if (frames <= 0) return headerBytes;
    const auto count = static_cast<uint64_t>(frames);
    if (count > (UINT64_MAX - headerBytes) / bytesPerFrame) return UINT64_MAX;
    return count * bytesPerFrame + headerBytes;
}

std::optional<uint64_t> freeBytesForWav(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct statvfs fileSystem {};
    if (::statvfs(directory.c_str(), &fileSystem) != 0) return std::nullopt;
    const auto blockSize = static_cast<uint64_t>(fileSystem.f_frsize ? fileSystem.f_frsize : fileSystem.f_bsize);
    const auto blocks = static_cast<uint64_t>(fileSystem.f_bavail);
    uint64_t free = blocks > UINT64_MAX / blockSize ? UINT64_MAX : blocks * blockSize;
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        const auto occupied = static_cast<uint64_t>(existing.st_blocks) * 512;
        free = occupied > UINT64_MAX - free ? UINT64_MAX : free + occupied;
    }
    return free;
}

bool needsRf64(int64_t frames) noexcept {
    return wavFileBytes(frames) > 0xFFFFFFFFull;
}

std::unique_ptr<WavFile> makeWavFile(const std::string& path, double sampleRate, int64_t plannedFrames) {
    SF_INFO info{};
    // libsndfile stores the rate as an integer; fractional rates are rounded in the header only.
    info.samplerate = sampleRate > 0 && sampleRate < 2147483647.0 ? static_cast<int>(sampleRate + 0.5) : 0;
    info.channels = 2;
    const bool long64 = needsRf64(plannedFrames);
    info.format = (long64 ? SF_FORMAT_RF64 : SF_FORMAT_WAV) | SF_FORMAT_PCM_24 | SF_ENDIAN_LITTLE;
    if (info.samplerate <= 0) {
        throw PianoHostError::io("Could not create " + path + ": unsupported sample rate");
    }
    // SFM_WRITE truncates an existing file at the path, so a new render replaces an old one.
    SNDFILE* handle = sf_open(path.c_str(), SFM_WRITE, &info);
    if (handle == nullptr) {
        throw PianoHostError::io("Could not create " + path + ": " + sf_strerror(nullptr));
    }
    // A long render that stops early leaves a file that ordinary WAV readers still open.
    if (long64) sf_command(handle, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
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
