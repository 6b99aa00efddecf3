// The realtime host behind `serve`: one instrument playing live on an output device.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio_output.hpp"
#include "core/catalog.hpp"
#include "core/instrument.hpp"
#include "core/live_rules.hpp"
#include "core/midi_schedule.hpp"
#include "core/plist_value.hpp"
#include "live/delayed_midi_feeder.hpp"
#include "live/live_mixer.hpp"
#include "live/serial_queue.hpp"

namespace quillora {

class MainThreadLoop;
class OutputSelector;
class X11EditorHost;
class EditorWindow;

/// What the host is built from. Tests hand in stand-ins; `serve` the LV2 layer, the state files and
/// the audio server.
struct LiveHostServices {
    std::function<std::unique_ptr<Instrument>(const SupportedPlugin&)> instantiate;
    std::function<void(const std::optional<std::string>& path, Instrument&)> loadState;
    /// Writes a state read from the instrument (absent: it has none) to the state file.
    std::function<void(const std::optional<PlistDictionary>& state, const std::string& path)> writeState;
    /// Writes one diagnostic line (ending in a newline) to standard error.
    std::function<void(std::string_view line)> diagnosticLine;
    std::shared_ptr<AudioDeviceSystem> devices;
    std::shared_ptr<AudioOutputStream> stream;
    /// Where editor work and its callbacks run; absent: editor requests answer with an error at once.
    MainThreadLoop* mainThread = nullptr;
    /// Connects to the display for the editor windows, on `mainThread`, when the first editor
    /// needs it and again after a display went away; raises `PianoHostError::io` ("No display is
    /// available for the editor window: ...") when none answers. Absent: editor requests answer
    /// with `noEditorWindows`.
    std::function<std::unique_ptr<X11EditorHost>()> openEditorDisplay;
    std::string noEditorWindows = "No display is available for the editor window";
    /// How long a shown editor may take to be on screen before its request fails; an interface
    /// that shows itself and does not come up again within `editorRecreateAfter` is created anew.
    std::chrono::milliseconds editorShowTimeout{15000};
    std::chrono::milliseconds editorRecreateAfter{3000};
    /// How long a control thread that needs the instrument to itself (reading the state of an
    /// instrument that cannot be read while it renders, new render resources, delivery while no stream
    /// runs) waits for a render call in progress to end.
    std::chrono::milliseconds pauseTimeout{2000};
    /// How long `send` waits for room on the way to the render thread before it fails.
    std::chrono::milliseconds midiWaitTimeout{2000};
    /// The first pause before an output that could not be restarted is tried again; it doubles up to
    /// `restartRetryMaxDelay`.
    std::chrono::milliseconds restartRetryDelay{500};
    std::chrono::milliseconds restartRetryMaxDelay{4000};
    /// Delayed messages held at most; one more is refused.
    size_t delayedMidiLimit = DelayedMidiFeeder::defaultLimit;
};

/// `services` with the LV2 layer and the state files filled in; the audio system is the caller's.
LiveHostServices defaultLiveHostServices(std::shared_ptr<AudioDeviceSystem> devices,
                                         std::shared_ptr<AudioOutputStream> stream, MainThreadLoop* mainThread);

/// Result of an editor request or an editor save: empty on success (with the path for a save), else
/// the error's description.
struct EditorResult {
    std::optional<std::string> error;
    std::string path;
};

/// The live host. Made once by `create`, used from the serve reader thread, the main thread
/// (editor), the delayed-MIDI feeder thread and `outputChangeQueue` (audio-system changes).
///
/// Only `showEditor` (its answer) and `releaseEditor` (within its bound) depend on the main thread;
/// MIDI, volume, output, saves and shutdown never wait for it, so a plug-in interface that holds the
/// main thread (a modal dialog) delays editor answers alone.
///
/// MIDI goes to the instrument only on the render side (`LiveMixer`): every message is queued for the
/// render thread, which hands it over at its frame; delayed messages wait on the feeder thread until
/// they come near. While no stream runs, the sending thread takes the instrument (`holdInstrument`)
/// and hands over what is due itself.
///
/// Which device it plays on, following the audio system and restarting the stream, is the
/// `OutputSelector`'s; the host coordinates it with MIDI, the instrument, the state and the editor.
///
/// Locks: the output's engine lock serialises stream stop, reconfiguration and restart; `stateLock_`
/// serialises reading the instrument's state with changing its render resources; `lock_` and the
/// output's own guard the small fields. Order: the engine lock, then `stateLock_`, then `lock_`; the
/// instrument is held (the mixer's flag) only inside them. Sending MIDI takes none of them.
class LivePianoHost : public std::enable_shared_from_this<LivePianoHost> {
public:
    /// Instantiates the instrument, loads its state, selects the output (absent, blank or unmatched
    /// names play on the default), applies the clamped volume and starts the stream. Raises
    /// `PianoHostError` (or the errors of instantiation, state loading and device lookup); nothing
    /// outlives a failure. Main thread.
    static std::shared_ptr<LivePianoHost> create(const SupportedPlugin& plugin, std::optional<std::string> statePath,
                                                 std::optional<std::string> outputName, double volumePercent,
                                                 LiveHostServices services);
    /// Releases the fields; does not stop, save or notify (that is `shutdown`), but waits until no
    /// audio-system callback or queued work can reach the host any more.
    ~LivePianoHost();
    LivePianoHost(const LivePianoHost&) = delete;
    LivePianoHost& operator=(const LivePianoHost&) = delete;

    const SupportedPlugin& plugin() const noexcept { return plugin_; }
    const std::optional<std::string>& statePath() const noexcept { return statePath_; }
    /// The output sample rate (the stream's). No lock; any thread.
    double sampleRate() const noexcept;

    // --- Volume and output (any thread) ---

    /// Clamps to 0...100 and sets the mixer gain to g x g. Never fails.
    void setVolume(double percent) noexcept;
    double volumePercent() const;
    /// The gain the mixer applies now.
    float mixerGain() const noexcept { return mixer_->gain(); }

    /// Stores the name (absent: follow the default output), cancels delayed MIDI, silences the
    /// instrument, restarts the stream on the resolved device. Raises the device layer's errors
    /// or `PianoHostError::io` "Could not restart audio output: ..."; the request is then dropped
    /// (the previous name is kept, unless a later request came meanwhile) and the output the host
    /// played on before is restarted by the retry.
    void setOutput(const std::optional<std::string>& name);
    std::optional<std::string> outputName() const;
    uint32_t currentOutputDeviceID() const;
    /// Waits until every audio-system change handed to the host so far has been handled.
    /// Any thread but `outputChangeQueue`.
    void settleOutputChanges();
    /// True while the host follows the system default output (no name requested).
    bool followsDefaultOutput() const;

    // --- MIDI (any thread) ---

    /// Sends 1 to 3 bytes to the instrument: at once (delay 0: at the start of the next rendered
    /// block), or `delayFrames` output frames after the frame that `readTime` (when the command was
    /// read) maps to on the output's frame clock. A cancelling controller first cancels every pending
    /// delayed message. When the render side has no room, waits for it at most `midiWaitTimeout`.
    /// Raises `HostCommandError::invalid("bytes")` for another count; `PianoHostError::io` naming the
    /// reason when the message cannot be taken ("MIDI message not delivered: ...", "Too many delayed
    /// MIDI messages are pending ..."). A message this returns for reaches the instrument unless a
    /// cancellation drops it.
    void send(std::span<const uint8_t> bytes, uint32_t delayFrames,
              std::chrono::steady_clock::time_point readTime = std::chrono::steady_clock::now());
    /// Sustain release, then All Notes Off, both at once on channel 1; pending delayed MIDI stays.
    void stopNotes();
    /// The cancellation counter (advanced by every cancellation).
    uint64_t midiGeneration() const noexcept { return mixer_->generation(); }
    /// Delayed messages held back until they come near (not yet queued for the render thread).
    size_t heldDelayedMidi() const { return feeder_->pending(); }

    // --- State and editor ---

    /// Writes the instrument's state to the state path and returns it. An instrument whose state can
    /// be read while it renders keeps playing; another is held for the read only. Encoding and writing
    /// the file happen outside every lock the render and MIDI paths need. Raises `PianoHostError::io`
    /// "No state path was configured" without a path, else the state file's errors. Any thread but
    /// the audio thread.
    std::string saveState();
    /// Opens the editor window, or brings it back: on the main thread, the first call connects to
    /// the display, asks the instrument for its editor view (further calls wait for that one answer)
    /// and builds the window around it; later calls show the same window again (an interface that
    /// shows itself and cannot come up again is created anew). `onShown` runs once on the main
    /// thread: with success once the window is mapped and viewable, or with the error when there is
    /// no editor (`plugin.name` + " returned no editor"), no display, or no window came up.
    /// `onSaved`, until a later call replaces it, each time closing the window saves the state, and
    /// with an error when the display goes away (the editor is dropped then; the next call connects
    /// again). Any thread; returns at once.
    void showEditor(std::function<void(EditorResult)> onShown, std::function<void(EditorResult)> onSaved);
    /// Frees the editor (the plug-in's interface, its window, the display connection) on the main
    /// thread, waiting at most `bound` for it: an interface that runs as a process of its own ends
    /// with it. For the exits of the process. Any thread.
    void releaseEditor(std::chrono::milliseconds bound) noexcept;

    /// Cancels delayed MIDI, stops listening to the audio system, silences the instrument, saves the
    /// state when a path exists, stops the stream. Never fails: a save that failed is returned as
    /// its error's description, after the stream has stopped all the same. Any thread; the first
    /// call does the work, later ones return at once with nothing.
    std::optional<std::string> shutdown() noexcept;

    /// Counters for tests and diagnostics.
    const LiveMixer& mixer() const noexcept { return *mixer_; }

private:
    LivePianoHost(const SupportedPlugin& plugin, std::optional<std::string> statePath, LiveHostServices services);

    /// A message of these bytes, armed now: the current generation and the next arming number.
    ScheduledMidi arm(std::span<const uint8_t> bytes);
    /// Queues `message` for the render thread, waiting for room at most `midiWaitTimeout`; while no
    /// stream runs, hands over what is due on this thread. Raises the reason when it cannot.
    void handOver(const ScheduledMidi& message);
    void schedule(std::span<const uint8_t> bytes, uint32_t delayFrames, std::chrono::steady_clock::time_point base);
    void cancelScheduledMIDI();
    /// With no stream calling back: takes the instrument and hands it every due message (no frames
    /// rendered). False when the instrument could not be had.
    bool deliverWhileStopped();

    /// Brings the instrument's render resources to the stream's rate. Under the output's engine lock,
    /// stream stopped.
    void prepareInstrument();
    /// Runs `work` with the instrument held (rendering answers with silence meanwhile); raises when a
    /// render call does not end within `pauseTimeout`.
    void withInstrumentHeld(const std::function<void()>& work);
    /// The instrument's state, read while it renders when it allows that, else held. Under no lock but
    /// `stateLock_`, which it takes.
    std::optional<PlistDictionary> readState();
    /// Reads the state and writes it to the state path.
    void saveStateToPath();

    /// Answers every waiting editor request with `result`, in request order. Main thread.
    void finishEditorOpen(const EditorResult& result);
    /// The instrument's answer to the view request: builds and shows the window. Main thread.
    void openEditorWindow(std::unique_ptr<EditorView> view);
    /// The window's close step: saves the state and tells `editorOnSaved_`. Main thread.
    void saveOnEditorClose();
    /// Connects to the display when not connected; raises the no-display error. Main thread.
    void connectEditorDisplay();
    /// Builds the window around `editor_`'s view. Main thread.
    void createEditorWindow();
    /// Shows the window and starts waiting for it to be on screen. Main thread.
    void presentEditor();
    /// After X events and idle ticks: a lost display, and whether the shown window came up. Main thread.
    void checkEditor();
    /// Drops the editor and the display connection. Main thread.
    void dropEditorDisplay();

    void reportCounters();

    const SupportedPlugin plugin_;
    const std::optional<std::string> statePath_;
    LiveHostServices services_;
    std::unique_ptr<Instrument> unit_;
    std::unique_ptr<LiveMixer> mixer_;

    mutable std::mutex lock_;
    std::mutex stateLock_;

    // Guarded by lock_.
    double volumePercent_ = 0;

    // The editor (main thread only): the display connection, the window's view once open, whether
    // a view request is out, the requests waiting for it, whom to tell when closing the window
    // saves the state, and the wait for a shown window to be on screen.
    std::unique_ptr<X11EditorHost> editorDisplay_;
    std::unique_ptr<EditorView> editor_;
    /// The window around the view; it runs the close step itself (it holds the host weakly).
    std::unique_ptr<EditorWindow> editorWindow_;
    bool editorRequestInFlight_ = false;
    std::vector<std::function<void(EditorResult)>> editorWaiters_;
    std::function<void(EditorResult)> editorOnSaved_;
    bool editorAwaitingScreen_ = false;
    bool editorRecreated_ = false;
    std::chrono::steady_clock::time_point editorShowDeadline_;
    std::chrono::steady_clock::time_point editorRecreateAt_;

    std::unique_ptr<DelayedMidiFeeder> feeder_;
    std::atomic<uint64_t> nextSequence_{0};
    /// The instrument's render rate, set while the stream is stopped.
    std::atomic<double> instrumentRate_{0};

    // Counter values last reported on standard error (outputChangeQueue only).
    uint64_t reportedNonFinite_ = 0;
    uint64_t reportedDroppedMidi_ = 0;
    uint64_t reportedRenderFailures_ = 0;

    /// The output (made at creation, with the mixer); its queued work runs on `outputChangeQueue_`.
    std::unique_ptr<OutputSelector> output_;

    // Last: destroyed first, so queued work never outlives the fields it may touch.
    std::unique_ptr<SerialQueue> outputChangeQueue_;
};

}  // namespace quillora
