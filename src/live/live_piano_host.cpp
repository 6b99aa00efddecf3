#include "live/live_piano_host.hpp"

#include <poll.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <future>
#include <thread>

#include "core/errors.hpp"
#include "core/host_command.hpp"
#include "core/live_rules.hpp"
#include "core/midi_scheduling.hpp"
#include "live/main_thread_loop.hpp"
#include "platform/x11/editor_host.hpp"

namespace quillora {

namespace {

// Reverse-domain label of the output-change queue (thread names keep the last 15 bytes' worth).
constexpr const char* outputChangeQueueLabel = "org.quillora.piano-host.output-change";

// How often counters of dropped MIDI, non-finite samples and underruns are looked at.
constexpr auto counterReportInterval = std::chrono::seconds(1);

/// Delayed messages are due this much after the frame their read time maps to, so that the jitter of
/// the stream's requests never makes one late: the same for every message, like the output's latency.
constexpr double dueMarginSeconds = 0.003;

/// A duration in seconds as short text: "2", "0.5".
std::string secondsText(std::chrono::milliseconds duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(duration.count()) / 1000.0);
    return text;
}

/// The line for a notes-off sequence the instrument could not be given while the output was stopped
/// (another thread held the instrument longer than `bound`): it waits for the next rendered block,
/// or, at the end, never reaches the instrument.
std::string notesOffNotHandedOverLine(std::chrono::milliseconds bound, bool atTheEnd) {
    return "the instrument was held elsewhere for more than " + std::to_string(bound.count()) +
           " ms; the notes-off sequence " +
           (atTheEnd ? std::string("did not reach it\n") : std::string("goes to it with the next rendered block\n"));
}

int64_t steadyNanoseconds(std::chrono::steady_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

std::string threadName(const char* label) {
    // "org.quillora.piano-host.midi" -> "piano-host.midi", the part that tells the threads apart.
    std::string text = label;
    const auto at = text.find("piano-host.");
    return at == std::string::npos ? text : text.substr(at);
}

}  // namespace

LivePianoHost::LivePianoHost(const SupportedPlugin& plugin, std::optional<std::string> statePath,
                             std::optional<std::string> outputName, LiveHostServices services)
    : plugin_(plugin),
      statePath_(std::move(statePath)),
      services_(std::move(services)),
      outputName_(std::move(outputName)),
      outputChangeQueue_(std::make_unique<SerialQueue>(threadName(outputChangeQueueLabel))) {}

std::shared_ptr<LivePianoHost> LivePianoHost::create(const SupportedPlugin& plugin,
                                                     std::optional<std::string> statePath,
                                                     std::optional<std::string> outputName, double volumePercent,
                                                     LiveHostServices services) {
    // Fields, locks and queues first.
    std::shared_ptr<LivePianoHost> host(
        new LivePianoHost(plugin, std::move(statePath), std::move(outputName), std::move(services)));
    auto& s = host->services_;

    // The instrument; its MIDI entry is part of the instrument interface.
    host->unit_ = s.instantiate(plugin);
    if (!host->unit_) throw PianoHostError::io(plugin.name + " did not provide a MIDI scheduling block");

    // The saved state, before render resources exist.
    s.loadState(host->statePath_, *host->unit_);

    // The mixer stage between the instrument's outputs and the stream, and the delayed MIDI's holder.
    try {
        host->mixer_ = std::make_unique<LiveMixer>(*host->unit_, host->unit_->outputFormat().channelCount);
    } catch (const PianoHostError& error) {
        throw PianoHostError::io("Could not start realtime audio: " + error.errorDescription());
    }
    // While no output runs, delayed messages still reach the instrument at their due time. The feeder
    // goes before the instrument and the stream (the destructor resets it first).
    LivePianoHost* raw = host.get();
    DelayedMidiFeeder::WhileStopped whileStopped{[raw] { return !raw->services_.stream->running(); },
                                                 [raw] { raw->deliverWhileStopped(); }};
    host->feeder_ = std::make_unique<DelayedMidiFeeder>(*host->mixer_, s.delayedMidiLimit, DelayedMidiHorizon{},
                                                        std::move(whileStopped));

    std::lock_guard engine(host->engineLock_);
    // The output device, then render resources at its rate.
    host->configureOutput(host->outputName(), OutputSelection::requested);
    host->prepareInstrument();
    host->setVolume(volumePercent);
    host->startStream("Could not start realtime audio: ");
    // Changes of the audio system (the default output, devices, the server).
    host->installAudioSystemListener();
    host->reportCounters();
    return host;
}

LivePianoHost::~LivePianoHost() {
    if (services_.devices) services_.devices->removeChangeListener();
    // Queued work holds the host weakly; stop the queue and the feeder before the instrument goes.
    outputChangeQueue_.reset();
    feeder_.reset();
    if (services_.stream) {
        try {
            services_.stream->stop();
        } catch (...) {
        }
    }
}

double LivePianoHost::sampleRate() const noexcept {
    return services_.stream->sampleRate();
}

// ---------------------------------------------------------------------------------------------
// Volume

void LivePianoHost::setVolume(double percent) noexcept {
    const double clamped = clampedVolumePercent(percent);
    std::lock_guard guard(lock_);
    volumePercent_ = clamped;
    mixer_->setGain(volumeGain(clamped));
}

double LivePianoHost::volumePercent() const {
    std::lock_guard guard(lock_);
    return volumePercent_;
}

// ---------------------------------------------------------------------------------------------
// Output

std::optional<std::string> LivePianoHost::outputName() const {
    std::lock_guard guard(lock_);
    return outputName_;
}

uint32_t LivePianoHost::currentOutputDeviceID() const {
    std::lock_guard guard(lock_);
    return currentOutputDeviceID_;
}

bool LivePianoHost::followsDefaultOutput() const {
    std::lock_guard guard(lock_);
    return !outputName_.has_value() && listening_;
}

void LivePianoHost::configureOutput(const std::optional<std::string>& name, OutputSelection selection) {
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

void LivePianoHost::prepareInstrument() {
    const double rate = services_.stream->sampleRate();
    // The next stream's frames start a new line of the frame clock.
    mixer_->restartClock(rate);
    if (rate == instrumentRate_.load()) return;
    // Render resources at the new rate; the instrument carries its state over.
    std::lock_guard state(stateLock_);
    withInstrumentHeld([&] { unit_->allocateRenderResources(rate, maximumRenderFrames); });
    instrumentRate_.store(rate);
}

void LivePianoHost::startStream(const std::string& errorLead) {
    try {
        services_.stream->start(mixer_->renderFunction(), mixer_->renderContext());
    } catch (const std::exception& error) {
        throw PianoHostError::io(errorLead + describeError(error));
    }
    std::lock_guard guard(lock_);
    streamStopped_ = false;
}

bool LivePianoHost::restartOutput(OutputSelection selection, const std::string& restartError,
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

void LivePianoHost::setOutput(const std::optional<std::string>& name) {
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

void LivePianoHost::installAudioSystemListener() {
    // The listener runs on the audio system's thread: it only hands the change to the queue. It
    // holds the queue, not the host; the host's destructor removes the listener before the queue
    // goes, and the removal waits for a listener call in progress.
    SerialQueue* queue = outputChangeQueue_.get();
    std::weak_ptr<LivePianoHost> weak = weak_from_this();
    const bool registered = services_.devices->setChangeListener([queue, weak](AudioSystemChange change) {
        queue->async([weak, change] {
            if (auto host = weak.lock()) host->handleAudioSystemChange(change);
        });
    });
    std::lock_guard guard(lock_);
    listening_ = registered;
}

void LivePianoHost::settleOutputChanges() {
    outputChangeQueue_->sync([] {});
}

void LivePianoHost::handleAudioSystemChange(AudioSystemChange change) {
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

void LivePianoHost::followOutputAfterChange() {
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

void LivePianoHost::reportCounters() {
    // Counters the audio thread bumps, turned into at most one line per kind per interval.
    const uint64_t nonFinite = mixer_->nonFiniteSamples();
    const uint64_t dropped = unit_->droppedMidiEvents();
    const uint64_t failures = mixer_->renderFailures();
    if (nonFinite > reportedNonFinite_) {
        services_.diagnosticLine("replaced " + std::to_string(nonFinite - reportedNonFinite_) +
                                 " non-finite samples from the instrument with silence\n");
    }
    if (dropped > reportedDroppedMidi_) {
        services_.diagnosticLine("dropped " + std::to_string(dropped - reportedDroppedMidi_) +
                                 " MIDI messages: the instrument's queue was full\n");
    }
    if (failures > reportedRenderFailures_) {
        services_.diagnosticLine("the instrument did not render " + std::to_string(failures - reportedRenderFailures_) +
                                 " blocks (played as silence)\n");
    }
    reportedNonFinite_ = nonFinite;
    reportedDroppedMidi_ = dropped;
    reportedRenderFailures_ = failures;

    std::weak_ptr<LivePianoHost> weak = weak_from_this();
    outputChangeQueue_->asyncAt(SerialQueue::Clock::now() + counterReportInterval, [weak] {
        if (auto host = weak.lock()) host->reportCounters();
    });
}

// ---------------------------------------------------------------------------------------------
// Restarts that failed

void LivePianoHost::announceNoSound() {
    {
        std::lock_guard guard(lock_);
        if (noSoundAnnounced_) return;
        noSoundAnnounced_ = true;
    }
    services_.diagnosticLine("no sound until the audio server is back; commands still apply\n");
}

void LivePianoHost::scheduleRestartRetry() {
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
    std::weak_ptr<LivePianoHost> weak = weak_from_this();
    outputChangeQueue_->asyncAt(SerialQueue::Clock::now() + delay, [weak] {
        if (auto host = weak.lock()) host->retryRestart();
    });
}

void LivePianoHost::retryRestart() {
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
// MIDI

void LivePianoHost::send(std::span<const uint8_t> bytes, uint32_t delayFrames,
                         std::chrono::steady_clock::time_point readTime) {
    if (!isValidMidiByteCount(bytes.size())) throwInvalidMidiByteCount();
    if (isCancellingController(bytes)) cancelScheduledMIDI();
    if (delayFrames == 0) {
        // Sent for at once: no later cancellation drops it.
        ScheduledMidi message = arm(bytes);
        message.cancellable = false;
        handOver(message);
    } else {
        schedule(bytes, delayFrames, readTime);
    }
}

void LivePianoHost::stopNotes() {
    // Silences what sounds, and cancels nothing: whether pending delayed MIDI goes is the caller's
    // decision, taken once (an output change cancels, the server's return keeps it).
    for (const auto& bytes : {sustainRelease, allNotesOff}) {
        ScheduledMidi message = arm(bytes);
        message.cancellable = false;
        handOver(message);
    }
}

ScheduledMidi LivePianoHost::arm(std::span<const uint8_t> bytes) {
    ScheduledMidi message;
    message.generation = mixer_->generation();
    message.sequence = nextSequence_.fetch_add(1, std::memory_order_relaxed);
    message.length = static_cast<uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), message.bytes.begin());
    return message;
}

bool LivePianoHost::deliverWhileStopped() {
    if (!mixer_->holdInstrument(services_.pauseTimeout)) return false;
    // Due by now on the output's last line: delayed messages reach the instrument at their time.
    mixer_->deliverDueWithoutRendering(mixer_->positionAt(steadyNanoseconds(std::chrono::steady_clock::now())));
    mixer_->releaseInstrument();
    return true;
}

void LivePianoHost::handOver(const ScheduledMidi& message) {
    const auto deadline = std::chrono::steady_clock::now() + services_.midiWaitTimeout;
    const uint64_t callbacksBefore = mixer_->callbacks();
    while (!mixer_->queue(message)) {
        // Full: the render side takes messages at every callback. While no stream runs this thread
        // hands over what is due itself.
        const bool running = services_.stream->running();
        if (!running) deliverWhileStopped();
        if (mixer_->queue(message)) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            const std::string waiting = std::to_string(mixer_->queuedMessages()) + " messages wait";
            const std::string within = secondsText(services_.midiWaitTimeout) + " s";
            if (!running) {
                throw PianoHostError::io("MIDI message not delivered: the audio output is stopped and " + waiting +
                                         " for it");
            }
            if (mixer_->callbacks() == callbacksBefore) {
                throw PianoHostError::io("MIDI message not delivered: the audio output asked for no audio for " +
                                         within + " (the audio server does not answer); " + waiting);
            }
            throw PianoHostError::io("MIDI message not delivered: the instrument took no more within " + within + "; " +
                                     waiting);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // Nothing renders: the instrument takes it now, without time passing.
    if (!services_.stream->running()) deliverWhileStopped();
}

void LivePianoHost::cancelScheduledMIDI() {
    // Messages carry the generation they were armed in; the render side compares it at the hand-over,
    // so nothing armed before this reaches the instrument once the cancelling message could (it is
    // queued after this returns). The held ones go at once, and their memory with them.
    feeder_->cancel(mixer_->advanceGeneration());
}

void LivePianoHost::schedule(std::span<const uint8_t> bytes, uint32_t delayFrames,
                             std::chrono::steady_clock::time_point base) {
    ScheduledMidi message = arm(bytes);
    const double rate = mixer_->clockRate();
    if (!(rate > 0)) {
        // Frames at a rate that reads 0 last no time: due at once (still through the render side).
        handOver(message);
        return;
    }
    const int64_t position = mixer_->renderedFrames();
    message.dueFrame = delayedDueFrame(mixer_->frameMapping(), steadyNanoseconds(base), delayFrames, position,
                                       static_cast<int64_t>(dueMarginSeconds * rate));
    // While no output runs the feeder keeps it until its time comes (nothing renders towards it).
    if (message.dueFrame < position + feeder_->passFrames() && services_.stream->running()) {
        handOver(message);
    } else if (!feeder_->arm(message)) {
        throw PianoHostError::io("Too many delayed MIDI messages are pending: the limit is " +
                                 std::to_string(feeder_->limit()));
    }
}

// ---------------------------------------------------------------------------------------------
// State and editor

void LivePianoHost::withInstrumentHeld(const std::function<void()>& work) {
    if (!mixer_->holdInstrument(services_.pauseTimeout)) {
        throw PianoHostError::io("The instrument is still rendering after " +
                                 std::to_string(services_.pauseTimeout.count()) + " ms; it was not touched");
    }
    try {
        work();
    } catch (...) {
        mixer_->releaseInstrument();
        throw;
    }
    mixer_->releaseInstrument();
}

std::optional<PlistDictionary> LivePianoHost::readState() {
    std::lock_guard state(stateLock_);
    if (unit_->stateReadableWhileRendering()) return unit_->fullState();
    std::optional<PlistDictionary> read;
    withInstrumentHeld([&] { read = unit_->fullState(); });
    return read;
}

void LivePianoHost::saveStateToPath() {
    services_.writeState(readState(), *statePath_);
}

std::string LivePianoHost::saveState() {
    if (!statePath_) throw PianoHostError::io("No state path was configured");
    saveStateToPath();
    return *statePath_;
}

void LivePianoHost::showEditor(std::function<void(EditorResult)> onShown, std::function<void(EditorResult)> onSaved) {
    if (services_.mainThread == nullptr) {
        onShown(EditorResult{plugin_.name + " has no editor window in this build", {}});
        return;
    }
    std::weak_ptr<LivePianoHost> weak = weak_from_this();
    services_.mainThread->post([weak, onShown = std::move(onShown), onSaved = std::move(onSaved)] {
        auto host = weak.lock();
        if (!host) return;
        host->editorOnSaved_ = onSaved;
        host->editorWaiters_.push_back(onShown);
        if (host->editorWindow_) {
            if (!host->editorAwaitingScreen_) host->presentEditor();  // else answered with the one shown
            return;
        }
        if (host->editorRequestInFlight_) return;  // answered with the request already made
        host->editorRequestInFlight_ = true;
        MainThreadLoop* mainThread = host->services_.mainThread;
        host->unit_->requestEditorView([weak, mainThread](std::unique_ptr<EditorView> view) {
            // Any thread: the answer is handled on the main thread.
            auto carried = std::make_shared<std::unique_ptr<EditorView>>(std::move(view));
            mainThread->post([weak, carried] {
                auto host = weak.lock();
                if (!host) return;
                host->editorRequestInFlight_ = false;
                host->openEditorWindow(std::move(*carried));
            });
        });
    });
}

void LivePianoHost::connectEditorDisplay() {
    if (editorDisplay_) return;
    if (!services_.openEditorDisplay) throw PianoHostError::io(services_.noEditorWindows);
    editorDisplay_ = services_.openEditorDisplay();
    // The connection and the idle timer are served by the main-thread loop until the editor goes.
    std::weak_ptr<LivePianoHost> weak = weak_from_this();
    services_.mainThread->watchFileDescriptor(editorDisplay_->connectionFd(), POLLIN, [weak](short) {
        auto host = weak.lock();
        if (!host || !host->editorDisplay_) return;
        host->editorDisplay_->processEvents();
        host->checkEditor();
    });
    services_.mainThread->watchFileDescriptor(editorDisplay_->idleTimerFd(), POLLIN, [weak](short) {
        auto host = weak.lock();
        if (!host || !host->editorDisplay_) return;
        host->editorDisplay_->idleTick();
        host->checkEditor();
    });
}

void LivePianoHost::openEditorWindow(std::unique_ptr<EditorView> view) {
    // No view, or none this host can show: " returned no editor"; the next request asks again.
    if (view == nullptr) {
        finishEditorOpen(EditorResult{PianoHostError::io(plugin_.name + " returned no editor").errorDescription(), {}});
        return;
    }
    try {
        connectEditorDisplay();
        editor_ = std::move(view);
        createEditorWindow();
    } catch (const std::exception& error) {
        editor_.reset();
        finishEditorOpen(EditorResult{describeError(error), {}});
        return;
    }
    presentEditor();
}

void LivePianoHost::createEditorWindow() {
    std::weak_ptr<LivePianoHost> weak = weak_from_this();
    editorWindow_.reset();  // an interface being replaced goes before its successor comes
    editorWindow_ = editorDisplay_->createEditor(editor_.get(), plugin_.name, [weak] {
        if (auto host = weak.lock()) host->saveOnEditorClose();
    });
}

void LivePianoHost::presentEditor() {
    const bool shownBefore = editorWindow_->everShown();
    editorWindow_->show();
    const auto now = std::chrono::steady_clock::now();
    editorAwaitingScreen_ = true;
    editorRecreated_ = false;
    editorShowDeadline_ = now + services_.editorShowTimeout;
    // An interface shown again that does not come up is made anew; a first showing gets the
    // whole time-out.
    editorRecreateAt_ = shownBefore ? now + services_.editorRecreateAfter : editorShowDeadline_;
    checkEditor();
}

void LivePianoHost::checkEditor() {
    if (editorDisplay_ && editorDisplay_->connectionLost()) {
        const std::string message = "The display of the editor window went away: " + editorDisplay_->displayName();
        dropEditorDisplay();
        services_.diagnosticLine("the editor's display went away; the editor is closed, playing goes on\n");
        finishEditorOpen(EditorResult{message, {}});
        if (editorOnSaved_) editorOnSaved_(EditorResult{message, {}});
        return;
    }
    if (!editorAwaitingScreen_ || !editorWindow_) return;
    if (editorWindow_->onScreen()) {
        editorAwaitingScreen_ = false;
        finishEditorOpen(EditorResult{});
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (editorWindow_->showsItself() && !editorRecreated_ &&
        (editorWindow_->failedToShow() || now >= editorRecreateAt_)) {
        // The interface could not show itself again: a new instance of it, shown afresh.
        try {
            createEditorWindow();
            editorWindow_->show();
            editorRecreated_ = true;
            editorShowDeadline_ = now + services_.editorShowTimeout;
            return;
        } catch (const std::exception& error) {
            editorAwaitingScreen_ = false;
            editorWindow_.reset();
            editor_.reset();
            finishEditorOpen(EditorResult{describeError(error), {}});
            return;
        }
    }
    if (now < editorShowDeadline_ && !editorWindow_->failedToShow()) return;
    // No window came up: the editor is dropped, and the next request makes it anew.
    editorAwaitingScreen_ = false;
    editorWindow_.reset();
    editor_.reset();
    services_.diagnosticLine("the editor of " + plugin_.name +
                             " did not come up on the screen; the next showEditor creates it anew\n");
    finishEditorOpen(EditorResult{plugin_.name + "'s editor window did not appear on the screen", {}});
}

void LivePianoHost::dropEditorDisplay() {
    editorAwaitingScreen_ = false;
    editorRecreated_ = false;
    editorShowDeadline_ = {};
    editorWindow_.reset();  // the interface first, while its display connection still exists
    editor_.reset();
    if (editorDisplay_) {
        services_.mainThread->unwatchFileDescriptor(editorDisplay_->connectionFd());
        services_.mainThread->unwatchFileDescriptor(editorDisplay_->idleTimerFd());
        editorDisplay_.reset();
    }
}

void LivePianoHost::releaseEditor(std::chrono::milliseconds bound) noexcept {
    if (services_.mainThread == nullptr) return;
    try {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        std::weak_ptr<LivePianoHost> weak = weak_from_this();
        auto release = [weak, done] {
            if (auto host = weak.lock()) host->dropEditorDisplay();
            done->set_value();
        };
        if (services_.mainThread->isLoopThread()) {
            release();
            return;
        }
        services_.mainThread->post(std::move(release));
        finished.wait_for(bound);
    } catch (...) {
    }
}

void LivePianoHost::saveOnEditorClose() {
    EditorResult result;
    if (!statePath_) {
        result.error = PianoHostError::io("No state path was configured").errorDescription();
    } else {
        try {
            saveStateToPath();
            result.path = *statePath_;
        } catch (const std::exception& error) {
            result.error = describeError(error);
        }
    }
    if (editorOnSaved_) editorOnSaved_(result);
}

void LivePianoHost::finishEditorOpen(const EditorResult& result) {
    auto waiters = std::move(editorWaiters_);
    editorWaiters_.clear();
    for (auto& waiter : waiters) waiter(result);
}

// ---------------------------------------------------------------------------------------------
// Shutdown

std::optional<std::string> LivePianoHost::shutdown() noexcept {
    std::optional<std::string> saveFailure;
    try {
        {
            std::lock_guard guard(lock_);
            if (shutDown_) return std::nullopt;
            shutDown_ = true;
        }
        cancelScheduledMIDI();
        services_.devices->removeChangeListener();
        {
            std::lock_guard guard(lock_);
            listening_ = false;
        }
        try {
            stopNotes();
        } catch (...) {
        }
        if (statePath_) {
            try {
                saveStateToPath();
            } catch (const std::exception& error) {
                saveFailure = describeError(error);
            } catch (...) {
                saveFailure = "The state could not be saved to " + *statePath_;
            }
        }
        std::lock_guard engine(engineLock_);
        services_.stream->stop();
        // The notes-off sequence may still wait for a callback that no longer comes.
        if (!deliverWhileStopped()) {
            services_.diagnosticLine(notesOffNotHandedOverLine(services_.pauseTimeout, true));
        }
        std::lock_guard guard(lock_);
        streamStopped_ = true;
    } catch (...) {
    }
    return saveFailure;
}

}  // namespace quillora
