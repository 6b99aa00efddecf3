// The one clock type the pure decision logic takes its "now" from; callers read the clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace quillora {

/// A point on the monotonic clock. Pure logic never reads the clock itself: the caller passes it in.
using TimePoint = std::chrono::steady_clock::time_point;

/// `at` in nanoseconds of the steady clock (CLOCK_MONOTONIC), the unit the render timings and the
/// frame mapping count in. Read "now" as `steadyNanoseconds(std::chrono::steady_clock::now())`.
inline int64_t steadyNanoseconds(TimePoint at) noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace quillora
