/*
 * Turns an output path into a format by its extension, and checks a sample rate against that
 * format's limits. An unknown extension falls back to WAV, so the path step has no failure result.
 * The rate step returns either nothing or a complete message that includes the format's name.
 * Neither step calls the other: the caller carries the format between them.
 */
#include "core/audio_file_format.hpp"

#include <array>
#include <cstdio>

namespace quillora {

namespace {

// Folds only A to Z, and only in the first argument, so the second must already be lower case or
// it can never match.
bool equalsIgnoringAsciiCase(std::string_view text, std::string_view lowerCase) {
    if (text.size() != lowerCase.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != lowerCase[i]) return false;
    }
    return true;
}

// %g keeps six significant digits and drops trailing zeros: 48000 prints as "48000", but 1234567
// prints as "1.23457e+06".
std::string hertz(double rate) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", rate);
    return text;
}

constexpr std::array<double, 9> mpegRates = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};

}  // namespace

AudioFileFormat audioFileFormatForPath(std::string_view path) noexcept {
    // Cutting at the last slash first keeps a dot in a directory name from counting:
    // "takes.mp3/song" has the name "song", no dot, and gives WAV.
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return AudioFileFormat::wav;
    const std::string_view extension = name.substr(dot + 1);
    if (equalsIgnoringAsciiCase(extension, "flac")) return AudioFileFormat::flac;
    if (equalsIgnoringAsciiCase(extension, "ogg") || equalsIgnoringAsciiCase(extension, "oga")) {
        return AudioFileFormat::vorbis;
    }
    if (equalsIgnoringAsciiCase(extension, "opus")) return AudioFileFormat::opus;
    if (equalsIgnoringAsciiCase(extension, "mp3")) return AudioFileFormat::mp3;
    return AudioFileFormat::wav;
}

std::string_view audioFileFormatName(AudioFileFormat format) noexcept {
    switch (format) {
        case AudioFileFormat::wav:
            return "WAV";
        case AudioFileFormat::flac:
            return "FLAC";
        case AudioFileFormat::vorbis:
            return "Ogg Vorbis";
        case AudioFileFormat::opus:
            return "Ogg Opus";
        case AudioFileFormat::mp3:
            return "MP3";
    }
    // Reached only when the value matches no enumerator, for example after a cast from an integer.
    return "WAV";
}

std::optional<std::string> audioFileRateError(AudioFileFormat format, double sampleRate) {
    const std::string lead = "Sample rate " + hertz(sampleRate) + " Hz is not supported for " +
                             std::string(audioFileFormatName(format)) + ": ";
    // Every comparison is false for NaN, which is refused with the others.
    switch (format) {
        case AudioFileFormat::wav:
            return std::nullopt;
        case AudioFileFormat::flac:
            if (sampleRate >= 1 && sampleRate <= 655350) return std::nullopt;
            return lead + "FLAC takes 1 to 655350 Hz";
        case AudioFileFormat::vorbis:
            if (sampleRate >= 1 && sampleRate <= 200000) return std::nullopt;
            return lead + "Ogg Vorbis takes 1 to 200000 Hz";
        case AudioFileFormat::opus:
            if (sampleRate == 48000) return std::nullopt;
            return lead + "Ogg Opus takes only 48000 Hz";
        case AudioFileFormat::mp3:
            // The match is exact, with no rounding to the nearest rate: 44100 passes and 44100.5
            // is refused.
            for (const double rate : mpegRates) {
                if (sampleRate == rate) return std::nullopt;
            }
            return lead + "MP3 takes 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100 or 48000 Hz";
    }
    return std::nullopt;
}

}  // namespace quillora
