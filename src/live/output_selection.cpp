#include "live/output_selection.hpp"

#include "core/errors.hpp"
#include "live/live_piano_host.hpp"
#include "live/serial_queue.hpp"

namespace quillora {

namespace {

/// The line for a notes-off sequence the instrument could not be given while the output was stopped
/// (another thread held the instrument longer than `bound`): it waits for the next rendered block,
/// or, at the end, never reaches the instrument.
std::string notesOffNotHandedOverLine(std::chrono::milliseconds bound, bool atTheEnd) {
    return "the instrument was held elsewhere for more than " + std::to_string(bound.count()) +
           " ms; the notes-off sequence " +
           (atTheEnd ? std::string("did not reach it\n") : std::string("goes to it with the next rendered block\n"));
}

}  // namespace

OutputSelector::OutputSelector(const LiveHostServices& services, SerialQueue& queue, std::weak_ptr<void> owner,
                               std::optional<std::string> outputName, AudioRenderFunction render, void* renderContext,
                               OutputRestartSteps steps)
    : services_(services),
      outputChangeQueue_(&queue),
      owner_(std::move(owner)),
      render_(render),
      renderContext_(renderContext),
      steps_(std::move(steps)),
      outputName_(std::move(outputName)) {}

void OutputSelector::open() {
    std::lock_guard engine(engineLock_);
    // The output device, then render resources at its rate.
    configureOutput(outputName(), OutputSelection::requested);
    prepareInstrument();
    startStream("Could not start realtime audio: ");
}

std::optional<std::string> OutputSelector::outputName() const {
    std::lock_guard guard(lock_);
    return outputName_;
}

uint32_t OutputSelector::currentOutputDeviceID() const {
    std::lock_guard guard(lock_);
    return currentOutputDeviceID_;
}

bool OutputSelector::followsDefaultOutput() const {
    std::lock_guard guard(lock_);
    return !outputName_.has_value() && listening_;
}

void OutputSelector::configureOutput(const std::optional<std::string>& name, OutputSelection selection) {
    const uint32_t id = services_.devices->outputDeviceID(name);
    const bool named = outputRequestKind(name) == OutputRequestKind::named;
    std::optional<bool> found = true;
    if (named) {
        try {
            found = findNamedOutputDevice(services_.devices->audioOutputDevices(), name).has_value();
        } catch (...) {
            // Enumeration just worked for the resolution; a failure now says nothing about the name,
            // so its presence is not judged from it (no "gone" for a name that was never there).
            found.reset();
        }
    }
    services_.stream->selectDevice(id);
    NamedOutputNotice notice = NamedOutputNotice::none;
    {
        std::lock_guard guard(lock_);
        currentOutputDeviceID_ = id;
        if (selection == OutputSelection::requested || !named) {
            // Unknown at a request: taken as found; later changes judge it from lists that were read.
            namedOutputPresence_ = requestedOutputPresence(found.value_or(true));
        } else if (found) {
            const NamedOutputStep step = nextOutputPresence(namedOutputPresence_, *found);
            namedOutputPresence_ = step.presence;
            notice = step.notice;
        }
    }
    if (notice != NamedOutputNotice::none) services_.diagnosticLine(namedOutputNoticeLine(notice, *name));
}

void OutputSelector::startStream(const std::string& errorLead) {
    try {
        services_.stream->start(render_, renderContext_);
    } catch (const std::exception& error) {
        throw PianoHostError::io(errorLead + describeError(error));
    }
    std::lock_guard guard(lock_);
    streamStopped_ = false;
}

bool OutputSelector::restartOutput(OutputSelection selection, const std::string& restartError,
                                   std::optional<uint64_t> requestSeen, bool cancelDelayedMidi) {
    std::lock_guard engine(engineLock_);
    std::optional<std::string> name;
    {
        std::lock_guard guard(lock_);
        // A change handled after `shutdown` began (it may have waited for the engine lock meanwhile)
        // restarts nothing: the stream `shutdown` stopped stays stopped.
        if (shutDown_) return false;
        if (requestSeen && *requestSeen != outputRequests_) return false;
        name = outputName_;
    }
    if (cancelDelayedMidi) cancelScheduledMIDI();
    try {
        stopNotes();
        services_.stream->stop();
        {
            std::lock_guard guard(lock_);
            streamStopped_ = true;
        }
        // What the stream did not take before it stopped (the notes-off sequence) goes in now, or,
        // when another thread holds the instrument too long, with the restarted stream's first block.
        if (!deliverWhileStopped()) {
            services_.diagnosticLine(notesOffNotHandedOverLine(services_.pauseTimeout, false));
        }
        configureOutput(name, selection);
        try {
            prepareInstrument();
        } catch (const std::exception& error) {
            throw PianoHostError::io(restartError + describeError(error));
        }
        startStream(restartError);
    } catch (...) {
        // Every path that restarts the output tries again once the audio server answers.
        scheduleRestartRetry();
        throw;
    }
    std::lock_guard guard(lock_);
    restartPending_ = false;
    noSoundAnnounced_ = false;
    return true;
}

void OutputSelector::setOutput(const std::optional<std::string>& name) {
    std::optional<std::string> previousName;
    NamedOutputPresence previousPresence = NamedOutputPresence::present;
    uint64_t request = 0;
    {
        std::lock_guard guard(lock_);
        previousName = outputName_;
        previousPresence = namedOutputPresence_;
        outputName_ = name;
        request = ++outputRequests_;
    }
    try {
        restartOutput(OutputSelection::requested, "Could not restart audio output: ", std::nullopt, true);
    } catch (...) {
        // A request answered with a failure is dropped: the output it replaced is the one the retry
        // restarts, unless a later request took its place meanwhile.
        std::lock_guard guard(lock_);
        if (outputRequests_ == request) {
            outputName_ = previousName;
            namedOutputPresence_ = previousPresence;
        }
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// Audio-system changes, on outputChangeQueue

void OutputSelector::installAudioSystemListener() {
    // The listener runs on the audio system's thread: it only hands the change to the queue. It
    // holds the queue, not the host; the host's destructor removes the listener before the queue
    // goes, and the removal waits for a listener call in progress. The work touches this selector
    // (a part of the host) only while the host lives.
    SerialQueue* queue = outputChangeQueue_;
    std::weak_ptr<void> weak = owner_;
    const bool registered = services_.devices->setChangeListener([queue, weak, this](AudioSystemChange change) {
        queue->async([weak, this, change] {
            if (auto host = weak.lock()) handleAudioSystemChange(change);
        });
    });
    std::lock_guard guard(lock_);
    listening_ = registered;
}

void OutputSelector::handleAudioSystemChange(AudioSystemChange change) {
    {
        std::lock_guard guard(lock_);
        if (shutDown_) return;
    }
    switch (change) {
        case AudioSystemChange::serverLost: {
            announceNoSound();
            std::lock_guard engine(engineLock_);
            services_.stream->stop();
            std::lock_guard guard(lock_);
            serverLost_ = true;
            streamStopped_ = true;
            return;
        }
        case AudioSystemChange::serverBack: {
            services_.diagnosticLine("restarting the audio output on the audio server\n");
            {
                std::lock_guard guard(lock_);
                serverLost_ = false;
                serverReturnedAt_ = std::chrono::steady_clock::now();
            }
            try {
                restartOutput(OutputSelection::afterChange, "Could not restart audio output: ");
            } catch (const std::exception& error) {
                services_.diagnosticLine("audio output restart failed: " + describeError(error) + "\n");
            }
            return;
        }
        case AudioSystemChange::defaultOutput:
        case AudioSystemChange::devices:
            followOutputAfterChange();
            return;
    }
}

void OutputSelector::followOutputAfterChange() {
    uint32_t current = 0;
    std::optional<std::string> name;
    NamedOutputPresence presence = NamedOutputPresence::present;
    bool stopped = false;
    uint64_t requestSeen = 0;
    std::optional<std::chrono::nanoseconds> sinceServerReturn;
    {
        std::lock_guard guard(lock_);
        if (serverLost_) return;
        if (serverReturnedAt_) sinceServerReturn = std::chrono::steady_clock::now() - *serverReturnedAt_;
        current = currentOutputDeviceID_;
        name = outputName_;
        presence = namedOutputPresence_;
        stopped = streamStopped_;
        requestSeen = outputRequests_;
    }
    // A stream the server ended by itself (its sink went) counts as stopped too.
    stopped = stopped || !services_.stream->running();
    const OutputRequestKind kind = outputRequestKind(name);
    uint32_t resolved = current;
    bool found = true;
    try {
        if (kind == OutputRequestKind::followDefault) {
            resolved = services_.devices->defaultOutputDeviceID();
        } else if (kind == OutputRequestKind::named) {
            const auto named = findNamedOutputDevice(services_.devices->audioOutputDevices(), name);
            found = named.has_value();
            resolved = found ? *named : services_.devices->defaultOutputDeviceID();
        }
    } catch (...) {
        // The audio system cannot say: keep playing where we are. An output that no longer plays
        // has nowhere to stay, and no later notice may come: it is tried again until it plays.
        if (stopped) scheduleRestartRetry();
        return;
    }
    if (!restartsAfterAudioSystemChange(kind, presence, found, current, resolved, stopped)) {
        if (kind != OutputRequestKind::named) return;
        // Playing where it should; the name's presence may still have changed (found again on the
        // device it plays on).
        NamedOutputNotice notice = NamedOutputNotice::none;
        {
            std::lock_guard guard(lock_);
            if (requestSeen != outputRequests_) return;
            const NamedOutputStep step = nextOutputPresence(namedOutputPresence_, found);
            namedOutputPresence_ = step.presence;
            notice = step.notice;
        }
        if (notice != NamedOutputNotice::none) services_.diagnosticLine(namedOutputNoticeLine(notice, *name));
        return;
    }
    try {
        // As `setOutput` with the name already stored: notes off, restart, and delayed MIDI cancelled
        // when a playing output moves to another device (an output that had stopped, as after the
        // server's return or with its device gone, keeps it, and so does a move while the server's
        // return settles); unless an output request came meanwhile, which then decides alone.
        restartOutput(OutputSelection::afterChange, "Could not restart audio output: ", requestSeen,
                      reroutingCancelsDelayedMidi(stopped, resolved != current, sinceServerReturn));
    } catch (const std::exception& error) {
        services_.diagnosticLine("default output change failed: " + describeError(error) + "\n");
    }
}

// ---------------------------------------------------------------------------------------------
// Restarts that failed

void OutputSelector::announceNoSound() {
    {
        std::lock_guard guard(lock_);
        if (noSoundAnnounced_) return;
        noSoundAnnounced_ = true;
    }
    services_.diagnosticLine("no sound until the audio server is back; commands still apply\n");
}

void OutputSelector::scheduleRestartRetry() {
    std::chrono::milliseconds delay{0};
    bool firstFailure = false;
    {
        std::lock_guard guard(lock_);
        if (shutDown_) return;
        firstFailure = !restartPending_;
        restartPending_ = true;
        if (retryScheduled_) return;
        retryScheduled_ = true;
        restartRetryDelay_ = firstFailure ? services_.restartRetryDelay
                                          : std::min(restartRetryDelay_ * 2, services_.restartRetryMaxDelay);
        delay = restartRetryDelay_;
    }
    if (firstFailure) announceNoSound();
    std::weak_ptr<void> weak = owner_;
    outputChangeQueue_->asyncAt(SerialQueue::Clock::now() + delay, [weak, this] {
        if (auto host = weak.lock()) retryRestart();
    });
}

void OutputSelector::retryRestart() {
    {
        std::lock_guard guard(lock_);
        retryScheduled_ = false;
        // A lost server restarts the output itself when it is back.
        if (shutDown_ || !restartPending_ || serverLost_) return;
    }
    try {
        // Does the server answer at all? A stalled one times out here, off every command's way.
        services_.devices->defaultOutputDeviceID();
    } catch (...) {
        scheduleRestartRetry();
        return;
    }
    services_.diagnosticLine("restarting the audio output on the audio server\n");
    try {
        restartOutput(OutputSelection::afterChange, "Could not restart audio output: ");
    } catch (const std::exception& error) {
        services_.diagnosticLine("audio output restart failed: " + describeError(error) + "\n");
    }
}

// ---------------------------------------------------------------------------------------------
// Shutdown

bool OutputSelector::beginShutdown() {
    std::lock_guard guard(lock_);
    if (shutDown_) return false;
    shutDown_ = true;
    return true;
}

void OutputSelector::stopListening() {
    services_.devices->removeChangeListener();
    std::lock_guard guard(lock_);
    listening_ = false;
}

void OutputSelector::stopForShutdown() {
    std::lock_guard engine(engineLock_);
    services_.stream->stop();
    // The notes-off sequence may still wait for a callback that no longer comes.
    if (!deliverWhileStopped()) {
        services_.diagnosticLine(notesOffNotHandedOverLine(services_.pauseTimeout, true));
    }
    std::lock_guard guard(lock_);
    streamStopped_ = true;
}

}  // namespace quillora
