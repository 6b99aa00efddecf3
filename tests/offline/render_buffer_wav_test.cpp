/*
 * Checks the sample operations on RenderBuffer (copying, peak, gain) and the WAV writer behind
 * makeWavFile. A buffer can hold more frames than are valid, so the buffer tests put telltale
 * values past frameLength and expect them to be left alone. The file tests let the writer go out
 * of scope before they read the result back, because its destruction is what finishes the file.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "core/errors.hpp"
#include "offline/render_buffer.hpp"
#include "offline_test_support.hpp"
#include "platform/wav/audio_file.hpp"

namespace quillora::testing {
namespace {

// Capacity is at least 8 frames, so short inputs leave room beyond the valid ones. The left
// channel alone sets frameLength; the right must fit the same capacity, as nothing checks it here.
RenderBuffer bufferOf(std::vector<float> left, std::vector<float> right) {
    RenderBuffer buffer(static_cast<uint32_t>(std::max<size_t>(8, left.size())));
    std::copy(left.begin(), left.end(), buffer.channel(0));
    std::copy(right.begin(), right.end(), buffer.channel(1));
    buffer.frameLength = static_cast<uint32_t>(left.size());
    return buffer;
}

TEST(RenderBuffer, CopyBlockSamplesIsChannelMajorOverValidFramesOnly) {
    RenderBuffer buffer = bufferOf({0, 1, 2, 99}, {10, 11, 12, 99});
    buffer.frameLength = 3;
    // All valid left samples come first, then the right ones. The 99s lie past frameLength and
    // must not show up.
    EXPECT_EQ(copyBlockSamples(buffer), (std::vector<float>{0, 1, 2, 10, 11, 12}));
    buffer.frameLength = 0;
    EXPECT_TRUE(copyBlockSamples(buffer).empty());
}

TEST(RenderBuffer, PeakIsLargestMagnitudeOfValidFramesAndIgnoresNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> left, right;
        float peak;
    };
    // A block of nothing but NaN peaks at 0, like an empty one, and a peak above full scale is
    // reported as it is: -2 gives 2.
    for (const Case& c : {Case{{-0.9f, 0.1f}, {0.5f, 0.0f}, 0.9f}, Case{{nan, 0.25f}, {nan, -0.5f}, 0.5f},
                          Case{{nan}, {nan}, 0.0f}, Case{{}, {}, 0.0f}, Case{{0.0f}, {-2.0f}, 2.0f}}) {
        EXPECT_EQ(bufferPeak(bufferOf(c.left, c.right)), c.peak);
    }
    // Longer blocks: NaNs and the peak in every position relative to whole groups of eight frames.
    for (size_t at = 0; at < 19; ++at) {
        // 19 frames make two groups of eight and a remainder of three. The peak visits every frame
        // on the right while a NaN runs five frames ahead on the left, wrapping round: with the
        // peak at 14 it sits at 0.
        std::vector<float> left(19, 0.25f), right(19, -0.125f);
        left[(at + 5) % 19] = nan;
        right[at] = -0.75f;
        EXPECT_EQ(bufferPeak(bufferOf(left, right)), 0.75f) << at;
    }
    // Frames past frameLength are not looked at.
    RenderBuffer buffer = bufferOf({0.1f, 0.8f}, {0.1f, 0.8f});
    buffer.frameLength = 1;
    EXPECT_EQ(bufferPeak(buffer), 0.1f);
}

TEST(RenderBuffer, GainScalesValidFramesWithoutClampingAndUnityIsBitExact) {
    RenderBuffer buffer = bufferOf({0.75f, -0.1f, 7.0f}, {0.3f, 0.2f, 7.0f});
    buffer.frameLength = 2;
    applyGain(2.0f, buffer);
    // Exact comparison is fine here: doubling a float changes only its exponent, so nothing is
    // rounded. 1.5 also shows that gain does not clamp; that is left to the file writer.
    EXPECT_EQ(buffer.channel(0)[0], 1.5f);
    EXPECT_EQ(buffer.channel(0)[1], -0.2f);
    EXPECT_EQ(buffer.channel(1)[0], 0.6f);
    EXPECT_EQ(buffer.channel(0)[2], 7.0f) << "a frame beyond frameLength was scaled";

    const float odd = std::nextafter(0.3f, 1.0f);
    RenderBuffer unity = bufferOf({odd, -0.0f}, {odd, 1e-30f});
    applyGain(1.0f, unity);
    // Compares bytes because -0.0 == 0.0 holds for floats, so an ordinary comparison would miss a
    // lost sign.
    EXPECT_EQ(std::memcmp(unity.channel(0), std::vector<float>{odd, -0.0f}.data(), 2 * sizeof(float)), 0);
    EXPECT_TRUE(std::signbit(unity.channel(0)[1]));
}

TEST(WavFile, WritesStereo24BitAtTheRateAndClipsBeyondFullScale) {
    ScratchDirectory dir;
    const std::string path = dir.file("out.wav");
    {
        auto file = makeWavFile(path, 44100);
        const std::vector<float> left{0.5f, 1.5f, -1.5f, -0.25f};
        const std::vector<float> right{-0.5f, 0.0f, 0.125f, 1.0f};
        file->writeBlock(left, right);
        // Appends the first two frames again, so frames 4 and 5 of the file repeat 0 and 1.
        file->writeBlock(std::span(left).first(2), std::span(right).first(2));
        EXPECT_EQ(file->framesWritten(), 6);
    }
    const WavContents wav = readWav(path);
    EXPECT_EQ(wav.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.sampleRate, 44100);
    ASSERT_EQ(wav.frames, 6);
    // The largest positive 24-bit value is one step below 1.0, hence the wider tolerance of two
    // steps for clipped samples.
    constexpr float step = 1.0f / 8388608.0f;  // one 24-bit step
    EXPECT_NEAR(wav.sample(0, 0), 0.5f, step);
    EXPECT_NEAR(wav.sample(0, 1), -0.5f, step);
    EXPECT_NEAR(wav.sample(1, 0), 1.0f, 2 * step) << "1.5 must clip to full scale, not wrap";
    EXPECT_NEAR(wav.sample(2, 0), -1.0f, 2 * step);
    EXPECT_NEAR(wav.sample(2, 1), 0.125f, step);
    EXPECT_NEAR(wav.sample(3, 1), 1.0f, 2 * step);
    EXPECT_NEAR(wav.sample(5, 0), 1.0f, 2 * step);

    // The RIFF header is little-endian "RIFF....WAVE".
    std::ifstream raw(path, std::ios::binary);
    // Bytes 4-7 hold the size field, which is not checked.
    char header[12];
    raw.read(header, 12);
    EXPECT_EQ(std::string(header, 4), "RIFF");
    EXPECT_EQ(std::string(header + 8, 4), "WAVE");
}

TEST(WavFile, ReplacesAnExistingFile) {
    ScratchDirectory dir;
    const std::string path = dir.file("out.wav");
    {
        std::ofstream old(path);
        old << std::string(10000, 'x');
    }
    { makeWavFile(path, 48000)->writeBlock(std::vector<float>{0.1f}, std::vector<float>{0.1f}); }
    const WavContents wav = readWav(path);
    EXPECT_EQ(wav.frames, 1);
    // One stereo frame of 24-bit audio is 6 bytes plus the header. A writer that only overwrote
    // the start of the old file would leave 10000 bytes.
    EXPECT_LT(std::filesystem::file_size(path), 100u);
}

TEST(WavFile, CreationFailureNamesThePathAndTheReason) {
    ScratchDirectory dir;
    const std::string path = dir.file("missing/dir/out.wav");
    try {
        makeWavFile(path, 48000);
        FAIL() << "expected an error";
    } catch (const PianoHostError& error) {
        EXPECT_EQ(error.kind(), PianoHostError::Kind::io);
        const std::string lead = "Could not create " + path + ": ";
        // Only the lead is fixed; the reason after it comes from outside the test, so it merely
        // has to be present.
        EXPECT_EQ(error.errorDescription().substr(0, lead.size()), lead);
        EXPECT_GT(error.errorDescription().size(), lead.size()) << "no reason given";
    }
}

TEST(WavFile, FileIsFinishedWhenTheWriterGoesAwayAfterAFailedWrite) {
    ScratchDirectory dir;
    const std::string path = dir.file("out.wav");
    {
        auto file = makeWavFile(path, 48000);
        file->writeBlock(std::vector<float>(100, 0.25f), std::vector<float>(100, 0.25f));
        // Channels of unequal length are refused as a whole: no frame of this block reaches the
        // file, and the 100 written before it survive.
        EXPECT_THROW(file->writeBlock(std::vector<float>(3), std::vector<float>(2)), PianoHostError);
    }
    EXPECT_EQ(readWav(path).frames, 100);
}

}  // namespace
}  // namespace quillora::testing
