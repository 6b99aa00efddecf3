#include "core/output_frame_clock.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

namespace quillora {

namespace {

constexpr double twoPi = 6.283185307179586;

int64_t roundToInt64(double value) noexcept {
    if (!(value > -9.2e18)) return INT64_MIN;
    if (!(value < 9.2e18)) return INT64_MAX;
    return static_cast<int64_t>(std::llround(value));
}

}  // namespace

int64_t FrameMapping::frameAt(int64_t nanoseconds) const noexcept {
    if (!valid()) return anchorFrame;
    const double elapsed = static_cast<double>(nanoseconds - anchorNanoseconds);
    return anchorFrame + roundToInt64(elapsed / nanosecondsPerFrame);
}

int64_t FrameMapping::nanosecondsAt(int64_t frame) const noexcept {
    if (!valid()) return anchorNanoseconds;
    const double frames = static_cast<double>(frame - anchorFrame);
    return anchorNanoseconds + roundToInt64(frames * nanosecondsPerFrame);
}

void OutputFrameClock::restart(double nominalRate) noexcept {
    nominalNanosecondsPerFrame_ = nominalRate > 0 && std::isfinite(nominalRate) ? 1e9 / nominalRate : 0;
    mapping_ = FrameMapping{};
    started_ = false;
    pending_ = false;
    pendingStartsLine_ = false;
    outliers_ = 0;
    windowCount_ = 0;
}

bool OutputFrameClock::observe(int64_t requestNanoseconds, int64_t frame, bool startsLine) noexcept {
    if (nominalNanosecondsPerFrame_ <= 0) return false;
    if (pending_ && requestNanoseconds == pendingNanoseconds_ && !startsLine) {
        // Another block of the same request: the request ends with it.
        pendingFrame_ = std::max(pendingFrame_, frame);
        return false;
    }
    bool changed = false;
    if (pending_) {
        if (pendingStartsLine_) {
            startLine(pendingNanoseconds_, pendingFrame_);
        } else {
            take(pendingNanoseconds_, pendingFrame_);
        }
        changed = true;
    }
    pending_ = true;
    pendingStartsLine_ = startsLine;
    pendingNanoseconds_ = requestNanoseconds;
    pendingFrame_ = frame;
    return changed;
}

void OutputFrameClock::startLine(int64_t nanoseconds, int64_t frame) noexcept {
    mapping_.anchorNanoseconds = nanoseconds;
    mapping_.anchorFrame = frame;
    if (!started_ || mapping_.nanosecondsPerFrame <= 0) mapping_.nanosecondsPerFrame = nominalNanosecondsPerFrame_;
    lineStartNanoseconds_ = nanoseconds;
    started_ = true;
    outliers_ = 0;
    ++restarts_;
    startWindow();
}

void OutputFrameClock::startWindow() noexcept {
    windowLine_ = mapping_;
    windowCount_ = 0;
}

bool OutputFrameClock::windowStep(int64_t nanoseconds, int64_t frame) noexcept {
    windowErrors_[windowCount_++] =
        static_cast<double>(nanoseconds) - static_cast<double>(windowLine_.nanosecondsAt(frame));
    const bool full = windowCount_ == stepWindowCapacity;
    if (!full && (windowCount_ < static_cast<size_t>(restartObservations) ||
                  nanoseconds - windowLine_.anchorNanoseconds < stepWindowNanoseconds)) {
        return false;
    }
    // The median: single late requests, even a run of them shorter than half the window, leave it be.
    // A step must stand out of the requests' own scatter as well (half their interquartile range),
    // which the loop itself wanders within.
    double* const errors = windowErrors_;
    const size_t count = windowCount_;
    const size_t middle = count / 2;
    std::nth_element(errors, errors + middle, errors + count);
    const double step = errors[middle];
    const size_t lower = count / 4;
    const size_t upper = count - 1 - count / 4;
    std::nth_element(errors, errors + lower, errors + middle);
    std::nth_element(errors + middle, errors + upper, errors + count);
    const double scatter = (errors[upper] - errors[lower]) / 2;
    if (std::fabs(step) <= static_cast<double>(clipErrorNanoseconds) + scatter) {
        startWindow();
        return false;
    }
    // A lasting step the clipped loop would follow only slowly: the window's line, moved by it.
    mapping_.anchorNanoseconds = windowLine_.nanosecondsAt(frame) + static_cast<int64_t>(std::llround(step));
    mapping_.anchorFrame = frame;
    mapping_.nanosecondsPerFrame = windowLine_.nanosecondsPerFrame;
    // The median is a close estimate: the loop goes on at the bandwidth it had.
    outliers_ = 0;
    ++restarts_;
    startWindow();
    return true;
}

void OutputFrameClock::take(int64_t nanoseconds, int64_t frame) noexcept {
    if (!started_) {
        startLine(nanoseconds, frame);
        return;
    }
    const int64_t frames = frame - mapping_.anchorFrame;
    if (frames <= 0) return;  // no new frames: nothing to learn
    const double predicted =
        static_cast<double>(mapping_.anchorNanoseconds) + static_cast<double>(frames) * mapping_.nanosecondsPerFrame;
    const double error = static_cast<double>(nanoseconds) - predicted;
    if (std::fabs(error) > static_cast<double>(restartGapNanoseconds)) {
        // Requests stopped (a stall, a stream that was stopped and started) or the position jumped
        // far: the old line says nothing about the new one. The slope learnt so far stays.
        startLine(nanoseconds, frame);
        return;
    }
    if (std::fabs(error) > static_cast<double>(restartErrorNanoseconds)) {
        if (++outliers_ >= restartObservations) {
            startLine(nanoseconds, frame);
            return;
        }
    } else {
        outliers_ = 0;
    }
    if (windowStep(nanoseconds, frame)) return;
    const double clipped =
        std::clamp(error, -static_cast<double>(clipErrorNanoseconds), static_cast<double>(clipErrorNanoseconds));
    const bool settling = nanoseconds - lineStartNanoseconds_ < static_cast<int64_t>(settlingSeconds * 1e9);
    const double bandwidth = settling ? settlingBandwidthHz : bandwidthHz;
    // The loop's natural frequency over this update's interval, kept small enough for stability.
    const double interval = static_cast<double>(frames) * mapping_.nanosecondsPerFrame * 1e-9;
    const double omega = std::min(twoPi * bandwidth * interval, 0.5);
    const double b = std::sqrt(2.0) * omega;
    const double c = omega * omega;
    mapping_.anchorNanoseconds = static_cast<int64_t>(std::llround(predicted + b * clipped));
    mapping_.anchorFrame = frame;
    const double slope = mapping_.nanosecondsPerFrame + c * clipped / static_cast<double>(frames);
    // The output's rate stays within a percent of its nominal one; anything beyond is noise.
    mapping_.nanosecondsPerFrame =
        std::clamp(slope, nominalNanosecondsPerFrame_ * 0.99, nominalNanosecondsPerFrame_ * 1.01);
}

void PublishedFrameMapping::publish(const FrameMapping& mapping) noexcept {
    const uint64_t sequence = sequence_.load(std::memory_order_relaxed);
    sequence_.store(sequence + 1, std::memory_order_relaxed);
    // Release stores: a reader that sees any new field also sees the odd sequence before it.
    anchorNanoseconds_.store(mapping.anchorNanoseconds, std::memory_order_release);
    anchorFrame_.store(mapping.anchorFrame, std::memory_order_release);
    nanosecondsPerFrame_.store(mapping.nanosecondsPerFrame, std::memory_order_release);
    sequence_.store(sequence + 2, std::memory_order_release);
}

FrameMapping PublishedFrameMapping::read() const noexcept {
    for (int attempt = 0;; ++attempt) {
        const uint64_t before = sequence_.load(std::memory_order_acquire);
        FrameMapping mapping;
        mapping.anchorNanoseconds = anchorNanoseconds_.load(std::memory_order_acquire);
        mapping.anchorFrame = anchorFrame_.load(std::memory_order_acquire);
        mapping.nanosecondsPerFrame = nanosecondsPerFrame_.load(std::memory_order_acquire);
        const uint64_t after = sequence_.load(std::memory_order_relaxed);
        if (before == after && before % 2 == 0) return mapping;
        // The writer is between its stores; it never waits for anything, so this is short.
        if (attempt > 64) std::this_thread::yield();
    }
}

}  // namespace quillora
