/*
 * Turns blocks of stereo float samples into an audio file through libsndfile, and estimates
 * beforehand how much disk space such a file needs. The factory opens the target and returns an
 * object that takes blocks of frames until it is finished or destroyed. WAV goes through
 * libsndfile's own file access, while the encoded formats go through a set of callbacks on a
 * descriptor held here, whose first error is remembered and later turned into an exception.
 * Samples are interleaved into a reusable buffer, as integers for WAV and FLAC and as clamped
 * floats otherwise. The size helpers also decide whether a WAV needs the 64-bit RF64 form.
 */
#include "platform/wav/audio_file.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors.hpp"
#include "platform/files/descriptor_io.hpp"

namespace quillora {

/// The descriptor behind an encoded file, written through libsndfile's virtual I/O so that every
/// failed write is seen: libsndfile's own file I/O loses some of them (its MP3 encoder goes on as
/// if nothing happened).
struct AudioFileOutput {
    // -1 means that no descriptor is open; closing sets it back to -1, so a later close does not
    // touch a number the system may have reused.
    int fd = -1;
    /// errno of the first failed call; 0 while all went well.
    int error = 0;

    // Must run directly after the failed call, before anything else can change errno. EIO stands
    // in when errno is 0, so a failure can never look like success, and later failures do not hide
    // the first one.
    void fail() noexcept {
        if (error == 0) error = errno != 0 ? errno : EIO;
    }
};

namespace {

SNDFILE* asSndfile(void* handle) {
    return static_cast<SNDFILE*>(handle);
}

AudioFileOutput& outputOf(void* user) {
    return *static_cast<AudioFileOutput*>(user);
}

sf_count_t outputLength(void* user) {
    struct stat info {};
    if (::fstat(outputOf(user).fd, &info) != 0) {
        outputOf(user).fail();
        return -1;
    }
    return info.st_size;
}

// The -1 of a failed lseek is passed on to libsndfile as well as recorded, and outputTell goes
// through here so that it gets the same handling.
sf_count_t outputSeek(sf_count_t offset, int whence, void* user) {
    const off_t position = ::lseek(outputOf(user).fd, offset, whence);
    if (position < 0) outputOf(user).fail();
    return position;
}

sf_count_t outputTell(void* user) {
    return outputSeek(0, SEEK_CUR, user);
}

// The encoders only write; a read finds nothing.
sf_count_t outputRead(void*, sf_count_t, void*) {
    return 0;
}

// Reports either the full count or 0, never a partial count. After a first error nothing more is
// written, because later bytes would land behind a gap.
sf_count_t outputWrite(const void* bytes, sf_count_t count, void* user) {
    AudioFileOutput& output = outputOf(user);
    if (count <= 0) return 0;
    if (output.error != 0) return 0;
    if (!writeAll(output.fd, std::string_view(static_cast<const char*>(bytes), static_cast<size_t>(count)))) {
        output.fail();
        return 0;
    }
    return count;
}

int majorFormat(AudioFileFormat format, bool long64) {
    switch (format) {
        case AudioFileFormat::wav:
            return (long64 ? SF_FORMAT_RF64 : SF_FORMAT_WAV) | SF_FORMAT_PCM_24 | SF_ENDIAN_LITTLE;
        case AudioFileFormat::flac:
            return SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
        case AudioFileFormat::vorbis:
            return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
        case AudioFileFormat::opus:
            return SF_FORMAT_OGG | SF_FORMAT_OPUS;
        case AudioFileFormat::mp3:
            return SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    }
    return 0;
}

// Selects both which of the two sample buffers writeBlock fills and which libsndfile write call it
// uses.
bool writesPcm(AudioFileFormat format) {
    return format == AudioFileFormat::wav || format == AudioFileFormat::flac;
}

constexpr double vorbisQuality = 0.6;

}  // namespace

// Scales to the full 32-bit range and clears the low 8 bits, leaving a 24-bit value at the top:
// 0.5 becomes 0x40000000, and 1.0 is limited to 0x7FFFFF00. Clearing bits rounds downwards, so a
// scaled value of -1 becomes -256, one 24-bit step below zero.
int32_t pcm24Sample(float sample) noexcept {
    // The product is exact: scaling by a power of two only moves the exponent.
    const float scaled = sample * 2147483648.0f;
    // NaN fails both range comparisons below and would reach lrintf, whose result for it is
    // unspecified, so it becomes silence here.
    if (std::isnan(scaled)) return 0;
    if (scaled >= 2147483647.0) return 0x7FFFFF00;
    if (scaled <= -2147483648.0) return INT32_MIN;
    const auto rounded = static_cast<int32_t>(std::lrintf(scaled));
    return static_cast<int32_t>(static_cast<uint32_t>(rounded) & 0xFFFFFF00u);
}

// Takes over the libsndfile handle and, for the encoded formats, the descriptor; for WAV the
// output pointer is null, which is why its uses are guarded.
AudioFile::AudioFile(void* handle, std::unique_ptr<AudioFileOutput> output, std::string path, AudioFileFormat format,
                     double sampleRate)
    : handle_(handle), output_(std::move(output)), path_(std::move(path)), format_(format), sampleRate_(sampleRate) {}

AudioFile::~AudioFile() {
    // sf_close flushes the encoder and rewrites the header sizes, so the file is complete whatever
    // happened.
    close();
}

std::string AudioFile::subject() const {
    if (format_ == AudioFileFormat::wav) return path_;
    return path_ + " as " + std::string(audioFileFormatName(format_));
}

// The recorded errno comes first because it names the cause, such as a full disk, where libsndfile
// may know only that a write came up short.
std::string AudioFile::failureReason() const {
    if (output_ && output_->error != 0) return std::strerror(output_->error);
    const char* reason = handle_ != nullptr ? sf_strerror(asSndfile(handle_)) : nullptr;
    return reason != nullptr ? reason : "unknown failure";
}

// The handle is closed before the descriptor, since sf_close still writes through the callbacks.
// The earliest known cause is returned, and a second call finds nothing open and reports no
// failure.
std::optional<std::string> AudioFile::close() {
    std::optional<std::string> failure;
    if (handle_ != nullptr) {
        const int status = sf_close(asSndfile(handle_));
        handle_ = nullptr;
        if (output_ && output_->error != 0) {
            failure = std::strerror(output_->error);
        } else if (status != 0) {
            failure = sf_error_number(status);
        }
    }
    if (output_ && output_->fd >= 0) {
        if (::close(output_->fd) != 0 && !failure) failure = std::strerror(errno);
        output_->fd = -1;
    }
    return failure;
}

// Closing errors reach the caller only through this method, since the destructor discards them.
// Calling it again does nothing.
void AudioFile::finish() {
    if (handle_ == nullptr && !(output_ && output_->fd >= 0)) return;
    if (const auto failure = close()) throw PianoHostError::io("Could not finish " + subject() + ": " + *failure);
}

void AudioFile::writeBlock(std::span<const float> left, std::span<const float> right) {
    if (left.size() != right.size()) {
        throw PianoHostError::io("Could not write to " + subject() + ": the two channels hold " +
                                 std::to_string(left.size()) + " and " + std::to_string(right.size()) + " frames");
    }
    if (handle_ == nullptr) throw PianoHostError::io("Could not write to " + subject() + ": the file is finished");
    const size_t frames = left.size();
    if (frames == 0) return;
    const bool pcm = writesPcm(format_);
    // The buffer only grows, so blocks of a steady size allocate once. One capacity serves both
    // buffers because the format is fixed and only one of them is ever used.
    if (frames > bufferFrames_) {
        if (pcm) {
            pcm_ = std::make_unique<int32_t[]>(frames * 2);
        } else {
            floats_ = std::make_unique<float[]>(frames * 2);
        }
        bufferFrames_ = frames;
    }
    sf_count_t written = 0;
    if (pcm) {
        // libsndfile stores the top 24 bits of each 32-bit value, for WAV and FLAC alike.
        int32_t* out = pcm_.get();
        for (size_t i = 0; i < frames; ++i) {
            out[2 * i] = pcm24Sample(left[i]);
            out[2 * i + 1] = pcm24Sample(right[i]);
        }
        written = sf_writef_int(asSndfile(handle_), out, static_cast<sf_count_t>(frames));
    } else {
        // fmin/fmax keep a NaN out: of NaN and a number they return the number.
        float* out = floats_.get();
        for (size_t i = 0; i < frames; ++i) {
            out[2 * i] = std::fmax(-1.0f, std::fmin(1.0f, left[i]));
            out[2 * i + 1] = std::fmax(-1.0f, std::fmin(1.0f, right[i]));
        }
        written = sf_writef_float(asSndfile(handle_), out, static_cast<sf_count_t>(frames));
    }
    // Frames accepted before a short write still count, even though the call then throws.
    if (written > 0) framesWritten_ += written;
    // The recorded error is checked even when the count is complete, because an encoder may report
    // success after a failed write.
    if (written != static_cast<sf_count_t>(frames) || (output_ && output_->error != 0)) {
        throw PianoHostError::io("Could not write to " + subject() + ": " + failureReason() + " (" +
                                 std::to_string(written < 0 ? 0 : written) + " of " + std::to_string(frames) +
                                 " frames written)");
    }
}

// For 48000 frames this gives 48000 * 6 + 128 = 288128 bytes. Zero or negative counts give the
// header size alone, and a product that would overflow saturates at UINT64_MAX.
uint64_t wavFileBytes(int64_t frames) noexcept {
    // 2 channels of 3 bytes, plus the RF64 headers (RIFF, ds64, fmt, data), the larger of the two forms.
    constexpr uint64_t bytesPerFrame = 6;
    constexpr uint64_t headerBytes = 128;
    if (frames <= 0) return headerBytes;
    const auto count = static_cast<uint64_t>(frames);
    if (count > (UINT64_MAX - headerBytes) / bytesPerFrame) return UINT64_MAX;
    return count * bytesPerFrame + headerBytes;
}

// Encoded formats are bounded by the WAV size plus about one percent and a fixed 65536 bytes:
// 48000 frames give 288128 + 2882 + 65536 = 356546.
uint64_t audioFileBoundBytes(AudioFileFormat format, int64_t frames) noexcept {
    const uint64_t wav = wavFileBytes(frames);
    if (format == AudioFileFormat::wav) return wav;
    constexpr uint64_t headroom = 65536;
    const uint64_t percent = wav / 100 + 1;
    if (wav > UINT64_MAX - percent - headroom) return UINT64_MAX;
    return wav + percent + headroom;
}

std::optional<uint64_t> freeBytesForAudioFile(const std::string& path) {
    const size_t slash = path.rfind('/');
    // "out/a.wav" gives "out", "/a.wav" gives "/" and a bare "a.wav" gives the current directory.
    // The directory is queried because the file itself may not exist yet.
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct statvfs fileSystem {};
    if (::statvfs(directory.c_str(), &fileSystem) != 0) return std::nullopt;
    const auto blockSize = static_cast<uint64_t>(fileSystem.f_frsize ? fileSystem.f_frsize : fileSystem.f_bsize);
    const auto blocks = static_cast<uint64_t>(fileSystem.f_bavail);
    uint64_t free = blocks > UINT64_MAX / blockSize ? UINT64_MAX : blocks * blockSize;
    struct stat existing {};
    // An existing regular file is truncated on opening, so its blocks count as available.
    // st_blocks is in units of 512 bytes on Linux, whatever the file system's block size.
    if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        const auto occupied = static_cast<uint64_t>(existing.st_blocks) * 512;
        free = occupied > UINT64_MAX - free ? UINT64_MAX : free + occupied;
    }
    return free;
}

// Plain WAV keeps its sizes in 32 bits. 715827861 frames come to 4294967294 bytes and still fit;
// one frame more needs RF64.
bool needsRf64(int64_t frames) noexcept {
    return wavFileBytes(frames) > 0xFFFFFFFFull;
}

std::unique_ptr<AudioFile> makeAudioFile(const std::string& path, AudioFileFormat format, double sampleRate,
                                         int64_t plannedFrames) {
    const std::string subject =
        format == AudioFileFormat::wav ? path : path + " as " + std::string(audioFileFormatName(format));
    SF_INFO info{};
    // libsndfile stores the rate as an integer; fractional rates are rounded in the header only.
    info.samplerate = sampleRate > 0 && sampleRate < 2147483647.0 ? static_cast<int>(sampleRate + 0.5) : 0;
    info.channels = 2;
    const bool long64 = format == AudioFileFormat::wav && needsRf64(plannedFrames);
    info.format = majorFormat(format, long64);
    // Zero, negative, NaN and too large rates have all become 0 by now. Refusing them before the
    // file is opened leaves an existing file at the path untouched.
    if (info.samplerate <= 0) throw PianoHostError::io("Could not create " + subject + ": unsupported sample rate");

    SNDFILE* handle = nullptr;
    std::unique_ptr<AudioFileOutput> output;
    if (format == AudioFileFormat::wav) {
        // SFM_WRITE truncates an existing file at the path, so a new render replaces an old one.
        handle = sf_open(path.c_str(), SFM_WRITE, &info);
        if (handle == nullptr) throw PianoHostError::io("Could not create " + subject + ": " + sf_strerror(nullptr));
        // A long render that stops early leaves a file that ordinary WAV readers still open.
        if (long64) sf_command(handle, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    } else {
        output = std::make_unique<AudioFileOutput>();
        output->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (output->fd < 0) throw PianoHostError::io("Could not create " + subject + ": " + std::strerror(errno));
        SF_VIRTUAL_IO io{outputLength, outputSeek, outputRead, outputWrite, outputTell};
        // libsndfile keeps the raw pointer to the output for its callbacks; it stays valid when
        // the unique_ptr is moved into the AudioFile, as the object itself does not move.
        handle = sf_open_virtual(&io, SFM_WRITE, &info, output.get());
        if (handle == nullptr) {
            const std::string reason = output->error != 0 ? std::strerror(output->error) : sf_strerror(nullptr);
            ::close(output->fd);
            throw PianoHostError::io("Could not create " + subject + ": " + reason);
        }
        if (format == AudioFileFormat::vorbis) {
            double quality = vorbisQuality;
            if (sf_command(handle, SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof quality) != SF_TRUE) {
                // The message is copied before sf_close, which frees the handle it is read from.
                const std::string reason = sf_strerror(handle);
                sf_close(handle);
                ::close(output->fd);
                throw PianoHostError::io("Could not create " + subject +
                                         ": the encoder refused quality 0.6: " + reason);
            }
        }
    }
    try {
        return std::unique_ptr<AudioFile>(new AudioFile(handle, std::move(output), path, format, sampleRate));
    } catch (...) {
        sf_close(handle);
        throw;
    }
}

}  // namespace quillora
