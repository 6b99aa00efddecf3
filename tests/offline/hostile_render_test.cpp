// The render loop against input that breaks naive loops: dense MIDI, bad options, non-finite audio,
// files too large for the disk or for 32-bit WAV sizes.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "core/errors.hpp"
#include "core/sample_readiness.hpp"
#include "offline_test_support.hpp"
#include "platform/wav/audio_file.hpp"

namespace quillora::testing {
namespace {

// Frame numbers in these tests are turned into seconds with this rate and then used again as
// indexes into the written file, so the renders must run at the same rate for the exact-frame
// checks to hold.
constexpr double rate = 48000;

// The event time of a frame, in seconds. The dense test's fixed frames divide exactly in binary
// (375 / 48000 is 1/128, 3000 / 48000 is 1/16), so no rounding blurs their position.
double atFrame(int64_t frame) {
    return static_cast<double>(frame) / rate;
}

// Gives the description of the PianoHostError a render throws. A render that succeeds is recorded
// as a failure and gives an empty string, so the caller's comparison fails as well; other
// exception types pass through.
std::string renderError(const OfflineRenderOptions& options, const OfflineRenderServices& services) {
    try {
        renderOffline(options, services);
    } catch (const PianoHostError& error) {
        return error.errorDescription();
    }
    ADD_FAILURE() << "the render succeeded";
    return {};
}

struct DenseCase {
    const char* name;
    int controllers;
    // True puts the whole burst on one frame; false spreads it evenly up to the note-off.
    bool sameInstant;
};

class DenseBlock : public ::testing::TestWithParam<DenseCase> {};

// A held note, a burst of controllers, and the note-off, all inside the first 4096-frame block of
// an instrument that takes 1024 messages per render call.
TEST_P(DenseBlock, NoteOffStopsItsNoteAtItsExactFrameWhateverPrecedesIt) {
    const DenseCase c = GetParam();
    constexpr int64_t noteOnFrame = 375, burstFrame = 750, noteOffFrame = 3000;
    std::vector<TimedMidiEvent> events{noteOn(atFrame(noteOnFrame))};
    for (int i = 0; i < c.controllers; ++i) {
        // Integer division keeps the spread burst in time order and short of the note-off: with
        // 5000 controllers the last one (i = 4999) lands on 750 + 4999 * 2250 / 5000 = 2999, one
        // frame before 3000.
        const int64_t frame = c.sameInstant ? burstFrame : burstFrame + i * (noteOffFrame - burstFrame) / c.controllers;
        // Controller 64 at value 0 is the sustain pedal released, so the burst itself gives the
        // note no reason to ring past its note-off.
        events.push_back({atFrame(frame), {0xB0, 64, 0}});
    }
    events.push_back(noteOff(atFrame(noteOffFrame)));

    ScratchDirectory dir;
    ManualClock clock;
    auto log = std::make_shared<TestInstrumentLog>();
    TestInstrumentConfig config;
    config.sound = TestSound::sustained;
    // Ten controllers fit in one call; 1100 and 5000 do not, and 5000 on a single frame need at
    // least five calls without time moving on.
    config.midiCapacity = 1024;
    auto options = renderOptions(dir.file("dense.wav"));
    options.tailSeconds = 0.05;
    renderOffline(options, testServices(
                               events, [config, log] { return makeTestInstrument(config, log); }, clock));

    EXPECT_EQ(log->midi.size(), events.size()) << "every message reaches the instrument";
    const WavContents wav = readWav(options.outputPath);
    // Stops the test here if the file is too short, since the samples read below go up to the
    // note-off frame.
    ASSERT_GT(wav.frames, noteOffFrame);
    // Each edge is checked on both sides, so a note that starts or stops one frame early or late
    // fails: silent at 374, sounding at 375, still sounding at 2999, silent at 3000. The last
    // frame shows that the note does not come back.
    EXPECT_EQ(wav.sample(noteOnFrame - 1, 0), 0.0f);
    EXPECT_NEAR(wav.sample(noteOnFrame, 0), 0.5f, 1e-6);
    EXPECT_NEAR(wav.sample(noteOffFrame - 1, 0), 0.5f, 1e-6);
    EXPECT_EQ(wav.sample(noteOffFrame, 0), 0.0f);
    EXPECT_EQ(wav.sample(wav.frames - 1, 0), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Controllers, DenseBlock,
                         ::testing::Values(DenseCase{"ten", 10, true}, DenseCase{"elevenHundred", 1100, true},
                                           DenseCase{"fiveThousandAtOneInstant", 5000, true},
                                           DenseCase{"fiveThousandSpread", 5000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostileRender, OptionsThatCannotRenderFailBeforeTheInstrumentIsMade) {
    struct Case {
        const char* what;
        double gainDb;
        std::optional<double> sampleRate;
        const char* message;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The gain is judged after conversion to a linear factor: 800 dB is 10^40, finite as a double
    // but above the largest float, about 3.4 * 10^38.
    const Case cases[] = {
        {"NaN gain", std::nan(""), 48000.0, "Gain of nan dB is out of range: the linear gain must be a finite number"},
        {"infinite gain", inf, 48000.0, "Gain of inf dB is out of range: the linear gain must be a finite number"},
        {"gain past float range", 800, 48000.0,
         "Gain of 800 dB is out of range: the linear gain must be a finite number"},
        {"rate below 1 Hz", 0, 0.5, "Sample rate 0.5 Hz is out of range: the WAV writer takes 1 to 768000 Hz"},
        {"negative rate", 0, -1.0, "Sample rate -1 Hz is out of range: the WAV writer takes 1 to 768000 Hz"},
        {"NaN rate", 0, std::nan(""), "Sample rate nan Hz is out of range: the WAV writer takes 1 to 768000 Hz"},
        {"absurd rate", 0, 1e12, "Sample rate 1e+12 Hz is out of range: the WAV writer takes 1 to 768000 Hz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDirectory dir;
        ManualClock clock;
        auto options = renderOptions(dir.file("out.wav"), vsl());  // a streaming instrument would wait first
        options.gainDb = c.gainDb;
        options.sampleRate = c.sampleRate;
        bool instantiated = false;
        auto services = testServices(
            {noteOn(0)},
            [&] {
                instantiated = true;
                return makeImpulseInstrument();
            },
            clock);
        EXPECT_EQ(renderError(options, services), c.message);
        EXPECT_FALSE(instantiated);
        EXPECT_FALSE(std::filesystem::exists(options.outputPath));
    }
    // The edges themselves render.
    ScratchDirectory dir;
    ManualClock clock;
    auto options = renderOptions(dir.file("edge.wav"));
    // 760 dB is a factor of 10^38, which still fits in a float. At 1 Hz the three-second tail is
    // only three frames.
    options.gainDb = 760;
    options.sampleRate = 1;
    options.tailSeconds = 3;
    EXPECT_NO_THROW(renderOffline(options, testServices(
                                               {noteOn(0)}, [] { return makeImpulseInstrument(); }, clock)));
}

TEST(HostileRender, NegativeReadyTimeoutCountsAsNone) {
    ScratchDirectory dir;
    ManualClock clock;
    auto options = renderOptions(dir.file("out.wav"), vsl());
    // The expected message says 0 seconds, not -4: the negative value is raised to zero before it
    // is used or reported. The single note gives the single pitch/velocity pair in the count.
    options.readyTimeout = -4;
    TestInstrumentConfig config;
    config.neverLoads = {60};
    try {
        renderOffline(options, testServices(
                                   {noteOn(0, 60, 100)}, [config] { return makeTestInstrument(config); }, clock));
        ADD_FAILURE() << "a note that never loads cannot get ready";
    } catch (const ReadinessTimeoutError& timeout) {
        // One probe: no base, half a second of its own.
        EXPECT_EQ(
            timeout.message(),
            "Vienna Synchron Pianos never produced sound within 0 seconds (verified 0 of 1 pitch/velocity pairs)");
    }
}

// An instrument whose output goes NaN or infinite for a stretch: silence in the file, one line
// with the count, and a peak over what was written.
TEST(HostileRender, NonFiniteSamplesAreWrittenAsSilenceAndCounted) {
    const float inf = std::numeric_limits<float>::infinity();
    for (const float bad : {std::nanf(""), inf, -inf}) {
        SCOPED_TRACE(bad);
        ScratchDirectory dir;
        ManualClock clock;
        auto lines = std::make_shared<std::vector<std::string>>();
        TestInstrumentConfig config;
        config.sound = TestSound::sustained;
        config.noteLevel = [](uint8_t, uint8_t) { return 0.25f; };
        // The bad stretch is half-open, frames 1000 to 5999. It crosses the end of the first
        // 4096-frame block, so the count has to add up over blocks and still come out as one line.
        config.overrideLevel = bad;
        config.overrideFromFrame = 1000;
        config.overrideUntilFrame = 6000;
        auto options = renderOptions(dir.file("out.wav"));
        options.tailSeconds = 0.2;
        const auto report =
            renderOffline(options, testServices(
                                       {noteOn(0)}, [config] { return makeTestInstrument(config); }, clock, lines));
        const WavContents wav = readWav(options.outputPath);
        EXPECT_NEAR(wav.sample(999, 0), 0.25f, 1e-6);
        EXPECT_EQ(wav.sample(1000, 0), 0.0f);
        EXPECT_EQ(wav.sample(5999, 1), 0.0f);
        EXPECT_NEAR(wav.sample(6000, 1), 0.25f, 1e-6);
        // An infinite sample reaching the peak would show here or in the report; both must give
        // the level of the good samples, 0.25 or about -12 dB.
        EXPECT_NEAR(wav.peak(), 0.25f, 1e-6);
        ASSERT_TRUE(report.peakDb.has_value());
        EXPECT_NEAR(*report.peakDb, 20 * std::log10(0.25), 1e-4);
        ASSERT_EQ(lines->size(), 1u);
        // 5000 bad frames in two channels make 10000 samples; the count is of samples, not frames.
        EXPECT_EQ(lines->front(), "Wrote 10000 non-finite samples (NaN or infinity) from the instrument as silence\n");
    }
}

TEST(HostileRender, RefusesALengthThatCannotFitOnTheDiskBeforeAnyWait) {
    ScratchDirectory dir;
    ManualClock clock;
    // The keyword struct is needed because the function statvfs has the same name and hides the
    // type.
    struct statvfs fileSystem {};
    ASSERT_EQ(::statvfs(dir.file("").c_str(), &fileSystem), 0);
    const double freeBytes = static_cast<double>(fileSystem.f_bavail) * static_cast<double>(fileSystem.f_frsize);
    auto options = renderOptions(dir.file("huge.wav"), vsl());
    // Twice the free space's worth of frames, at 6 bytes a frame.
    options.tailSeconds = 2 * freeBytes / 6 / rate;
    auto log = std::make_shared<TestInstrumentLog>();
    const std::string message =
        renderError(options, testServices(
                                 {noteOn(0)}, [log] { return makeImpulseInstrument(2, log); }, clock));
    // Only the start of the message is compared, because the byte counts depend on the machine.
    EXPECT_EQ(message.rfind("Not enough free space for " + options.outputPath + ": ", 0), 0u) << message;
    EXPECT_NE(message.find(" bytes are free"), std::string::npos) << message;
    EXPECT_EQ(log->renderCalls, 0u) << "no readiness wait, no block";
    EXPECT_FALSE(std::filesystem::exists(options.outputPath));
}

// The size is 6 bytes a frame (two 24-bit channels) plus 128 for headers. A negative length counts
// as zero, and a product too large for 64 bits gives the largest value instead of wrapping to a
// small one that would pass a free-space check.
TEST(WavSize, CountsHeadersAndSaturates) {
    EXPECT_EQ(wavFileBytes(0), 128u);
    EXPECT_EQ(wavFileBytes(-5), 128u);
    EXPECT_EQ(wavFileBytes(48000), 48000u * 6 + 128);
    EXPECT_EQ(wavFileBytes(std::numeric_limits<int64_t>::max()), std::numeric_limits<uint64_t>::max());
}

// The first bytes of a file. A shorter file leaves zeros at the end, so the result has the
// requested length either way.
std::string headerOf(const std::string& path, size_t bytes) {
    std::ifstream in(path, std::ios::binary);
    std::string header(bytes, '\0');
    in.read(header.data(), static_cast<std::streamsize>(bytes));
    return header;
}

uint32_t littleEndian32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    // The cast to uint8_t keeps bytes from 0x80 up from being sign-extended into the higher bits.
    // Bytes 10 27 00 00 give 0x2710, or 10000. The caller must make sure four bytes exist from the
    // given position.
    for (size_t i = 0; i < 4; ++i) value |= uint32_t{static_cast<uint8_t>(bytes[at + i])} << (8 * i);
    return value;
}

// Ordinary files are plain RIFF/WAVE, as before. A file planned past 4 GiB is written as RF64; it is
// checked here by its planning (writing 4 GiB is no test), and one that stops early is still a
// readable RIFF file.
TEST(WavSize, PlainWavUnlessPlannedPastFourGibibytes) {
    EXPECT_FALSE(needsRf64(0));
    // The last length that fits is 715827861 frames: times 6 plus 128 is 4294967294, one below the
    // 32-bit limit. One more frame gives 4294967300.
    EXPECT_FALSE(needsRf64((0xFFFFFFFFll - 128) / 6));
    EXPECT_TRUE(needsRf64((0xFFFFFFFFll - 128) / 6 + 1));
    EXPECT_TRUE(needsRf64(int64_t{5} * 3600 * 48000));  // five hours at 48 kHz

    ScratchDirectory dir;
    const std::vector<float> left(100, 0.5f), right(100, -0.5f);
    const std::string plain = dir.file("plain.wav"), planned = dir.file("planned.wav");
    // Neither writer is kept or finished by hand: each is a temporary that goes away at the end of
    // its statement, and the file must be complete by then for the checks below.
    makeWavFile(plain, 48000, 100)->writeBlock(left, right);
    makeWavFile(planned, 48000, int64_t{5} * 3600 * 48000)->writeBlock(left, right);

    const std::string header = headerOf(plain, 16);
    EXPECT_EQ(header.substr(0, 4), "RIFF");
    EXPECT_EQ(header.substr(8, 8), "WAVEfmt ");
    // The RIFF size field leaves out its own four bytes and the four of the tag before it, hence
    // the 8.
    EXPECT_EQ(littleEndian32(header, 4) + 8, std::filesystem::file_size(plain));
    EXPECT_EQ(readWav(plain).format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);

    // The long form reserves room for its 64-bit sizes (a JUNK chunk that becomes ds64).
    const std::string longHeader = headerOf(planned, 16);
    EXPECT_EQ(longHeader.substr(0, 4), "RIFF");
    EXPECT_EQ(longHeader.substr(8, 8), "WAVEJUNK");
    const WavContents wav = readWav(planned);
    // The sizes in the header must follow the 100 frames written, not the 864 million planned.
    EXPECT_EQ(wav.frames, 100);
    EXPECT_EQ(wav.sample(99, 1), -0.5f);
}

}  // namespace
}  // namespace quillora::testing
