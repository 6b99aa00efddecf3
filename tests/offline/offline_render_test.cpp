/*
 * Drives renderOffline from start to finish with fake services and compares the written WAV, the
 * returned report and the instrument's log with what the piece calls for. Options and services
 * come from the shared helpers; a test changes the fields it cares about, runs the render and
 * reads the file back with readWav. The covered path runs from reading events, creating the
 * instrument and loading its state, through the readiness wait for streaming instruments, to block
 * rendering with its stall, time and silence guards. Time is simulated by ManualClock, so long
 * waits cost no real seconds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/sample_readiness.hpp"
#include "offline_test_support.hpp"

namespace quillora::testing {
namespace {

using namespace std::chrono_literals;

// A factory and not an instrument, since renderOffline asks its services to create one. The lambda
// holds the log by shared pointer, so the test can read it after the instrument is gone.
std::function<std::unique_ptr<Instrument>()> impulses(std::shared_ptr<TestInstrumentLog> log = nullptr) {
    return [log] { return makeImpulseInstrument(2, log); };
}

std::function<std::unique_ptr<Instrument>()> sustained(std::shared_ptr<TestInstrumentLog> log = nullptr) {
    return [log] {
        TestInstrumentConfig config;
        config.sound = TestSound::sustained;
        return makeTestInstrument(config, log);
    };
}

// Runs a render that has to fail with a PianoHostError of kind io and returns its text for
// comparison. Other exception types escape to the caller. ADD_FAILURE is used because FAIL returns
// without a value and so cannot stand in a function returning a string.
std::string renderError(const OfflineRenderOptions& options, const OfflineRenderServices& services) {
    try {
        renderOffline(options, services);
    } catch (const PianoHostError& error) {
        EXPECT_EQ(error.kind(), PianoHostError::Kind::io);
        return error.errorDescription();
    }
    ADD_FAILURE() << "the render succeeded";
    return {};
}

// The frames of the file's left channel that are not silent.
std::vector<int64_t> soundingFrames(const WavContents& wav) {
    std::vector<int64_t> frames;
    for (int64_t i = 0; i < wav.frames; ++i) {
        if (wav.sample(i, 0) != 0.0f) frames.push_back(i);
    }
    return frames;
}

// The frame is where the note must start, with the fraction dropped: 1.2345 s at 44100 Hz is
// 54441.45 frames, so the note sounds at 54441.
struct AccuracyCase {
    double sampleRate;
    double seconds;
    int64_t frame;
};

class SampleAccuracy : public ::testing::TestWithParam<AccuracyCase> {};

TEST_P(SampleAccuracy, NoteStartsAtItsOwnFrameWhateverTheBlock) {
    const auto [rate, seconds, frame] = GetParam();
    ScratchDirectory dir;
    ManualClock clock;
    auto options = renderOptions(dir.file("out.wav"));
    options.sampleRate = rate;
    options.tailSeconds = 0.1;
    // A second note half a block later checks that one block can carry several offsets.
    const double second = seconds + 2048.0 / rate;
    const auto report =
        renderOffline(options, testServices({noteOn(seconds), noteOn(second, 62, 127)}, impulses(), clock));
    const WavContents wav = readWav(options.outputPath);
    EXPECT_EQ(wav.sampleRate, static_cast<int>(rate));
    // For 1.2345 s at 44100 Hz, the block that starts at frame 53248 carries both notes, at
    // offsets 1193 and 3241. Comparing the complete list also catches a lost or stray note.
    EXPECT_EQ(soundingFrames(wav), (std::vector<int64_t>{frame, static_cast<int64_t>(std::floor(second * rate))}));
    EXPECT_EQ(report.eventCount, 2);
}

INSTANTIATE_TEST_SUITE_P(
    RatesAndBlockPositions, SampleAccuracy,
    ::testing::Values(AccuracyCase{44100, 1.2345, 54441}, AccuracyCase{48000, 1.2345, 59256},
                      AccuracyCase{96000, 1.2345, 118512},
                      // Exactly on a block boundary: offset 0 of the next block, not the end of this one.
                      AccuracyCase{48000, 4096.0 * 14 / 48000, 4096 * 14},
                      AccuracyCase{44100, 4096.0 * 3 / 44100, 4096 * 3},
                      // The last frame of a block, and the first frame of the piece.
                      AccuracyCase{48000, 4095.0 / 48000, 4095}, AccuracyCase{48000, 0.0, 0}));

TEST(OfflineRender, FileHoldsThePlannedDurationAndReportDescribesIt) {
    ScratchDirectory dir;
    ManualClock clock;
    auto options = renderOptions(dir.file("out.wav"));
    options.sampleRate = 44100;
    options.tailSeconds = 0.75;
    const auto report = renderOffline(
        options, testServices({noteOn(0.0), noteOff(0.5), noteOn(0.5, 64), noteOff(1.1, 64)}, sustained(), clock));
    const WavContents wav = readWav(options.outputPath);
    EXPECT_EQ(wav.frames, static_cast<int64_t>(std::floor(1.85 * 44100)));
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    EXPECT_EQ(wav.sampleRate, 44100);
    EXPECT_EQ(report.plugin, "pianoteq");
    EXPECT_DOUBLE_EQ(report.seconds, 1.85);
    EXPECT_EQ(report.eventCount, 4);
    EXPECT_EQ(report.outputPath, options.outputPath);
    ASSERT_TRUE(report.peakDb.has_value());
    EXPECT_NEAR(*report.peakDb, 20 * std::log10(0.5), 1e-4);  // velocity 127 holds at 0.5
    // The note is held until its note-off and silent after it.
    EXPECT_NEAR(wav.sample(static_cast<int64_t>(0.4 * 44100), 1), 0.5f, 1e-6);
    EXPECT_EQ(wav.sample(static_cast<int64_t>(1.2 * 44100), 0), 0.0f);
}

TEST(OfflineRender, GainOfSixDecibelsRaisesThePeakBySixDecibels) {
    ScratchDirectory dir;
    ManualClock clock;
    std::optional<double> peaks[2];
    std::optional<double> filePeaks[2];
    const double gains[2] = {0.0, 6.0};
    for (int i = 0; i < 2; ++i) {
        auto options = renderOptions(dir.file("gain" + std::to_string(i) + ".wav"));
        options.gainDb = gains[i];
        options.tailSeconds = 0.2;
        TestInstrumentConfig config;
        config.sound = TestSound::sustained;
        // A level of 0.3 leaves headroom: 6 dB is a factor of about 1.995, so the louder render
        // peaks near 0.6, below full scale. A louder note could clip and hide part of the gain.
        config.noteLevel = [](uint8_t, uint8_t) { return 0.3f; };
        const auto report =
            renderOffline(options, testServices(
                                       {noteOn(0.01)}, [config] { return makeTestInstrument(config); }, clock));
        peaks[i] = report.peakDb;
        filePeaks[i] = 20 * std::log10(readWav(options.outputPath).peak());
    }
    ASSERT_TRUE(peaks[0] && peaks[1]);
    EXPECT_NEAR(*peaks[1] - *peaks[0], 6.0, 1e-5);
    // The file's peak is checked apart from the report's, to make sure that the gain reaches the
    // written samples as well. The file stores 24-bit steps, which the wider tolerance has to
    // cover.
    EXPECT_NEAR(*filePeaks[1] - *filePeaks[0], 6.0, 1e-3);
}

TEST(OfflineRender, StalledBlocksAreRetriedWithEventsDeliveredOnce) {
    ScratchDirectory dir;
    ManualClock clock;
    auto log = std::make_shared<TestInstrumentLog>();
    auto options = renderOptions(dir.file("out.wav"));
    // 0.01 s plus 0.05 s is 2880 frames, less than one block of 4096, so a single successful
    // render call finishes the piece.
    options.tailSeconds = 0.05;
    const auto report =
        renderOffline(options, testServices(
                                   {noteOn(0.01)}, [log] { return makeStallingInstrument(5, log); }, clock));
    EXPECT_EQ(log->renderCalls, 5u + 1);  // five stalls, then the one block of 0.06 s
    ASSERT_EQ(log->midi.size(), 1u) << "an event was delivered again on a retried attempt";
    EXPECT_EQ(log->midi[0].renderCallsBefore, 0u);
    // Each stall costs one sleep of 2 ms, 10 ms in total, and the note still sounds at 0.01 *
    // 48000 = 480, the offset it had before the stalls.
    EXPECT_EQ(clock.slept(), 5 * 2ms);
    EXPECT_EQ(soundingFrames(readWav(options.outputPath)), (std::vector<int64_t>{480}));
    EXPECT_TRUE(report.peakDb.has_value());
}

TEST(OfflineRender, GuardMessagesCarryTheRenderedFrames) {
    ScratchDirectory dir;
    {
        SCOPED_TRACE("an instrument that stalls for good gives up after 20 s of stalls");
        // This clock moves only when slept on, so the 20 s consist of the sleeps between retries.
        // A retry loop that did not sleep would never reach the limit here.
        ManualClock clock;
        auto options = renderOptions(dir.file("stall.wav"));
        options.tailSeconds = 1;
        EXPECT_EQ(renderError(options, testServices(
                                           {noteOn(0)}, [] { return makeAlwaysStallingInstrument(); }, clock)),
                  "Offline render stalled: no render progress for 20 s (0/48000 frames rendered)");
    }
    {
        SCOPED_TRACE("a render that outlives its wall-clock limit");
        ManualClock clock;
        clock.setAdvancePerRead(50s);  // every reading of the clock is 50 s later
        auto options = renderOptions(dir.file("deadline.wav"));
        options.tailSeconds = 1;
        // Counting from the first reading, later ones fall at 50, 100 and 150 s. Two blocks fit
        // before the limit of 120 s is passed, hence 2 * 4096 = 8192 frames. The result depends on
        // how often the render reads the clock: one more reading per block would change the
        // number.
        EXPECT_EQ(renderError(options, testServices({noteOn(0)}, impulses(), clock)),
                  "Offline render exceeded 120 s (8192/48000 frames rendered)");
        EXPECT_EQ(readWav(options.outputPath).frames, 8192) << "the partial file is kept and finished";
    }
    {
        SCOPED_TRACE("the wall limit prints without decimals");
        ManualClock clock;
        clock.setAdvancePerRead(100s);
        auto options = renderOptions(dir.file("deadline2.wav"));
        options.tailSeconds = 30.0001;
        EXPECT_EQ(renderError(options, testServices({noteOn(0)}, impulses(), clock)),
                  "Offline render exceeded 120 s (4096/1440004 frames rendered)");
    }
    {
        SCOPED_TRACE("note-ons that never sound");
        ManualClock clock;
        std::vector<TimedMidiEvent> events;
        // Ten note-ons in each of the first blocks; one velocity-0 note-on that must not count.
        events.push_back({0.0, {0x90, 30, 0}});
        for (int block = 0; block < 8; ++block) {
            for (int n = 0; n < 10; ++n) events.push_back(noteOn((block * 4096 + n) / 48000.0, 40 + n));
        }
        // This note-off stretches the piece to 2 s, 144000 frames with the tail, so the silence
        // guard has to stop the render long before its end.
        events.push_back(noteOff(2.0));
        auto options = renderOptions(dir.file("silent.wav"));
        options.tailSeconds = 1;
        TestInstrumentConfig silent;
        silent.sound = TestSound::silent;
        // Fifty notes are delivered after five blocks, yet the error comes after the sixth: 60
        // notes and 6 * 4096 = 24576 frames. The velocity-0 event is missing from the 60, since it
        // means note-off in MIDI.
        EXPECT_EQ(renderError(options, testServices(
                                           events, [silent] { return makeTestInstrument(silent); }, clock)),
                  "Offline render went silent: 50 consecutive note-ons produced no audible output "
                  "(60 notes delivered) (24576/144000 frames rendered)");
    }
}

// renderOffline turns a failing status into an io error with fixed text, where the engine alone
// would return the number. In these cases -1 has its own text, and the other values share one that
// does not show the number.
TEST(OfflineRender, RenderStatusErrorsAreReportedAsTheyAre) {
    ScratchDirectory dir;
    ManualClock clock;
    auto options = renderOptions(dir.file("out.wav"));
    options.tailSeconds = 1;
    EXPECT_EQ(renderError(options, testServices(
                                       {noteOn(0)}, [] { return makeFailingInstrument(-1); }, clock)),
              "The Audio Unit returned an offline-render error");
    for (int32_t status : {3, -10863, 12345}) {
        EXPECT_EQ(renderError(options, testServices(
                                           {noteOn(0)}, [status] { return makeFailingInstrument(status); }, clock)),
                  "Unknown offline-render status");
    }
}

TEST(OfflineRender, DurationRules) {
    struct Case {
        const char* what;
        std::vector<TimedMidiEvent> events;
        double tail;
        std::optional<double> maxSeconds;
        double seconds;
        size_t deliveredMessages;
    };
    const double nan = std::nan("");
    // The last event is at 1.5 s. An event that falls on the end of the render has no frame left
    // to sound in and is not delivered, which is why the cases of this piece without a tail count
    // 3 messages and not 4.
    const std::vector<TimedMidiEvent> piece{noteOn(0.0), noteOff(0.5), noteOn(1.0, 64), noteOff(1.5, 64)};
    // A maxSeconds of 0.8 keeps the events at 0 and 0.5 s, so 2 messages and 0.8 * 48000 = 38400
    // frames.
    const std::vector<Case> cases{
        {"tail after the last event", piece, 0.25, std::nullopt, 1.75, 4},
        {"a negative tail counts as 0", piece, -3, std::nullopt, 1.5, 3},
        {"a NaN tail counts as 0", piece, nan, std::nullopt, 1.5, 3},
        {"maxSeconds cuts the piece and its later events", piece, 0.25, 0.8, 0.8, 2},
        {"a NaN maxSeconds changes nothing", piece, 0.25, nan, 1.75, 4},
        {"maxSeconds 0 renders nothing", piece, 0.25, 0.0, 0.0, 0},
        {"all events at 0 without a tail", {noteOn(0.0), noteOff(0.0)}, 0.0, std::nullopt, 0.0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDirectory dir;
        ManualClock clock;
        auto log = std::make_shared<TestInstrumentLog>();
        auto options = renderOptions(dir.file("out.wav"));
        options.tailSeconds = c.tail;
        options.maxSeconds = c.maxSeconds;
        const auto report = renderOffline(options, testServices(c.events, sustained(log), clock));
        EXPECT_DOUBLE_EQ(report.seconds, c.seconds);
        EXPECT_EQ(log->midi.size(), c.deliveredMessages);
        const WavContents wav = readWav(options.outputPath);
        EXPECT_EQ(wav.frames, static_cast<int64_t>(c.seconds * 48000));
        EXPECT_EQ(wav.channels, 2);
        // The report counts the events of the whole piece, including those cut off by maxSeconds.
        EXPECT_EQ(report.eventCount, static_cast<int64_t>(c.events.size()));
        // With no frames there is no peak to report, so peakDb stays empty; an empty WAV is still
        // written.
        EXPECT_EQ(report.peakDb.has_value(), wav.frames > 0);
    }
}

TEST(OfflineRender, RefusesBeforeRendering) {
    ScratchDirectory dir;
    ManualClock clock;
    auto options = renderOptions(dir.file("out.wav"));
    EXPECT_EQ(renderError(options, testServices({}, impulses(), clock)), "No MIDI events found in piece.mid");

    // 1e300 s cannot be expressed as a 64-bit frame count. The check has to come before the output
    // is opened, as the missing file below shows.
    options.tailSeconds = 1e300;
    auto log = std::make_shared<TestInstrumentLog>();
    EXPECT_EQ(
        renderError(options, testServices({noteOn(0)}, impulses(log), clock)).rfind("Render length out of range: ", 0),
        0u);
    EXPECT_EQ(log->renderCalls, 0u);
    EXPECT_FALSE(std::filesystem::exists(options.outputPath));

    options.tailSeconds = 0;
    options.sampleRate = -1;
    // The WAV writer's range is checked ahead of the engine, whose own text would have been "Could
    // not create a -1.0 Hz stereo format".
    EXPECT_EQ(renderError(options, testServices({noteOn(0)}, impulses(), clock)),
              "Sample rate -1 Hz is out of range: the WAV writer takes 1 to 768000 Hz");
}

TEST(OfflineRender, LoadsStateIntoTheNewInstrumentBeforeTheEngineExists) {
    ScratchDirectory dir;
    ManualClock clock;
    auto log = std::make_shared<TestInstrumentLog>();
    auto options = renderOptions(dir.file("out.wav"));
    options.statePath = "/some/state.plist";
    options.tailSeconds = 0.01;
    auto services = testServices({noteOn(0)}, impulses(log), clock);
    std::optional<std::string> seenPath;
    services.loadState = [&](const std::optional<std::string>& path, Instrument& instrument) {
        seenPath = path;
        EXPECT_EQ(log->allocatedRate, 0) << "state must be applied before render resources exist";
        instrument.setFullState({{"preset", PlistValue("warm")}});
    };
    renderOffline(options, services);
    EXPECT_EQ(seenPath, "/some/state.plist");
    ASSERT_EQ(log->appliedStates.size(), 1u);
}

// A streaming instrument on the render path: whether it waits, and what the wait leaves behind.
TEST(OfflineRender, WaitsForReadinessOnlyForSampleStreamingInstruments) {
    ScratchDirectory dir;
    const std::vector<TimedMidiEvent> piece{noteOn(0.0, 60, 100), noteOff(0.2)};
    {
        SCOPED_TRACE("a non-streaming instrument is never probed");
        ManualClock clock;
        auto lines = std::make_shared<std::vector<std::string>>();
        auto log = std::make_shared<TestInstrumentLog>();
        auto options = renderOptions(dir.file("a.wav"), pianoteq());
        options.tailSeconds = 0.1;
        renderOffline(options, testServices(piece, sustained(log), clock, lines));
        EXPECT_TRUE(lines->empty());
        // A probe would show up here as a reset, or below as notes beyond the piece's two events.
        EXPECT_EQ(log->resets, 0u);
        EXPECT_EQ(log->midi.size(), 2u);
    }
    {
        SCOPED_TRACE("a streaming instrument that loads in time renders the piece only");
        ManualClock clock;
        auto lines = std::make_shared<std::vector<std::string>>();
        auto log = std::make_shared<TestInstrumentLog>();
        auto options = renderOptions(dir.file("b.wav"), vsl());
        options.tailSeconds = 0.1;
        TestInstrumentConfig config;
        config.sound = TestSound::sustained;
        config.now = clock.reader();
        // The instrument counts as loaded once the simulated clock has moved on by 1 s, so
        // readiness depends on the sleeps of the wait itself. The reader given to config.now looks
        // at the same clock without advancing it.
        config.loadedAt = clock.now() + 1s;
        const auto report =
            renderOffline(options, testServices(
                                       piece, [config, log] { return makeTestInstrument(config, log); }, clock, lines));
        ASSERT_FALSE(lines->empty());
        EXPECT_EQ(lines->back().rfind("QUILLORA_PROBE_SWEEP ", 0), 0u) << "no convergence line when all verified";
        EXPECT_EQ(report.plugin, "vsl");
        // The piece's note-on sounds from frame 0 and stops at its note-off; nothing of a probe remains.
        const WavContents wav = readWav(options.outputPath);
        // The level follows velocity / 254: 100 gives 0.394, and 127 gives the 0.5 seen in other
        // tests.
        EXPECT_NEAR(wav.sample(0, 0), 100.0f / 254, 1e-6);
        EXPECT_EQ(wav.sample(static_cast<int64_t>(0.25 * 48000), 0), 0.0f);
    }
    {
        SCOPED_TRACE("a note that never loads is accepted as quiet, with one convergence line");
        ManualClock clock;
        auto lines = std::make_shared<std::vector<std::string>>();
        std::vector<TimedMidiEvent> events;
        // Ten different pitch and velocity pairs, 60/90 to 69/90; with pitch 61 never loading,
        // nine verify and 61/90 is the one listed.
        for (uint8_t pitch = 60; pitch < 70; ++pitch) events.push_back(noteOn(0.01 * (pitch - 60), pitch, 90));
        auto options = renderOptions(dir.file("c.wav"), vsl());
        options.tailSeconds = 0.1;
        TestInstrumentConfig config;
        config.sound = TestSound::sustained;
        config.neverLoads = {61};
        renderOffline(options, testServices(
                                   events, [config] { return makeTestInstrument(config); }, clock, lines));
        ASSERT_GE(lines->size(), 2u);
        EXPECT_EQ(
            lines->back(),
            "QUILLORA_READINESS_CONVERGED plugin=\"Vienna Synchron Pianos\" verified=9/10 unverifiedPairs=[61/90] "
            "quiet-by-design: inaudible in probe -> inaudible in render\n");
        EXPECT_EQ(std::count_if(lines->begin(), lines->end(),
                                [](const std::string& l) { return l.starts_with("QUILLORA_READINESS_CONVERGED"); }),
                  1);
    }
    {
        SCOPED_TRACE("an instrument that never loads times out with the scaled window");
        ManualClock clock;
        auto options = renderOptions(dir.file("d.wav"), vsl());
        // The piece has a single pair, 60/100, and it never loads, so nothing is verified. That
        // ends in an error, whereas one silent pair among ten was accepted above.
        options.readyTimeout = 3;
        TestInstrumentConfig config;
        config.sound = TestSound::sustained;
        config.neverLoads = {60};
        try {
            renderOffline(options, testServices(
                                       piece, [config] { return makeTestInstrument(config); }, clock));
            FAIL() << "expected a readiness time-out";
        } catch (const ReadinessTimeoutError& error) {
            // The timeout of 3 s has grown to a window of 3.5 s for one pair; the message shows it
            // without the fraction.
            EXPECT_EQ(error, ReadinessTimeoutError("Vienna Synchron Pianos", 3.5, 0, 1));
            EXPECT_EQ(
                error.message(),
                "Vienna Synchron Pianos never produced sound within 3 seconds (verified 0 of 1 pitch/velocity pairs)");
        }
        EXPECT_FALSE(std::filesystem::exists(options.outputPath)) << "no file before the instrument is ready";
    }
}

}  // namespace
}  // namespace quillora::testing
