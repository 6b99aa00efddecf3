// The audio-file writer in each format, read back through libsndfile.
#include "platform/wav/audio_file.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <vector>

#include "core/errors.hpp"
#include "offline_test_support.hpp"

// libsndfile 1.2.0 leaks its Vorbis encoder (libvorbis and libogg state) when the stream's header
// cannot be written, as on the full device below; the same happens with its own file I/O. The leak
// checker of the sanitizer build is told to pass over allocations made inside those two libraries.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libvorbis.so\nleak:libogg.so\n";
}

namespace quillora::testing {
namespace {

using Format = AudioFileFormat;

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The interleaved samples of a file as libsndfile's int reader gives them (24-bit values in the top bits).
std::vector<int> readInts(const std::string& path, SF_INFO& info) {
    info = SF_INFO{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        ADD_FAILURE() << "cannot open " << path << ": " << sf_strerror(nullptr);
        return {};
    }
    std::vector<int> samples(static_cast<size_t>(info.frames * info.channels));
    EXPECT_EQ(sf_readf_int(file, samples.data(), info.frames), info.frames);
    sf_close(file);
    return samples;
}

/// Values around every place where a float-to-24-bit conversion can go wrong, then random ones.
std::vector<float> awkwardSamples() {
    const float step = 1.0f / 8388608.0f;  // one 24-bit step
    std::vector<float> values = {0.0f,
                                 -0.0f,
                                 1.0f,
                                 -1.0f,
                                 1.5f,
                                 -1.5f,
                                 1e30f,
                                 -1e30f,
                                 std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(),
                                 std::nextafter(1.0f, 0.0f),
                                 std::nextafter(-1.0f, 0.0f),
                                 std::nextafter(1.0f, 2.0f),
                                 std::nextafter(-1.0f, -2.0f),
                                 std::numeric_limits<float>::denorm_min(),
                                 -std::numeric_limits<float>::denorm_min(),
                                 1e-10f,
                                 -1e-10f};
    for (int k : {1, 2, 3, 1000, 4194304, 8388607}) {
        for (float sign : {1.0f, -1.0f}) {
            const float at = sign * static_cast<float>(k) * step;
            for (float offset : {0.0f, 0.5f, 0.25f, 0.75f, 1.0f / 512, 255.0f / 256, 257.0f / 512}) {
                values.push_back(at + sign * offset * step);
                values.push_back(at - sign * offset * step);
            }
        }
    }
    std::mt19937 random(20261216);
    std::uniform_real_distribution<float> wide(-1.25f, 1.25f), narrow(-1e-4f, 1e-4f);
    for (int i = 0; i < 50000; ++i) values.push_back(i % 2 ? wide(random) : narrow(random));
    if (values.size() % 2) values.push_back(0.5f);
    return values;
}

// The WAV of a render is the file libsndfile's own float writer (with clipping) made before the
// conversion moved into the host, byte for byte; FLAC holds the same samples.
TEST(AudioFile, WavBytesMatchLibsndfilesFloatWriterAndFlacHoldsTheSameSamples) {
    ScratchDirectory dir;
    const std::vector<float> interleaved = awkwardSamples();
    const size_t frames = interleaved.size() / 2;
    std::vector<float> left(frames), right(frames);
    for (size_t i = 0; i < frames; ++i) {
        left[i] = interleaved[2 * i];
        right[i] = interleaved[2 * i + 1];
    }

    const std::string reference = dir.file("reference.wav");
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24 | SF_ENDIAN_LITTLE;
    SNDFILE* file = sf_open(reference.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    ASSERT_EQ(sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(frames)),
              static_cast<sf_count_t>(frames));
    sf_close(file);

    const std::string wav = dir.file("host.wav"), flac = dir.file("host.flac");
    for (const auto& [path, format] : {std::pair{wav, Format::wav}, std::pair{flac, Format::flac}}) {
        auto out = makeAudioFile(path, format, 48000, static_cast<int64_t>(frames));
        // Blocks of uneven sizes, as a render's last block is.
        for (size_t at = 0; at < frames; at += 4093) {
            const size_t count = std::min<size_t>(4093, frames - at);
            out->writeBlock(std::span(left).subspan(at, count), std::span(right).subspan(at, count));
        }
        out->finish();
        EXPECT_EQ(out->framesWritten(), static_cast<int64_t>(frames));
    }
    EXPECT_TRUE(fileBytes(wav) == fileBytes(reference)) << "the WAV differs from libsndfile's own";

    SF_INFO wavInfo{}, flacInfo{};
    const std::vector<int> wavSamples = readInts(wav, wavInfo), flacSamples = readInts(flac, flacInfo);
    EXPECT_EQ(flacInfo.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
    ASSERT_EQ(flacSamples.size(), wavSamples.size());
    size_t differing = 0;
    for (size_t i = 0; i < wavSamples.size(); ++i) differing += wavSamples[i] != flacSamples[i];
    EXPECT_EQ(differing, 0u);
}

TEST(AudioFile, Pcm24SampleRoundsAtThirtyTwoBitsAndKeepsTheTopTwentyFour) {
    const float step = 1.0f / 8388608.0f;
    EXPECT_EQ(pcm24Sample(0.5f), 0x40000000);
    EXPECT_EQ(pcm24Sample(-0.5f), -0x40000000);
    EXPECT_EQ(pcm24Sample(10.6f * step), 10 << 8) << "toward negative infinity at 24 bits";
    EXPECT_EQ(pcm24Sample(-10.4f * step), -11 * 256);
    EXPECT_EQ(pcm24Sample(1.0f), 0x7FFFFF00);
    EXPECT_EQ(pcm24Sample(-1.0f), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(pcm24Sample(std::nanf("")), 0);
}

struct EncodedCase {
    const char* name;
    Format format;
    int sfFormat;
    /// Frames the decoder may give beyond or short of those written (encoder delay and padding).
    int64_t padding;
};

class EncodedFile : public ::testing::TestWithParam<EncodedCase> {};

// One second of a 440 Hz tone, louder on the left, written in render-sized blocks.
TEST_P(EncodedFile, ReadsBackAsStereoAtTheRateWithTheWrittenLengthAndLevels) {
    const EncodedCase& c = GetParam();
    ScratchDirectory dir;
    const std::string path = dir.file("tone");
    constexpr int64_t frames = 48000;
    std::vector<float> left(frames), right(frames);
    for (int64_t i = 0; i < frames; ++i) {
        left[static_cast<size_t>(i)] = 0.5f * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 48000);
        right[static_cast<size_t>(i)] = 0.25f * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 48000);
    }
    auto file = makeAudioFile(path, c.format, 48000, frames);
    EXPECT_EQ(file->format(), c.format);
    for (int64_t at = 0; at < frames; at += 4096) {
        const auto count = static_cast<size_t>(std::min<int64_t>(4096, frames - at));
        file->writeBlock(std::span(left).subspan(static_cast<size_t>(at), count),
                         std::span(right).subspan(static_cast<size_t>(at), count));
    }
    file->finish();
    file->finish();  // a second call does nothing

    const WavContents back = readWav(path);
    EXPECT_EQ(back.format, c.sfFormat);
    EXPECT_EQ(back.channels, 2);
    EXPECT_EQ(back.sampleRate, 48000);
    EXPECT_LE(std::abs(back.frames - frames), c.padding) << back.frames;
    // The middle of the tone, away from the codecs' ramps at either end.
    float leftPeak = 0, rightPeak = 0;
    for (int64_t i = 4800; i < std::min<int64_t>(back.frames, 43200); ++i) {
        leftPeak = std::max(leftPeak, std::abs(back.sample(i, 0)));
        rightPeak = std::max(rightPeak, std::abs(back.sample(i, 1)));
    }
    EXPECT_NEAR(leftPeak, 0.5f, 0.03f);
    EXPECT_NEAR(rightPeak, 0.25f, 0.03f);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, EncodedFile,
    ::testing::Values(EncodedCase{"wav", Format::wav, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 0},
                      EncodedCase{"flac", Format::flac, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 0},
                      EncodedCase{"vorbis", Format::vorbis, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2048},
                      EncodedCase{"opus", Format::opus, SF_FORMAT_OGG | SF_FORMAT_OPUS, 960},
                      EncodedCase{"mp3", Format::mp3, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1152 + 529}),
    [](const auto& info) { return std::string(info.param.name); });

// libsndfile's Vorbis default is quality 0.4 (nominally 128 kbit/s at 48 kHz stereo); the writer asks
// for 0.6, which the stream's identification header states as 192 kbit/s.
TEST(AudioFile, VorbisIsEncodedAtQualityPointSix) {
    ScratchDirectory dir;
    const std::string path = dir.file("tone.ogg");
    {
        auto file = makeAudioFile(path, Format::vorbis, 48000);
        file->writeBlock(std::vector<float>(4800, 0.1f), std::vector<float>(4800, -0.1f));
        file->finish();
    }
    const std::string bytes = fileBytes(path);
    const size_t header = bytes.find(std::string("\x01vorbis", 7));
    ASSERT_NE(header, std::string::npos);
    ASSERT_GE(bytes.size(), header + 24);
    // After the packet type and "vorbis": version (4), channels (1), rate (4), maximum (4), nominal (4).
    int32_t nominal = 0;
    std::memcpy(&nominal, bytes.data() + header + 7 + 4 + 1 + 4 + 4, 4);
    EXPECT_EQ(nominal, 192000);
}

// An encoder that refuses its input is reported naming the path and the format: Opus refuses
// 44100 Hz when the file is made, Vorbis accepts 300 kHz and then encodes nothing.
TEST(AudioFile, EncoderFailuresNameTheFormat) {
    ScratchDirectory dir;
    const std::string opus = dir.file("rate.opus");
    try {
        makeAudioFile(opus, Format::opus, 44100);
        ADD_FAILURE() << "Opus took 44100 Hz";
    } catch (const PianoHostError& error) {
        EXPECT_EQ(error.errorDescription().rfind("Could not create " + opus + " as Ogg Opus: ", 0), 0u)
            << error.errorDescription();
    }
    const std::string vorbis = dir.file("rate.ogg");
    auto file = makeAudioFile(vorbis, Format::vorbis, 300000);
    try {
        file->writeBlock(std::vector<float>(100, 0.1f), std::vector<float>(100, 0.1f));
        ADD_FAILURE() << "Vorbis encoded at 300 kHz";
    } catch (const PianoHostError& error) {
        EXPECT_EQ(error.errorDescription().rfind("Could not write to " + vorbis + " as Ogg Vorbis: ", 0), 0u)
            << error.errorDescription();
        EXPECT_NE(error.errorDescription().find("(0 of 100 frames written)"), std::string::npos);
    }
}

// A device that takes no data (/dev/full, behind a name with the format's extension): every encoded
// format reports it, MP3 included, whose encoder inside libsndfile ignores failed writes.
TEST(AudioFile, AFullDeviceIsReportedNamingTheFormat) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    ScratchDirectory dir;
    for (const Format format : {Format::flac, Format::vorbis, Format::opus, Format::mp3}) {
        const std::string name(audioFileFormatName(format));
        const std::string path = dir.file("full" + std::to_string(static_cast<int>(format)));
        std::filesystem::create_symlink("/dev/full", path);
        std::string message;
        try {
            auto file = makeAudioFile(path, format, 48000);
            for (int i = 0; i < 24; ++i) {
                file->writeBlock(std::vector<float>(4096, 0.3f), std::vector<float>(4096, -0.3f));
            }
            file->finish();
        } catch (const PianoHostError& error) {
            message = error.errorDescription();
        }
        EXPECT_NE(message.find(path + " as " + name + ": No space left on device"), std::string::npos)
            << name << ": " << (message.empty() ? "no failure reported" : message);
    }
}

TEST(AudioFile, WritingAfterFinishIsRefused) {
    ScratchDirectory dir;
    auto file = makeAudioFile(dir.file("a.flac"), Format::flac, 48000);
    file->finish();
    EXPECT_THROW(file->writeBlock(std::vector<float>{0.1f}, std::vector<float>{0.1f}), PianoHostError);
}

// Full-scale white noise does not compress: FLAC falls back to verbatim frames, a little larger than
// the PCM they hold. The bound used by the free-space check holds anyway, for every format.
TEST(AudioFile, BoundHoldsForIncompressibleNoise) {
    ScratchDirectory dir;
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    constexpr size_t frames = 4 * 48000;
    std::vector<float> left(frames), right(frames);
    for (size_t i = 0; i < frames; ++i) {
        left[i] = noise(random);
        right[i] = noise(random);
    }
    for (const Format format : {Format::wav, Format::flac, Format::vorbis, Format::opus, Format::mp3}) {
        const std::string path = dir.file("noise" + std::to_string(static_cast<int>(format)));
        auto file = makeAudioFile(path, format, 48000, static_cast<int64_t>(frames));
        file->writeBlock(left, right);
        file->finish();
        const auto size = std::filesystem::file_size(path);
        EXPECT_LE(size, audioFileBoundBytes(format, static_cast<int64_t>(frames))) << audioFileFormatName(format);
        if (format == Format::flac) {
            EXPECT_GT(size, frames * 6) << "noise was expected not to compress";
        }
    }
    EXPECT_EQ(audioFileBoundBytes(Format::wav, 1000), wavFileBytes(1000));
    EXPECT_EQ(audioFileBoundBytes(Format::opus, std::numeric_limits<int64_t>::max()),
              std::numeric_limits<uint64_t>::max());
}

}  // namespace
}  // namespace quillora::testing
