// Renders one Standard MIDI File through one instrument into a stereo audio file (24-bit WAV, FLAC,
// Ogg Vorbis, Ogg Opus or MP3), offline.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog.hpp"
#include "core/instrument.hpp"
#include "core/render_report.hpp"
#include "core/timed_midi_event.hpp"
#include "offline/render_clock.hpp"

namespace quillora {

/// The collaborators of one offline render. The command line uses
/// `defaultOfflineRenderServices()`; tests swap in test instruments, event lists and a manual clock.
struct OfflineRenderServices {
    /// The sorted events of a Standard MIDI File; raises `PianoHostError`.
    std::function<std::vector<TimedMidiEvent>(const std::string& midiPath)> readMidi;
    /// A new instance of the instrument that serves the catalog entry; raises `PianoHostError`.
    std::function<std::unique_ptr<Instrument>(const SupportedPlugin& plugin)> instantiate;
    /// Applies the state file at the path (nothing when absent); raises `PianoHostError`.
    std::function<void(const std::optional<std::string>& statePath, Instrument& instrument)> loadState;
    /// Receives one complete diagnostic line, its newline included (standard error by default).
    std::function<void(std::string_view line)> diagnosticLine;
    /// Called with the report once the output file is finished, before the instrument is released
    /// (some plug-ins crash in their own clean-up); it may end the process. Optional.
    std::function<void(const OfflineRenderReport& report)> rendered;
    /// Time source and blocking sleep of the render loop and the readiness wait.
    RenderClock clock = RenderClock::steady();
};

/// The real MIDI file reader, LV2 instantiation, state-file loader, standard error and steady clock.
OfflineRenderServices defaultOfflineRenderServices();

/// Performs one complete render and returns its report. Raises `PianoHostError`,
/// `ReadinessTimeoutError`, `HostCommandError`, or whatever the instrument's render raises.
/// Blocks the calling thread (the main thread of `render`/`probe`) until the render has finished.
OfflineRenderReport renderOffline(const OfflineRenderOptions& options,
                                  const OfflineRenderServices& services = defaultOfflineRenderServices());

}  // namespace quillora
