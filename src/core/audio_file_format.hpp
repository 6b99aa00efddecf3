// The audio file formats a render writes, chosen by the output path's extension, and the rates each
// format takes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillora {

// Plain values and pure functions: any thread may use them.

/// The container and coding of a rendered file.
enum class AudioFileFormat {
    /// RIFF/WAVE, stereo, 24-bit signed little-endian integer PCM (RF64 past 4 GiB).
    wav,
    /// FLAC, 24-bit: decodes to exactly the samples the WAV would hold.
    flac,
    /// Ogg Vorbis at quality 0.6.
    vorbis,
    /// Ogg Opus; 48000 Hz only.
    opus,
    /// MPEG-1/2/2.5 layer III at the encoder's default bitrate.
    mp3,
};

/// The format for a file at `path`, by the extension of its last path component in any case:
/// ".flac", ".ogg" and ".oga", ".opus", ".mp3"; every other extension, none at all and a name that
/// only starts with a dot (".flac") give WAV.
AudioFileFormat audioFileFormatForPath(std::string_view path) noexcept;

/// The format's name in messages: "WAV", "FLAC", "Ogg Vorbis", "Ogg Opus", "MP3".
std::string_view audioFileFormatName(AudioFileFormat format) noexcept;

/// Why `format` cannot hold audio rendered at `sampleRate` Hz, naming the rate and the format;
/// absent when it can. The limits are those of the encoders: FLAC up to 655350 Hz, Ogg Vorbis up to
/// 200000 Hz, Ogg Opus 48000 Hz only, MP3 the nine MPEG rates from 8000 to 48000 Hz. WAV takes
/// every rate here (its range is `renderOptionsError`'s).
std::optional<std::string> audioFileRateError(AudioFileFormat format, double sampleRate);

}  // namespace quillora
