/*
 * Each line enters through `take`, which first lets `tick` close an expired window, then either
 * counts the line or returns it as text to write. A window opens at the first line after the
 * previous one closed, not on a fixed grid. `last_` outlives the window, so a run of a shown line
 * stays collapsed across it.
 */
#include "core/foreign_line_throttle.hpp"

namespace quillora {

std::string ForeignLineThrottle::repeatNote() {
    std::string note;
    if (repeats_ > 0) {
        note = "last line repeated " + std::to_string(repeats_) + (repeats_ == 1 ? " time\n" : " times\n");
        repeats_ = 0;
    }
    return note;
}

std::string ForeignLineThrottle::endWindow() {
    std::string notes = repeatNote();
    if (leftOut_ > 0) {
        notes += "left out " + std::to_string(leftOut_) + (leftOut_ == 1 ? " line" : " lines") +
                 " of plug-in output (more than " + std::to_string(limits_.lineLimit) + " lines or " +
                 std::to_string(limits_.byteLimit / 1024) + " KiB in a second)\n";
        leftOut_ = 0;
    }
    windowStart_.reset();
    linesInWindow_ = 0;
    bytesInWindow_ = 0;
    return notes;
}

std::string ForeignLineThrottle::tick(TimePoint now) {
    if (windowStart_ && now - *windowStart_ >= limits_.window) return endWindow();
    return {};
}

std::optional<ForeignLineThrottle::TimePoint> ForeignLineThrottle::nextTick() const {
    // An open window with nothing counted needs no wake-up: the next `take` closes it.
    if (!windowStart_ || (repeats_ == 0 && leftOut_ == 0)) return std::nullopt;
    return *windowStart_ + limits_.window;
}

std::string ForeignLineThrottle::take(std::string_view line, TimePoint now) {
    std::string out = tick(now);
    if (!windowStart_) windowStart_ = now;
    if (!last_.empty() && line == last_) {
        // Repeats of a line that was left out count as left out, since a repeat note would point
        // at a line never written.
        if (lastShown_) {
            ++repeats_;
        } else {
            ++leftOut_;
        }
        return out;
    }
    // The note of a run that another line ends counts against the limits: a line repeated in
    // short runs cannot make a flood of notes.
    const std::string note = repeatNote();
    // Charged before the fit test: with 199 of 200 lines out, the note takes the last place and
    // the new line is left out.
    if (!note.empty()) {
        ++linesInWindow_;
        bytesInWindow_ += note.size();
        out += note;
    }
    last_.assign(line);
    // Without the zero case, a line longer than `byteLimit` could never go out.
    const bool fits = linesInWindow_ == 0 ||
                      (linesInWindow_ < limits_.lineLimit && bytesInWindow_ + line.size() <= limits_.byteLimit);
    lastShown_ = fits;
    if (!fits) {
        ++leftOut_;
        return out;
    }
    ++linesInWindow_;
    bytesInWindow_ += line.size();
    out.append(line);
    return out;
}

}  // namespace quillora
