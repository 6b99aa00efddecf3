// Delayed MIDI held back until it comes near: a thread at normal priority that keeps the messages due
// later than the render side's horizon and passes them to the mixer's queue shortly before their frame.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/midi_schedule.hpp"

namespace quillora {

class LiveMixer;

/// How far ahead of the render position messages travel to the render side.
struct DelayedMidiHorizon {
    /// The thread wakes when the earliest held message is due within this of the render position...
    std::chrono::milliseconds wake{150};
    /// ...and then passes every message due within this.
    std::chrono::milliseconds pass{400};
};

/// Holds any number of delayed messages (up to `limit`) in a binary heap ordered by due frame and
/// arming order. The thread sleeps on a condition variable until the earliest one comes within
/// `horizon.wake` of the render position (the time it takes read from the output's frame clock) and
/// then queues every message due within `horizon.pass` on the mixer. When the mixer's queue is full it
/// waits for the render side to take some, longer while the output does not move. Never busy-waits,
/// never runs at a realtime priority. A cancellation empties the heap and frees its memory at once.
///
/// While no output runs (`whileStopped.stopped` says so) messages still reach the instrument at their
/// due time, without sound: the render position is then where the output's last line puts the moment,
/// each message is queued once it is due, and `whileStopped.deliver` (called without the feeder's lock)
/// hands what is due to the instrument.
///
/// Threads: every member from any thread.
class DelayedMidiFeeder {
public:
    static constexpr size_t defaultLimit = size_t{1} << 21;

    /// What the feeder does while no output runs; either absent: it waits for the output.
    struct WhileStopped {
        /// True while no stream calls back. Any thread; must not block.
        std::function<bool()> stopped;
        /// Hands the queued messages that are due to the instrument. The feeder's thread.
        std::function<void()> deliver;
    };

    DelayedMidiFeeder(LiveMixer& mixer, size_t limit = defaultLimit, DelayedMidiHorizon horizon = {},
                      WhileStopped whileStopped = {});
    /// Stops the thread; the messages still held are dropped.
    ~DelayedMidiFeeder();
    DelayedMidiFeeder(const DelayedMidiFeeder&) = delete;
    DelayedMidiFeeder& operator=(const DelayedMidiFeeder&) = delete;

    size_t limit() const noexcept { return limit_; }
    const DelayedMidiHorizon& horizon() const noexcept { return horizon_; }
    /// Frames of `horizon.pass` at the mixer's current rate: messages due sooner than that after the
    /// render position need not wait here.
    int64_t passFrames() const noexcept;

    /// Holds `message` until it comes near; false when `limit` messages are held already.
    bool arm(const ScheduledMidi& message);
    /// Drops every held message a cancellation has dropped (generation now `generation`) and frees
    /// their memory.
    void cancel(uint64_t generation);
    /// Messages held.
    size_t pending() const;

private:
    void run();
    /// Lock held: passes the messages due within the horizon; false when the mixer's queue was full.
    bool passNear(int64_t renderPosition, int64_t passFrames);

    LiveMixer& mixer_;
    const size_t limit_;
    const DelayedMidiHorizon horizon_;
    const WhileStopped whileStopped_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::vector<ScheduledMidi> held_;  // a heap: the earliest at the front
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace quillora
