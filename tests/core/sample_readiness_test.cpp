/*
 * Feeds SampleReadiness one set of sounded notes per observe call, each call being a sweep, and
 * checks whether it goes on waiting or is ready with a list of the notes left unverified. The
 * calls build on each other, so the order of the sweeps within a test matters. The remaining tests
 * pin the exact text of the convergence log line and of the timeout error.
 */
#include "core/sample_readiness.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>
#include <vector>

namespace quillora {
namespace {

using Decision = SampleReadiness::Decision;
using Sounded = std::unordered_set<MidiProbeNote>;

// Ten notes, pitches 60 to 69, so that one silent note leaves exactly 90 percent and two leave 80.
std::vector<MidiProbeNote> tenNotes() {
    std::vector<MidiProbeNote> notes;
    for (uint8_t pitch = 60; pitch < 70; ++pitch) notes.push_back({pitch, 100});
    return notes;
}

// Drops notes from the end of the list: with tenNotes and silent = 1, pitch 69 is missing. The
// count must not exceed the list's size, or the end iterator would fall before the beginning.
Sounded allBut(const std::vector<MidiProbeNote>& notes, size_t silent) {
    return Sounded(notes.begin(), notes.end() - static_cast<std::ptrdiff_t>(silent));
}

TEST(SampleReadiness, EmptyNoteListIsReadyAtOnce) {
    SampleReadiness readiness({});
    EXPECT_EQ(readiness.observe({}), Decision::ready({}));
}

TEST(SampleReadiness, VerifiesANoteAfterTwoAudibleSweeps) {
    SampleReadiness readiness({{60, 100}, {64, 80}});
    const Sounded both{{60, 100}, {64, 80}};
    EXPECT_EQ(readiness.observe(both), Decision::keepWaiting());
    EXPECT_EQ(readiness.verifiedCount(), 0);
    EXPECT_EQ(readiness.observe(both), Decision::ready({}));
    EXPECT_EQ(readiness.verifiedCount(), 2);
}

TEST(SampleReadiness, AudibleSweepsNeedNotBeConsecutive) {
    SampleReadiness readiness({{60, 100}});
    EXPECT_EQ(readiness.observe({{60, 100}, {99, 1}}), Decision::keepWaiting());  // unknown notes are ignored
    // An empty sweep does not take back the earlier hearing; the next audible sweep is the second
    // and verifies the note.
    EXPECT_EQ(readiness.observe({}), Decision::keepWaiting());
    EXPECT_EQ(readiness.observe({{60, 100}}), Decision::ready({}));
}

TEST(SampleReadiness, SettlesAfterTwoIdleSweepsWithNinetyPercentVerified) {
    const auto notes = tenNotes();
    SampleReadiness readiness(notes);
    // Sweep 1 hears nine notes once and sweep 2 verifies them, so both count as progress. Idle
    // counting starts with sweep 3, and sweep 4 settles with 9 of 10.
    EXPECT_EQ(readiness.observe(allBut(notes, 1)), Decision::keepWaiting());
    EXPECT_EQ(readiness.observe(allBut(notes, 1)), Decision::keepWaiting());
    EXPECT_EQ(readiness.verifiedCount(), 9);
    EXPECT_EQ(readiness.observe(allBut(notes, 1)), Decision::keepWaiting());  // first sweep without progress
    EXPECT_EQ(readiness.observe(allBut(notes, 1)), Decision::ready({{69, 100}}));
}

TEST(SampleReadiness, NeverSettlesBelowNinetyPercent) {
    const auto notes = tenNotes();
    SampleReadiness readiness(notes);
    // Eight notes are verified from sweep 2 on, so sweeps 3 to 8 are all idle; 8 of 10 stays under
    // the fraction however long that lasts.
    for (int sweep = 1; sweep <= 8; ++sweep) {
        EXPECT_EQ(readiness.observe(allBut(notes, 2)), Decision::keepWaiting()) << "sweep " << sweep;
    }
    EXPECT_EQ(readiness.verifiedCount(), 8);
}

TEST(SampleReadiness, ProgressOnALateNoteResetsTheIdleCount) {
    const auto notes = tenNotes();
    SampleReadiness readiness(notes);
    readiness.observe(allBut(notes, 1));
    readiness.observe(allBut(notes, 1));
    EXPECT_EQ(readiness.observe({}), Decision::keepWaiting());           // idle 1
    // One hearing counts as progress although the note needs two to be verified, which is why 69
    // is still listed at the end.
    EXPECT_EQ(readiness.observe({{69, 100}}), Decision::keepWaiting());  // heard once: progress, idle 0
    EXPECT_EQ(readiness.observe({}), Decision::keepWaiting());           // idle 1
    EXPECT_EQ(readiness.observe({}), Decision::ready({{69, 100}}));      // idle 2
}

TEST(SampleReadiness, ClampsItsParameters) {
    SampleReadiness low({{60, 1}}, 0, -5, 1.5);
    EXPECT_EQ(low.requiredStablePasses(), 1);
    EXPECT_EQ(low.convergenceSweeps(), 1);
    EXPECT_EQ(low.minVerifiedFraction(), 1.0);
    EXPECT_EQ(low.observe({{60, 1}}), Decision::ready({}));  // one pass verifies

    EXPECT_EQ(SampleReadiness({}, 2, 2, -0.5).minVerifiedFraction(), 0.0);
    // NaN compares false with every bound, so an ordinary clamp could hand it back unchanged.
    EXPECT_EQ(SampleReadiness({}, 2, 2, std::numeric_limits<double>::quiet_NaN()).minVerifiedFraction(), 0.0);

    // With no fraction required, one idle sweep settles even with nothing verified, listing notes in order.
    SampleReadiness lax({{60, 1}, {62, 1}}, 2, 1, 0);
    EXPECT_EQ(lax.observe({}), Decision::ready({{60, 1}, {62, 1}}));
}

TEST(SampleReadinessDecision, ComparesListsInOrder) {
    EXPECT_NE(Decision::ready({{1, 2}, {3, 4}}), Decision::ready({{3, 4}, {1, 2}}));
    // Ready with nothing unverified must stay distinct from waiting, although neither lists a
    // note.
    EXPECT_NE(Decision::ready({}), Decision::keepWaiting());
}

TEST(ReadinessConvergenceLogLine, ListsTheUnverifiedPairs) {
    // The verified count is derived: the total of 10 less the one listed pair gives 9.
    EXPECT_EQ(readinessConvergenceLogLine("Vienna Synchron Pianos", 10, std::vector<MidiProbeNote>{{21, 12}}),
              "QUILLORA_READINESS_CONVERGED plugin=\"Vienna Synchron Pianos\" verified=9/10 unverifiedPairs=[21/12] "
              "quiet-by-design: inaudible in probe -> inaudible in render");
    const std::string line =
        readinessConvergenceLogLine("Vienna Synchron Pianos", 12, std::vector<MidiProbeNote>{{21, 12}, {22, 8}});
    EXPECT_NE(line.find(" verified=10/12 unverifiedPairs=[21/12,22/8] "), std::string::npos) << line;
    // The name goes into the line as it is, inner quotes included.
    EXPECT_EQ(readinessConvergenceLogLine("A \"q\"", 1, {}),
              "QUILLORA_READINESS_CONVERGED plugin=\"A \"q\"\" verified=1/1 unverifiedPairs=[] "
              "quiet-by-design: inaudible in probe -> inaudible in render");
}

TEST(ReadinessTimeoutError, MessageTruncatesTheWindowToWholeSeconds) {
    const ReadinessTimeoutError error("Vienna Synchron Pianos", 65, 3, 10);
    EXPECT_EQ(error.message(),
              "Vienna Synchron Pianos never produced sound within 65 seconds (verified 3 of 10 pitch/velocity pairs)");
    EXPECT_STREQ(error.what(), error.message().c_str());
    EXPECT_EQ(ReadinessTimeoutError("P", 65.9, 0, 1).message(),
              "P never produced sound within 65 seconds (verified 0 of 1 pitch/velocity pairs)");
    EXPECT_EQ(ReadinessTimeoutError("P", 1800, 1, 1).message(),
              "P never produced sound within 1800 seconds (verified 1 of 1 pitch/velocity pairs)");

    EXPECT_EQ(error, ReadinessTimeoutError("Vienna Synchron Pianos", 65, 3, 10));
    // Equality compares the window before truncation: 65 and 65.5 give the same message but differ
    // as errors.
    EXPECT_NE(error, ReadinessTimeoutError("Vienna Synchron Pianos", 65.5, 3, 10));
    EXPECT_NE(error, ReadinessTimeoutError("Vienna Synchron Pianos", 65, 4, 10));
}

}  // namespace
}  // namespace quillora
