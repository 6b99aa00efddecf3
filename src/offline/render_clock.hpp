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

}  // namespace quillora
