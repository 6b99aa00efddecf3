/*
 * Supplies the real clock and sleep, and turns seconds into a steady-clock offset.
 */
#include "offline/render_clock.hpp"

#include <thread>

namespace quillora {

RenderClock RenderClock::steady() {
    return RenderClock{
        [] { return std::chrono::steady_clock::now(); },
        [](std::chrono::steady_clock::duration duration) { std::this_thread::sleep_for(duration); },
    };
}

std::chrono::steady_clock::duration clockOffset(double seconds) noexcept {
    // Negating the comparison also catches NaN, which compares false with everything; infinity
    // goes on to the 1e9 cap below.
    if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
    constexpr double longest = 1e9;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds < longest ? seconds : longest));
}

}  // namespace quillora
