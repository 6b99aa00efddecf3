// The one clock type the pure decision logic takes its "now" from; callers read the clock.
#pragma once

#include <chrono>

namespace quillora {

/// A point on the monotonic clock. Pure logic never reads the clock itself: the caller passes it in.
using TimePoint = std::chrono::steady_clock::time_point;

}  // namespace quillora
