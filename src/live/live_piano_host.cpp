#include "live/live_piano_host.hpp"

#include <poll.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <future>
#include <thread>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/host_command.hpp"
#include "core/live_rules.hpp"
#include "core/midi_scheduling.hpp"
#include "live/main_thread_loop.hpp"
#include "live/output_selection.hpp"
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

std::string threadName(const char* label) {
    // "org.quillora.piano-host.midi" -> "piano-host.midi", the part that tells the threads apart.
    std::string text = label;
    const auto at = text.find("piano-host.");
    return at == std::string::npos ? text : text.substr(at);
}

}  // namespace

LivePianoHost::LivePianoHost(const SupportedPlugin& plugin, std::optional<std::string> statePath,
                             LiveHostServices services)
    : plugin_(plugin),
      statePath_(std::move(statePath)),
      services_(std::move(services)),
      outputChangeQueue_(std::make_unique<SerialQueue>(threadName(outputChangeQueueLabel))) {}

std::shared_ptr<LivePianoHost> LivePianoHost::create(const SupportedPlugin& plugin,
                                                     std::optional<std::string> statePath,
                                                     std::optional<std::string> outputName, double volumePercent,
                                                     LiveHostServices services) {
    // Fields, locks and queues first.
    std::shared_ptr<LivePianoHost> host(new LivePianoHost(plugin, std::move(statePath), std::move(services)));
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

    // The output: its device, render resources at its rate, the stream, and then the changes of the
    // audio system (the default output, devices, the server). Restarts do the same around MIDI.
    OutputRestartSteps steps{[raw] { raw->cancelScheduledMIDI(); }, [raw] { raw->stopNotes(); },
                             [raw] { return raw->deliverWhileStopped(); }, [raw] { raw->prepareInstrument(); }};
    host->output_ = std::make_unique<OutputSelector>(host->services_, *host->outputChangeQueue_, host,
                                                     std::move(outputName), host->mixer_->renderFunction(),
                                                     host->mixer_->renderContext(), std::move(steps));
    host->setVolume(volumePercent);
    host->output_->open();
    host->output_->installAudioSystemListener();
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
    return output_->outputName();
}

uint32_t LivePianoHost::currentOutputDeviceID() const {
    return output_->currentOutputDeviceID();
}

bool LivePianoHost::followsDefaultOutput() const {
    return output_->followsDefaultOutput();
}

void LivePianoHost::setOutput(const std::optional<std::string>& name) {
    output_->setOutput(name);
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

// ---------------------------------------------------------------------------------------------
// Audio-system changes, on outputChangeQueue

void LivePianoHost::settleOutputChanges() {
    outputChangeQueue_->sync([] {});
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
        if (!output_->beginShutdown()) return std::nullopt;
        cancelScheduledMIDI();
        output_->stopListening();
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
        output_->stopForShutdown();
    } catch (...) {
    }
    return saveFailure;
}

}  // namespace quillora
