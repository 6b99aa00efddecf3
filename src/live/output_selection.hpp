// Where the live host plays and keeping it playing there: the requested output (a name, or the
// system default followed), the name's presence among the devices (gone and back), the audio
// system's changes, and the stream's restarts, tried again while they fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/audio_output.hpp"
#include "core/live_rules.hpp"

namespace quillora {

class SerialQueue;
struct LiveHostServices;

/// What a restart does around the stream, which the host owns: MIDI and the instrument.
struct OutputRestartSteps {
    /// Cancels every pending delayed message (one cancellation per restart).
    std::function<void()> cancelScheduledMIDI;
    /// Sustain release and All Notes Off, at once; cancels nothing.
    std::function<void()> stopNotes;
    /// With no stream calling back: hands the instrument what is due; false when it could not be had.
    std::function<bool()> deliverWhileStopped;
    /// Brings the instrument's render resources to the stream's rate (stream stopped).
    std::function<void()> prepareInstrument;
};

/// The output side of `LivePianoHost`. Audio-system changes and the retries run on the host's
/// output-change queue, and only while `owner` (the host) lives.
///
/// Locks: `engineLock_` serialises stream stop, reconfiguration and restart (the restart steps take
/// the host's locks inside it); `lock_` guards the small fields and is taken last.
class OutputSelector {
public:
    /// `services` and `queue` belong to the owner and outlive this. `outputName` absent, blank or
    /// unmatched plays on the default.
    OutputSelector(const LiveHostServices& services, SerialQueue& queue, std::weak_ptr<void> owner,
                   std::optional<std::string> outputName, AudioRenderFunction render, void* renderContext,
                   OutputRestartSteps steps);
    OutputSelector(const OutputSelector&) = delete;
    OutputSelector& operator=(const OutputSelector&) = delete;

    /// At creation: selects the output, prepares the instrument and starts the stream. Raises the
    /// device layer's errors, or the stream's with "Could not start realtime audio: " leading it.
    void open();
    /// Hands the audio system's changes to the queue from here on.
    void installAudioSystemListener();

    /// As `LivePianoHost::setOutput`. Any thread.
    void setOutput(const std::optional<std::string>& name);
    std::optional<std::string> outputName() const;
    uint32_t currentOutputDeviceID() const;
    bool followsDefaultOutput() const;

    /// Shutdown begins: true the first time only. Nothing restarts afterwards.
    bool beginShutdown();
    /// Stops listening to the audio system.
    void stopListening();
    /// Stops the stream for good and hands the instrument what the stream did not take.
    void stopForShutdown();

private:
    /// Why the output is being selected: a request (construction, `setOutput`) or a change of the
    /// audio system (the named device's presence is then followed, with its standard-error lines).
    enum class OutputSelection { requested, afterChange };

    /// Resolves `name` and selects the device on the stream (stream stopped). Under `engineLock_`.
    void configureOutput(const std::optional<std::string>& name, OutputSelection selection);
    /// Stop, select the output requested now, prepare, start; `restartError` leads the error text of
    /// a failed start. With `requestSeen`, does nothing and returns false when an output request
    /// came after that count was read: the request wins over the change that led here. Cancels
    /// delayed MIDI first when asked to (once it is sure to restart: one cancellation per restart);
    /// else pending delayed messages keep their due times on the new stream.
    bool restartOutput(OutputSelection selection, const std::string& restartError,
                       std::optional<uint64_t> requestSeen = std::nullopt, bool cancelDelayedMidi = false);
    void startStream(const std::string& errorLead);
    /// After a restart that failed: tries again after a pause that doubles, once the audio server
    /// answers. outputChangeQueue.
    void scheduleRestartRetry();
    void retryRestart();
    /// "no sound until the audio server is back" once per episode without sound (a lost server, or
    /// restarts that fail), until the output plays again.
    void announceNoSound();
    void handleAudioSystemChange(AudioSystemChange change);
    void followOutputAfterChange();

    void cancelScheduledMIDI() { steps_.cancelScheduledMIDI(); }
    void stopNotes() { steps_.stopNotes(); }
    bool deliverWhileStopped() { return steps_.deliverWhileStopped(); }
    void prepareInstrument() { steps_.prepareInstrument(); }

    const LiveHostServices& services_;
    SerialQueue* const outputChangeQueue_;
    const std::weak_ptr<void> owner_;
    const AudioRenderFunction render_;
    void* const renderContext_;
    const OutputRestartSteps steps_;

    /// Never taken twice on one thread: each path that takes it (`open`, a restart, the server's loss,
    /// `stopForShutdown`) calls nothing that takes it again, and no caller of those holds it.
    std::mutex engineLock_;
    mutable std::mutex lock_;

    // Guarded by lock_.
    std::optional<std::string> outputName_;
    uint32_t currentOutputDeviceID_ = 0;
    bool listening_ = false;
    bool serverLost_ = false;
    /// When the audio server last came back (guarded by lock_): re-routes while it settles keep
    /// delayed MIDI.
    std::optional<std::chrono::steady_clock::time_point> serverReturnedAt_;
    bool streamStopped_ = true;
    /// How the requested name stands with the devices (for a named output only).
    NamedOutputPresence namedOutputPresence_ = NamedOutputPresence::present;
    /// Output requests so far (`setOutput` calls), so that a change handled meanwhile can tell.
    uint64_t outputRequests_ = 0;
    bool shutDown_ = false;
    /// The last restart failed; a retry is scheduled.
    bool restartPending_ = false;
    bool retryScheduled_ = false;
    /// "no sound until the audio server is back" was written and the output has not played since.
    bool noSoundAnnounced_ = false;
    std::chrono::milliseconds restartRetryDelay_{0};
};

}  // namespace quillora
