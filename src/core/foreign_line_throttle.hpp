// How much of what hosted code prints reaches standard error: repeats collapsed, the volume capped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillora {

/// Decides, line by line, what of hosted code's output is written. A run of one line repeated is
/// written once and then counted, and "last line repeated N times" follows when another line comes
/// or the second ends; at most `lineLimit` lines and `byteLimit` bytes go out in a second (counted
/// from its first line; the first line of a second always goes), the rest is counted and one line
/// says how many were left out once the second ends. A repeat note that another line brings counts
/// against the limits; the notes at the end of a second do not.
/// Time is passed in. One thread.
class ForeignLineThrottle {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Limits {
        size_t lineLimit = 200;
        size_t byteLimit = 64 * 1024;
        std::chrono::nanoseconds window = std::chrono::seconds(1);
    };

    ForeignLineThrottle() = default;
    explicit ForeignLineThrottle(Limits limits) : limits_(limits) {}

    /// Takes one line (ending with its newline) that came at `now`; returns what to write now.
    std::string take(std::string_view line, TimePoint now);
    /// What is due at `now` with no new line: the notes of a second that has ended (maybe none).
    std::string tick(TimePoint now);
    /// When `tick` will next have something to say; empty while nothing is counted.
    std::optional<TimePoint> nextTick() const;

private:
    std::string endWindow();
    std::string repeatNote();

    Limits limits_;
    std::optional<TimePoint> windowStart_;
    size_t linesInWindow_ = 0;
    size_t bytesInWindow_ = 0;
    uint64_t leftOut_ = 0;
    std::string last_;
    bool lastShown_ = false;
    uint64_t repeats_ = 0;
};

}  // namespace quillora
