// Cutting the serve input into command lines: line ends, the longest line taken, and what a line
// that is too long leaves behind.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillora {

/// The longest command line taken, without its terminator: 1 MiB, far beyond any real command.
inline constexpr size_t maximumCommandLineBytes = size_t{1} << 20;

/// The message of the error event for a line longer than `maximumLineBytes`. Pure; any thread.
std::string overlongCommandLineMessage(size_t maximumLineBytes = maximumCommandLineBytes);

/// Splits input into lines as it arrives, looking at each byte once. A line ends at a line feed;
/// one carriage return before it is removed too. A line longer than the limit is reported once,
/// as soon as it is known to be too long, and then skipped up to its line feed without being kept,
/// so at most the limit (plus one byte) is ever held. One reader thread.
class CommandLineSplitter {
public:
    explicit CommandLineSplitter(size_t maximumLineBytes = maximumCommandLineBytes)
        : maximumLineBytes_(maximumLineBytes) {}

    /// Takes the next bytes of the input. Calls `onLine(std::string_view)` for each line completed,
    /// in order, and `onOverlong()` once for each line over the limit (in its place in the order).
    template <typename OnLine, typename OnOverlong>
    void feed(std::string_view bytes, OnLine&& onLine, OnOverlong&& onOverlong) {
        while (!bytes.empty()) {
            const size_t newline = bytes.find('\n');
            const bool ends = newline != std::string_view::npos;
            const std::string_view segment = bytes.substr(0, ends ? newline : bytes.size());
            bytes.remove_prefix(ends ? newline + 1 : bytes.size());
            if (skipping_) {
                skipping_ = !ends;
                continue;
            }
            // Room for the longest line plus the carriage return that may end it.
            if (pending_.size() + segment.size() > maximumLineBytes_ + 1) {
                pending_.clear();
                skipping_ = !ends;
                onOverlong();
                continue;
            }
            if (!ends) {
                pending_.append(segment);
                continue;
            }
            if (pending_.empty()) {
                complete(segment, onLine, onOverlong);
            } else {
                pending_.append(segment);
                complete(pending_, onLine, onOverlong);
                pending_.clear();
            }
        }
    }

    /// The end of the input: a last line without a line feed still counts.
    template <typename OnLine, typename OnOverlong>
    void finish(OnLine&& onLine, OnOverlong&& onOverlong) {
        if (!skipping_ && !pending_.empty()) complete(pending_, onLine, onOverlong);
        pending_.clear();
        skipping_ = false;
    }

    /// Bytes held for the line not yet complete.
    size_t pendingBytes() const noexcept { return pending_.size(); }

private:
    template <typename OnLine, typename OnOverlong>
    void complete(std::string_view line, OnLine& onLine, OnOverlong& onOverlong) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > maximumLineBytes_) {
            onOverlong();
        } else {
            onLine(line);
        }
    }

    const size_t maximumLineBytes_;
    std::string pending_;
    bool skipping_ = false;
};

}  // namespace quillora
