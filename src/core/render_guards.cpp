/*
 * Holds the decisions of two independent guards, one measuring stalls in time and the other
 * counting unanswered note-ons. Each keeps its own running state between calls, and success clears
 * it: delivered audio ends a stall, an audible block clears the note counts. The guards only
 * return verdicts; stopping is up to the caller.
 */
#include "core/render_guards.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/number_text.hpp"

namespace quillora {

namespace {

constexpr double minimumStallSeconds = 0.001;

/// Counters stay meaningful however large the counts the loop passes in.
int64_t saturatingAdd(int64_t total, int64_t count) noexcept {
    // Compares by subtraction because the sum itself could overflow; this needs a total that is
    // not negative, which both counters keep.
    if (count > std::numeric_limits<int64_t>::max() - total) return std::numeric_limits<int64_t>::max();
    return total + count;
}

}  // namespace

RenderProgressGuard::RenderProgressGuard(double maxStallSeconds, TimePoint deadline) noexcept
    : maxStallSeconds_(maxStallSeconds >= minimumStallSeconds ? maxStallSeconds : minimumStallSeconds),
      deadline_(deadline) {}

RenderProgressGuard::Verdict RenderProgressGuard::recordStall(TimePoint now) {
    // Only the first stall of a run sets the start, so that call measures 0 s and cannot reach the
    // stall limit, which is at least 0.001 s.
    if (!stallStart_) stallStart_ = now;
    const double stalledFor = std::chrono::duration<double>(now - *stallStart_).count();
    if (stalledFor >= maxStallSeconds_) {
        return Verdict::abort("no render progress for " + wholeSeconds(maxStallSeconds_) + " s");
    }
    if (now >= deadline_) return Verdict::abort("wall-clock limit reached while stalled");
    return Verdict::keepGoing();
}

RenderSilenceGuard::RenderSilenceGuard(float audibleFloor, int64_t noteBudget) noexcept
    : audibleFloor_(audibleFloor), noteBudget_(noteBudget < 1 ? 1 : noteBudget) {}

RenderSilenceGuard::Verdict RenderSilenceGuard::observe(int64_t noteOns, float blockPeak) {
    const int64_t delivered = noteOns > 0 ? noteOns : 0;
    deliveredNotes_ = saturatingAdd(deliveredNotes_, delivered);
    // A NaN peak fails this comparison and counts as silence.
    if (blockPeak > audibleFloor_) {
        // Sound answers every note-on so far, this block's included.
        notesSinceAudible_ = 0;
        pendingNoteOns_ = 0;
        return Verdict::keepGoing();
    }
    // The previous block's note-ons have had a whole block to sound and did not.
    notesSinceAudible_ = saturatingAdd(notesSinceAudible_, pendingNoteOns_);
    // Replaced only after the old value was added above. With a budget of 48 and silent blocks of
    // 30, 20 and 0 note-ons, the count goes 0, 30, 50 and the third block aborts.
    pendingNoteOns_ = delivered;
    if (notesSinceAudible_ >= noteBudget_) {
        return Verdict::abort(std::to_string(notesSinceAudible_) +
                              " consecutive note-ons produced no audible output (" + std::to_string(deliveredNotes_) +
                              " notes delivered)");
    }
    return Verdict::keepGoing();
}

}  // namespace quillora
