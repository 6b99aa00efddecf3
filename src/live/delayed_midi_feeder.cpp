#include "live/delayed_midi_feeder.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>

#include "core/clock.hpp"
#include "live/live_mixer.hpp"

namespace quillora {

namespace {

/// The heap's order: `later(a, b)` puts a behind b (std::push_heap keeps the "largest" in front).
bool later(const ScheduledMidi& a, const ScheduledMidi& b) noexcept {
    return a.dueFrame != b.dueFrame ? a.dueFrame > b.dueFrame : a.sequence > b.sequence;
}

int64_t framesOf(std::chrono::milliseconds duration, double rate) noexcept {
    return rate > 0 ? static_cast<int64_t>(std::ceil(static_cast<double>(duration.count()) * rate / 1000.0)) : 0;
}

}  // namespace

DelayedMidiFeeder::DelayedMidiFeeder(LiveMixer& mixer, size_t limit, DelayedMidiHorizon horizon,
                                     WhileStopped whileStopped)
    : mixer_(mixer),
      limit_(limit),
      horizon_(horizon),
      whileStopped_(std::move(whileStopped)),
      thread_([this] { run(); }) {}

DelayedMidiFeeder::~DelayedMidiFeeder() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

int64_t DelayedMidiFeeder::passFrames() const noexcept {
    return framesOf(horizon_.pass, mixer_.clockRate());
}

bool DelayedMidiFeeder::arm(const ScheduledMidi& message) {
    bool earliest = false;
    {
        std::lock_guard guard(lock_);
        if (held_.size() >= limit_) return false;
        held_.push_back(message);
        std::push_heap(held_.begin(), held_.end(), later);
        earliest = held_.front().sequence == message.sequence;
    }
    // Only a new earliest message changes when the thread must wake.
    if (earliest) wake_.notify_one();
    return true;
}

void DelayedMidiFeeder::cancel(uint64_t generation) {
    std::vector<ScheduledMidi> dropped;
    {
        std::lock_guard guard(lock_);
        const auto kept = std::remove_if(
            held_.begin(), held_.end(), [&](const ScheduledMidi& message) { return isCancelled(message, generation); });
        if (kept == held_.begin()) {
            dropped.swap(held_);  // everything goes: release the storage itself
        } else if (kept != held_.end()) {
            held_.erase(kept, held_.end());
            std::make_heap(held_.begin(), held_.end(), later);
            held_.shrink_to_fit();
        }
    }
    wake_.notify_one();
    // `dropped` frees its storage here, outside the lock.
}

size_t DelayedMidiFeeder::pending() const {
    std::lock_guard guard(lock_);
    return held_.size();
}

bool DelayedMidiFeeder::passNear(int64_t renderPosition, int64_t passFrames) {
    while (!held_.empty() && held_.front().dueFrame < renderPosition + passFrames) {
        if (!mixer_.queue(held_.front())) return false;
        std::pop_heap(held_.begin(), held_.end(), later);
        held_.pop_back();
    }
    // Memory of a large batch that has gone is given back once the heap is small again.
    if (held_.capacity() > 4096 && held_.size() < held_.capacity() / 4) held_.shrink_to_fit();
    return true;
}

void DelayedMidiFeeder::run() {
    ::pthread_setname_np(::pthread_self(), "piano-host.midi");
    std::unique_lock guard(lock_);
    int64_t positionWhenFull = -1;
    while (!stopping_) {
        if (held_.empty()) {
            wake_.wait(guard);
            continue;
        }
        const double rate = mixer_.clockRate();
        // With no output running the position is the moment on the last line, and a message goes
        // once it is due (nothing renders ahead of it).
        const bool stopped = whileStopped_.stopped && whileStopped_.deliver && whileStopped_.stopped();
        const int64_t position =
            stopped ? mixer_.positionAt(steadyNanoseconds(std::chrono::steady_clock::now())) : mixer_.renderedFrames();
        const int64_t wakeFrames = stopped ? 1 : framesOf(horizon_.wake, rate);
        const int64_t earliest = held_.front().dueFrame;
        if (rate > 0 && earliest < position + wakeFrames) {
            const bool passed = passNear(position, stopped ? 1 : framesOf(horizon_.pass, rate));
            if (stopped) {
                guard.unlock();
                whileStopped_.deliver();
                guard.lock();
            }
            if (passed) {
                positionWhenFull = -1;
                continue;
            }
            // The render side is full: let it take some. While the output does not move at all
            // (stopped, or a stalled server) look again only now and then.
            const bool moving = position != positionWhenFull;
            positionWhenFull = position;
            wake_.wait_for(guard, moving ? std::chrono::milliseconds(5) : std::chrono::milliseconds(100));
            continue;
        }
        // Asleep until the render position reaches the wake horizon of the earliest message, on the
        // output's own clock where there is one; never longer than a second, so that a clock that
        // restarts (a new stream) is picked up.
        auto sleep = std::chrono::nanoseconds(std::chrono::seconds(1));
        const FrameMapping mapping = mixer_.frameMapping();
        if (mapping.valid()) {
            const int64_t untilWake =
                mapping.nanosecondsAt(earliest - wakeFrames) - steadyNanoseconds(std::chrono::steady_clock::now());
            // A moment already past on the line means the output lags it (a stalled server, a stopped
            // stream): look again in a while rather than at once.
            sleep = std::min(sleep, untilWake > 0 ? std::chrono::nanoseconds(untilWake)
                                                  : std::chrono::nanoseconds(std::chrono::milliseconds(20)));
        } else if (rate > 0) {
            const double seconds = static_cast<double>(earliest - wakeFrames - position) / rate;
            sleep = std::min(sleep, std::chrono::nanoseconds(static_cast<int64_t>(std::max(seconds, 0.0) * 1e9)));
        }
        // At least a millisecond: the position moves in blocks, not frame by frame.
        wake_.wait_for(guard, std::max(sleep, std::chrono::nanoseconds(std::chrono::milliseconds(1))));
    }
}

}  // namespace quillora
