// The time source and blocking sleep that the offline render and the readiness wait run on.
#pragma once

#include <chrono>
#include <functional>

namespace quillora {

/// Current time and a blocking sleep of the calling thread. `steady()` is the real monotonic clock;
/// tests pass a manual clock so that 20-second stalls and two-minute deadlines take no real time.
struct RenderClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::steady_clock::duration)> sleep;

    static RenderClock steady();
};

/// `seconds` from now as an offset on the steady clock: 0 for NaN or a negative value, at most about
/// 31 years (beyond any wait or render budget, well inside 64-bit nanoseconds). Pure; any thread.
std::chrono::steady_clock::duration clockOffset(double seconds) noexcept;

}  // namespace quillora
