// Writing rendered stereo audio to a file through libsndfile: 24-bit WAV, FLAC, Ogg Vorbis, Ogg Opus
// or MP3.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/audio_file_format.hpp"

namespace quillora {

/// The descriptor behind an encoded file (defined where the writer is).
struct AudioFileOutput;

/// An open audio file of one `AudioFileFormat`, stereo, at one rate.
///
/// WAV holds 24-bit signed little-endian integer PCM, interleaved. A file planned to stay within
/// 32-bit sizes is a plain RIFF/WAVE file; one planned past 4 GiB is written as RF64 (the 64-bit
/// form of WAV) instead of wrapping its sizes, and turns itself into a RIFF/WAVE file (extensible
/// format, with a JUNK chunk) if it ends up small after all. FLAC holds 24-bit samples converted
/// exactly as for WAV, so that it decodes to the WAV's samples bit for bit. Ogg Vorbis is encoded
/// at quality 0.6, Ogg Opus and MP3 at the encoders' default bitrates.
///
/// Float samples are scaled so that 1.0 is full scale; samples beyond full scale clip to the
/// largest 24-bit value of their sign (WAV, FLAC) or to full scale before encoding (the others).
/// `finish` completes the file (the encoder flushed, the header sizes made right) and reports any
/// failure; a writer destroyed without it finishes the file as far as it can, silently, after
/// success and failure alike. One thread at a time.
class AudioFile {
public:
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;
    ~AudioFile();

    /// Appends `left.size()` frames; both channels must hold the same number of samples. Raises
    /// `PianoHostError` io "Could not write to <path>[ as <format>]: <reason>" when the write or the
    /// encoder fails or the lengths differ. Allocates nothing once the block is no larger than the
    /// blocks written before.
    void writeBlock(std::span<const float> left, std::span<const float> right);

    /// Completes and closes the file. Raises `PianoHostError` io "Could not finish <path>[ as
    /// <format>]: <reason>" when the encoder's last data or the final header cannot be written.
    /// Nothing may be written afterwards; a second call does nothing.
    void finish();

    AudioFileFormat format() const noexcept { return format_; }
    double sampleRate() const noexcept { return sampleRate_; }
    int64_t framesWritten() const noexcept { return framesWritten_; }
    const std::string& path() const noexcept { return path_; }

private:
    friend std::unique_ptr<AudioFile> makeAudioFile(const std::string& path, AudioFileFormat format, double sampleRate,
                                                    int64_t plannedFrames);
    AudioFile(void* handle, std::unique_ptr<AudioFileOutput> output, std::string path, AudioFileFormat format,
              double sampleRate);
    /// The path, with " as <format>" for every format but WAV: the subject of the error messages.
    std::string subject() const;
    /// What went wrong, from the descriptor's first failure or else from libsndfile.
    std::string failureReason() const;
    /// Closes the libsndfile handle and the descriptor; returns the first failure's reason, if any.
    std::optional<std::string> close();

    void* handle_;                             // SNDFILE*; null once closed
    std::unique_ptr<AudioFileOutput> output_;  // the descriptor of an encoded file (null for WAV)
    std::string path_;
    AudioFileFormat format_;
    double sampleRate_;
    int64_t framesWritten_ = 0;
    std::unique_ptr<int32_t[]> pcm_;   // WAV and FLAC: interleaved 24-bit values in the top bits
    std::unique_ptr<float[]> floats_;  // the others: interleaved, clipped to full scale
    size_t bufferFrames_ = 0;
};

/// The 24-bit sample of the WAV and FLAC files for `sample`, in the top 24 bits of the result (the
/// low 8 bits are 0): `sample` times 2^31, rounded to the nearest integer (ties to even), with its
/// low 8 bits dropped, so rounding toward negative infinity at 24 bits; 2^31 and beyond clip to the
/// largest value, -2^31 and below to the smallest. NaN gives 0. Pure; any thread.
int32_t pcm24Sample(float sample) noexcept;

/// The size in bytes of a finished WAV file of `frames` frames (negative counts as 0), its headers
/// included; saturates instead of overflowing. Pure; any thread.
uint64_t wavFileBytes(int64_t frames) noexcept;

/// An upper bound of the size in bytes of a finished file of `frames` stereo frames in `format`:
/// `wavFileBytes` for WAV; for the encoded formats that size plus 1 % and 64 KiB, room for the
/// frame headers of FLAC's verbatim frames (incompressible audio) and the codecs' headers, far
/// above what Vorbis, Opus and MP3 produce. Saturates. Pure; any thread.
uint64_t audioFileBoundBytes(AudioFileFormat format, int64_t frames) noexcept;

/// The bytes a new file at `path` may take: the space free to us on the file system of its
/// directory, plus what an existing regular file at `path` occupies (it is replaced). Absent when
/// the file system cannot be asked. Control thread (blocking I/O).
std::optional<uint64_t> freeBytesForAudioFile(const std::string& path);

/// Creates (or replaces) the file at `path` in `format` for `plannedFrames` frames (which decides,
/// for WAV, between plain WAV and RF64; writing more than planned is still correct). Raises
/// `PianoHostError` io "Could not create <path>[ as <format>]: <reason>" on failure, among them a
/// rate the encoder does not take. Control thread.
std::unique_ptr<AudioFile> makeAudioFile(const std::string& path, AudioFileFormat format, double sampleRate,
                                         int64_t plannedFrames = 0);

/// `makeAudioFile` for WAV.
inline std::unique_ptr<AudioFile> makeWavFile(const std::string& path, double sampleRate, int64_t plannedFrames = 0) {
    return makeAudioFile(path, AudioFileFormat::wav, sampleRate, plannedFrames);
}

/// Whether a WAV file of `frames` frames outgrows the 32-bit sizes of plain WAV. Pure; any thread.
bool needsRf64(int64_t frames) noexcept;

}  // namespace quillora
