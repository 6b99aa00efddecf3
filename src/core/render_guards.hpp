// The offline render loop's guards against a stalled instrument and against one that stays silent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.hpp"

namespace quillora {

/// A block is audible when its peak is strictly above this linear level (-60 dBFS).
inline constexpr float renderAudibleFloor = 0.001f;
/// Consecutive note-ons without audible output that the silence guard tolerates.
inline constexpr int64_t renderDeadNoteBudget = 48;

/// A guard's decision: go on, or abort with a reason. `Guard` keeps the two guards' verdicts
/// distinct types.
template <typename Guard>
struct GuardVerdict {
    enum class Kind { keepGoing, abort };
    Kind kind = Kind::keepGoing;
    /// Why to abort; empty for `keepGoing`.
    std::string reason;

    static GuardVerdict keepGoing() { return {}; }
    static GuardVerdict abort(std::string reason) { return {Kind::abort, std::move(reason)}; }
    bool isAbort() const noexcept { return kind == Kind::abort; }
    /// Two `keepGoing`s are equal whatever their text; two `abort`s when their reasons are.
    bool operator==(const GuardVerdict& other) const noexcept {
        return kind == other.kind && (kind == Kind::keepGoing || reason == other.reason);
    }
};

/// Decides when render attempts that deliver no frames have gone on too long.
/// A plain value for the render loop's thread; the loop passes the time in.
class RenderProgressGuard {
public:
    using Verdict = GuardVerdict<RenderProgressGuard>;

    /// A limit below 0.001 s (or NaN) becomes 0.001 s.
    RenderProgressGuard(double maxStallSeconds, TimePoint deadline) noexcept;

    /// The latest attempt delivered audio: the next stall starts a new run.
    void recordProgress() noexcept { stallStart_.reset(); }
    /// The latest attempt delivered nothing. Aborts with "no render progress for N s" once the run of
    /// stalls, timed from its first stall, lasts `maxStallSeconds`; otherwise with "wall-clock limit
    /// reached while stalled" when `now` is at or past the deadline.
    Verdict recordStall(TimePoint now);
    /// True from the deadline on.
    bool deadlineBreached(TimePoint now) const noexcept { return now >= deadline_; }

    double maxStallSeconds() const noexcept { return maxStallSeconds_; }
    TimePoint deadline() const noexcept { return deadline_; }

private:
    double maxStallSeconds_;
    TimePoint deadline_;
    std::optional<TimePoint> stallStart_;
};

/// Decides when note-ons keep producing no audible output. Note-ons are judged one block late: a block's
/// note-ons count against the budget only if the following block is silent too. A plain value for the
/// render loop's thread.
class RenderSilenceGuard {
public:
    using Verdict = GuardVerdict<RenderSilenceGuard>;

    /// A budget below 1 becomes 1.
    RenderSilenceGuard(float audibleFloor, int64_t noteBudget) noexcept;

    /// Once per rendered block: the note-ons delivered for it (negative counts as 0) and its peak
    /// absolute sample. Aborts with "N consecutive note-ons produced no audible output (M notes
    /// delivered)" once the unanswered note-ons reach the budget.
    Verdict observe(int64_t noteOns, float blockPeak);
    /// Every note-on observed so far.
    int64_t notesDelivered() const noexcept { return deliveredNotes_; }

    float audibleFloor() const noexcept { return audibleFloor_; }
    int64_t noteBudget() const noexcept { return noteBudget_; }

private:
    float audibleFloor_;
    int64_t noteBudget_;
    int64_t notesSinceAudible_ = 0;
    int64_t pendingNoteOns_ = 0;
    int64_t deliveredNotes_ = 0;
};

}  // namespace quillora
