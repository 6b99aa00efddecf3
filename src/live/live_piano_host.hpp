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
#include "live/live_mixer.hpp"
#include "live/serial_queue.hpp"

namespace quillora {

class MainThreadLoop;
class X11EditorHost;
class EditorWindow;

/// What the host is built from. Tests hand in stand-ins; `serve` the LV2 layer, the state files and
/// the audio server.
struct LiveHostServices {
    std::function<std::unique_ptr<Instrument>(const SupportedPlugin&)> instantiate;
    std::function<void(const std::optional<std::string>& path, Instrument&)> loadState;
    std::function<void(Instrument&, const std::string& path)> saveState;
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
    /// How long a save waits for the audio thread to acknowledge a pause before it stops the stream.
    std::chrono::milliseconds pauseTimeout{500};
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
/// (editor), `midiQueue` (delayed MIDI) and `outputChangeQueue` (audio-system changes).
///
/// Only `showEditor` (its answer) and `releaseEditor` (within its bound) depend on the main thread;
/// MIDI, volume, output, saves and shutdown never wait for it, so a plug-in interface that holds the
/// main thread (a modal dialog) delays editor answers alone.
///
/// Locks: `engineLock_` (recursive) serialises every call into the instrument's MIDI entry with
/// stream stop, reconfiguration and restart, and with state saves; `lock_` guards the small fields.
/// Order: `engineLock_` before `lock_`; nothing takes `engineLock_` while holding `lock_`, and
/// nothing waits for `midiQueue` at all (the cancellation counter is an atomic).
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
    /// or `PianoHostError::io` "Could not restart audio output: ..."; the stream then stays stopped
    /// until a later successful call.
    void setOutput(const std::optional<std::string>& name);
    std::optional<std::string> outputName() const;
    uint32_t currentOutputDeviceID() const;
    /// Waits until every audio-system change handed to the host so far has been handled.
    /// Any thread but `outputChangeQueue`.
    void settleOutputChanges();
    /// True while the host follows the system default output (no name requested).
    bool followsDefaultOutput() const;

    // --- MIDI (any thread) ---

    /// Delivers 1 to 3 bytes to the instrument now (delay 0, on the calling thread) or after
    /// `delayFrames` at the output rate (on `midiQueue`). A cancelling controller first cancels
    /// every pending delayed message. Raises `HostCommandError::invalid("bytes")` for another count.
    void send(std::span<const uint8_t> bytes, uint32_t delayFrames);
    /// Sustain release, then All Notes Off, both at once on channel 1.
    void stopNotes();
    /// The cancellation counter (advanced by every cancellation).
    uint64_t midiGeneration() const noexcept { return midiGeneration_.load(); }

    // --- State and editor ---

    /// Writes the instrument's state to the state path and returns it. Pauses the instrument's
    /// rendering around the save. Raises `PianoHostError::io` "No state path was configured"
    /// without a path, else the state file's errors. Any thread but the audio thread.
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
    LivePianoHost(const SupportedPlugin& plugin, std::optional<std::string> statePath,
                  std::optional<std::string> outputName, LiveHostServices services);

    void deliver(std::span<const uint8_t> bytes);
    void deliverPending(uint64_t generation, const std::array<uint8_t, 3>& bytes, size_t length);
    void schedule(std::span<const uint8_t> bytes, uint32_t delayFrames, SerialQueue::Clock::time_point base);
    void cancelScheduledMIDI();

    /// Why the output is being selected: a request (construction, `setOutput`) or a change of the
    /// audio system (the named device's presence is then followed, with its standard-error lines).
    enum class OutputSelection { requested, afterChange };

    /// Resolves `name` and selects the device on the stream (stream stopped). Under `engineLock_`.
    void configureOutput(const std::optional<std::string>& name, OutputSelection selection);
    /// Brings the instrument's render resources to the stream's rate. Under `engineLock_`, stream stopped.
    void prepareInstrument();
    /// Stop, select the output requested now, prepare, start; `restartError` leads the error text of
    /// a failed start. With `requestSeen`, does nothing and returns false when an output request
    /// came after that count was read: the request wins over the change that led here. Cancels
    /// delayed MIDI first when asked to (once it is sure to restart).
    bool restartOutput(OutputSelection selection, const std::string& restartError,
                       std::optional<uint64_t> requestSeen = std::nullopt, bool cancelDelayedMidi = false);
    void startStream(const std::string& errorLead);
    /// Runs `work` with the instrument's rendering paused (or the stream stopped). Under `engineLock_`.
    void withRenderingPaused(const std::function<void()>& work);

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

    void installAudioSystemListener();
    void handleAudioSystemChange(AudioSystemChange change);
    void followOutputAfterChange();
    void reportCounters();

    const SupportedPlugin plugin_;
    const std::optional<std::string> statePath_;
    LiveHostServices services_;
    std::unique_ptr<Instrument> unit_;
    std::unique_ptr<LiveMixer> mixer_;

    mutable std::mutex lock_;
    std::recursive_mutex engineLock_;

    // Guarded by lock_.
    std::optional<std::string> outputName_;
    double volumePercent_ = 0;
    uint32_t currentOutputDeviceID_ = 0;
    bool listening_ = false;
    bool serverLost_ = false;
    bool streamStopped_ = true;
    /// How the requested name stands with the devices (for a named output only).
    NamedOutputPresence namedOutputPresence_ = NamedOutputPresence::present;
    /// Output requests so far (`setOutput` calls), so that a change handled meanwhile can tell.
    uint64_t outputRequests_ = 0;
    bool shutDown_ = false;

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

    std::atomic<uint64_t> midiGeneration_{0};
    /// The instrument's render rate, set while the stream is stopped.
    std::atomic<double> instrumentRate_{0};

    // Counter values last reported on standard error (outputChangeQueue only).
    uint64_t reportedNonFinite_ = 0;
    uint64_t reportedDroppedMidi_ = 0;
    uint64_t reportedRenderFailures_ = 0;

    // Last: destroyed first, so queued work never outlives the fields it may touch.
    std::unique_ptr<SerialQueue> outputChangeQueue_;
    std::unique_ptr<SerialQueue> midiQueue_;
};

}  // namespace quillora
