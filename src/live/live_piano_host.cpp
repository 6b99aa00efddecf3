#include "live/live_piano_host.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <thread>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/host_command.hpp"
#include "core/live_rules.hpp"
#include "core/midi_scheduling.hpp"
#include "live/output_selection.hpp"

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
    host->parameterTable_ = host->unit_->parameters();

    // The editor window, made on the main thread when asked for; closing it saves the state.
    LivePianoHost* owner = host.get();
    host->editor_ = std::make_unique<EditorSession>(
        host, plugin.name, *host->unit_,
        EditorSessionSettings{s.mainThread, s.openEditorDisplay, s.noEditorWindows,
                              EditorShowWait::Times{s.editorShowTimeout, s.editorRecreateAfter}, s.diagnosticLine,
                              [owner] { return owner->saveState(); }});

    // The mixer stage between the instrument's outputs and the stream, and the delayed MIDI's holder.
    try {
        host->mixer_ = std::make_unique<LiveMixer>(*host->unit_, host->unit_->outputFormat().channelCount);
        host->mixer_->useSequence(&host->nextSequence_);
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
    stopInputReports();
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

void LivePianoHost::watchInputReports(std::function<void(const LiveMixer::InputReport*)> listener) {
    if (inputReports_.joinable()) return;
    inputReports_ = std::thread([this, listener = std::move(listener)] {
        LiveMixer::InputReport report;
        while (!inputReportsStop_.load(std::memory_order_acquire)) {
            bool took = false;
            while (mixer_->takeInputReport(report)) {
                took = true;
                // The render side advanced the generation already; the held messages it dropped go now.
                if (report.cancelling) feeder_->cancel(report.generation);
                listener(&report);
            }
            // The render thread wakes no one: a short poll keeps the reports within a few ms.
            if (!took) {
                listener(nullptr);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    });
}

void LivePianoHost::stopInputReports() noexcept {
    inputReportsStop_.store(true, std::memory_order_release);
    if (inputReports_.joinable() && inputReports_.get_id() != std::this_thread::get_id()) inputReports_.join();
}

void LivePianoHost::cancelScheduledMIDI() {
    // Messages carry the generation they were armed in; the render side compares it at the hand-over,
    // so nothing armed before this reaches the instrument once the cancelling message could (it is
    // queued after this returns). The held ones go at once, and their memory with them.
    feeder_->cancel(mixer_->advanceGeneration());
}

void LivePianoHost::schedule(std::span<const uint8_t> bytes, uint32_t delayFrames,
                             std::chrono::steady_clock::time_point base) {
    scheduleArmed(arm(bytes), delayFrames, base);
}

void LivePianoHost::scheduleArmed(ScheduledMidi message, uint32_t delayFrames,
                                  std::chrono::steady_clock::time_point base) {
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

std::vector<ParameterDescription> LivePianoHost::parameters() {
    std::lock_guard state(stateLock_);
    if (unit_->stateReadableWhileRendering()) return unit_->parameters();
    std::vector<ParameterDescription> described;
    withInstrumentHeld([&] { described = unit_->parameters(); });
    return described;
}

void LivePianoHost::setParameter(std::string_view symbolOrUri, double value, uint32_t delayFrames,
                                 std::chrono::steady_clock::time_point readTime) {
    const ParameterDescription* parameter = findParameter(parameterTable_, symbolOrUri);
    if (parameter == nullptr) throw PianoHostError::io(unknownParameterMessage(symbolOrUri));
    if (const auto error = parameterValueError(*parameter, value)) throw PianoHostError::io(*error);
    ScheduledMidi message = arm({});
    message.parameter = parameter->index;
    message.value = static_cast<float>(value);
    if (delayFrames == 0) {
        message.cancellable = false;
        handOver(message);
    } else {
        scheduleArmed(message, delayFrames, readTime);
    }
}

std::vector<PresetDescription> LivePianoHost::presets() {
    return unit_->presets();
}

void LivePianoHost::loadPreset(std::string_view nameOrUri) {
    // Reading the preset's files happens before the hold, so that the silence lasts for the apply alone.
    const std::unique_ptr<PreparedPreset> prepared = unit_->preparePreset(nameOrUri);
    if (!prepared) return;
    std::lock_guard state(stateLock_);
    withInstrumentHeld([&] { unit_->applyPreset(*prepared); });
}

PresetDescription LivePianoHost::savePreset(std::string_view name) {
    std::lock_guard state(stateLock_);
    if (unit_->stateReadableWhileRendering()) return unit_->savePreset(name);
    PresetDescription saved;
    withInstrumentHeld([&] { saved = unit_->savePreset(name); });
    return saved;
}

void LivePianoHost::deletePreset(std::string_view nameOrUri) {
    unit_->deletePreset(nameOrUri);
}

std::string LivePianoHost::saveState() {
    if (!statePath_) throw PianoHostError::io("No state path was configured");
    saveStateToPath();
    return *statePath_;
}

void LivePianoHost::showEditor(std::function<void(EditorResult)> onShown, std::function<void(EditorResult)> onSaved) {
    editor_->show(std::move(onShown), std::move(onSaved));
}

void LivePianoHost::releaseEditor(std::chrono::milliseconds bound) noexcept {
    editor_->release(bound);
}

// ---------------------------------------------------------------------------------------------
// Shutdown

std::optional<std::string> LivePianoHost::shutdown() noexcept {
    std::optional<std::string> saveFailure;
    try {
        if (!output_->beginShutdown()) return std::nullopt;
        cancelScheduledMIDI();
        output_->stopListening();
        stopInputReports();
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
