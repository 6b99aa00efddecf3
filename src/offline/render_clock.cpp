#include "offline/render_clock.hpp"

#include <thread>

namespace quillora {

RenderClock RenderClock::steady() {
    return RenderClock{
        [] { return std::chrono::steady_clock::now(); },
        [](std::chrono::steady_clock::duration duration) { std::this_thread::sleep_for(duration); },
    };
}

}  // namespace quillora
