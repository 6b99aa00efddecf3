// The output's frame clock: a smoothed mapping of the steady clock onto the frames a playback stream
// has been given, kept by the render thread and read by any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quillora {

/// A straight line through (time, frame position): the frames given to the stream by a moment on the
/// steady clock. Plain value; any thread.
struct FrameMapping {
    int64_t anchorNanoseconds = 0;
    int64_t anchorFrame = 0;
    /// Nanoseconds per frame; 0 while there is no mapping yet.
    double nanosecondsPerFrame = 0;

    bool valid() const noexcept { return nanosecondsPerFrame > 0; }
    /// The frame position at `nanoseconds` (steady clock), rounded to the nearest frame. Pure.
    int64_t frameAt(int64_t nanoseconds) const noexcept;
    /// The moment the position reaches `frame`. Pure.
    int64_t nanosecondsAt(int64_t frame) const noexcept;
};

/// A delay-locked loop over the stream's requests. Each request is observed as (the time it came, the
/// frame it is tied to): the frames given to the stream once it has been answered, or on a graph-driven
/// stream the start of the cycle's block, which unlike its end does not move with the block size. The
/// loop fits a line through them that follows the output's own rate (a few hundred ppm off the steady
/// clock, say) while the jitter of the single requests stays out of it.
///
/// A second-order loop with the update interval taken from each observation, so that requests of
/// varying size (as a timer-scheduled server makes them) weigh by the time they cover. The first
/// `settlingSeconds` use a wide bandwidth, then a narrow one. An error is clipped before it moves the
/// line, so that one late request barely moves it. The line restarts at the observation when requests
/// stop for `restartGapNanoseconds` (a stall, a new stream) or stay off the line by more than
/// `restartErrorNanoseconds` for `restartObservations` requests in a row (the output's position jumped,
/// as after an underrun). A lasting step smaller than that but beyond the clip, which the clipped loop
/// would take seconds to follow and then overshoot, moves the line at once (counted as a restart):
/// over each window of `stepWindowNanoseconds` (and at least `restartObservations` requests) the
/// requests are compared with the line as it was at the window's start, and when their median error
/// is beyond the clip and half their interquartile range (the scatter the loop wanders within), the
/// line moves by it, at the slope it had then.
///
/// Pure: the time is an argument. Threads: one thread at a time (the render thread).
class OutputFrameClock {
public:
    static constexpr double settlingBandwidthHz = 1.0;
    static constexpr double bandwidthHz = 0.1;
    static constexpr double settlingSeconds = 3.0;
    static constexpr int64_t clipErrorNanoseconds = 2'000'000;
    static constexpr int64_t restartErrorNanoseconds = 15'000'000;
    static constexpr int restartObservations = 8;
    static constexpr int64_t restartGapNanoseconds = 250'000'000;
    static constexpr int64_t stepWindowNanoseconds = 250'000'000;
    /// Requests a window holds at most; a window that fills up ends early.
    static constexpr size_t stepWindowCapacity = 256;

    /// `nominalRate` (frames per second) starts the line's slope; 0 or less: no mapping until restarted.
    explicit OutputFrameClock(double nominalRate = 0) noexcept { restart(nominalRate); }

    /// Forgets every observation: the next one starts a new line at `nominalRate`.
    void restart(double nominalRate) noexcept;

    /// The stream asked for audio at `requestNanoseconds`, tied to `frame` (the frames given to the
    /// stream once answered, or the block's start on a graph-driven stream). Blocks of one request (the
    /// same time) are one observation (the latest frame), taken in when the next request comes. With
    /// `startsLine`, this request starts a new line (the output's position started a new timeline; the
    /// slope learnt so far stays). True when the mapping changed.
    bool observe(int64_t requestNanoseconds, int64_t frame, bool startsLine = false) noexcept;

    /// The line; invalid until the first request has been taken in.
    const FrameMapping& mapping() const noexcept { return mapping_; }
    /// Times the line started afresh since construction (the first start included).
    uint64_t restarts() const noexcept { return restarts_; }

private:
    void take(int64_t nanoseconds, int64_t frame) noexcept;
    void startLine(int64_t nanoseconds, int64_t frame) noexcept;
    /// Adds a request's error against the window's line; true when the window found a lasting step and
    /// moved the line.
    bool windowStep(int64_t nanoseconds, int64_t frame) noexcept;
    void startWindow() noexcept;

    double nominalNanosecondsPerFrame_ = 0;
    FrameMapping mapping_;
    bool started_ = false;
    bool pending_ = false;
    bool pendingStartsLine_ = false;
    int64_t pendingNanoseconds_ = 0;
    int64_t pendingFrame_ = 0;
    // The step window: the line at its start, and the errors of the requests since against it.
    FrameMapping windowLine_;
    double windowErrors_[stepWindowCapacity] = {};
    size_t windowCount_ = 0;
    int64_t lineStartNanoseconds_ = 0;
    int outliers_ = 0;
    uint64_t restarts_ = 0;
};

/// The mapping published by one writer for readers on other threads, without a lock (a sequence lock:
/// a reader retries while a write is under way).
///
/// Threads: `publish` from one thread (the render thread); `read` from any thread.
class PublishedFrameMapping {
public:
    void publish(const FrameMapping& mapping) noexcept;
    FrameMapping read() const noexcept;

private:
    std::atomic<uint64_t> sequence_{0};
    std::atomic<int64_t> anchorNanoseconds_{0};
    std::atomic<int64_t> anchorFrame_{0};
    std::atomic<double> nanosecondsPerFrame_{0};
};

}  // namespace quillora
