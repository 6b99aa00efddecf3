// Pure rules of live playing: volume, cancelling controllers, the notes-off sequence, and whether a
// request names an output device that is there.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio_output.hpp"
#include "core/output_devices.hpp"

namespace quillora {

/// A volume request clamped to 0...100; not-a-number gives 0. Pure; any thread.
double clampedVolumePercent(double percent) noexcept;

/// The mixer gain of a clamped volume: g x g with g = percent / 100 in single precision
/// (70 gives 0.49, 50 gives 0.25, 100 gives 1). Pure; any thread.
float volumeGain(double clampedPercent) noexcept;

/// True for a message of at least two bytes whose status is a Control Change on any channel and whose
/// controller is All Notes Off (123) or All Sound Off (120). Pure; any thread.
bool isCancellingController(std::span<const uint8_t> bytes) noexcept;

/// Sustain pedal up, then All Notes Off, both on MIDI channel 1.
inline constexpr std::array<uint8_t, 3> sustainRelease = {0xB0, 0x40, 0x00};
inline constexpr std::array<uint8_t, 3> allNotesOff = {0xB0, 0x7B, 0x00};

/// True when no device is named: the name is absent, or empty or blank (`isBlankDeviceName`).
bool namesNoDevice(const std::optional<std::string>& name);

/// What an output request asks for: following the system default (no name), the default as it
/// is when the request is applied without following it (a name of blanks), or a named device.
enum class OutputRequestKind { followDefault, defaultAsIs, named };
OutputRequestKind outputRequestKind(const std::optional<std::string>& name);

/// How a named output stands since it was requested: never found yet (`absent`), found when last
/// resolved (`present`), or found once and missing since (`gone`).
enum class NamedOutputPresence { absent, present, gone };

/// The standard-error line a change of presence is worth.
enum class NamedOutputNotice { none, gone, back, appeared };

struct NamedOutputStep {
    NamedOutputPresence presence = NamedOutputPresence::absent;
    NamedOutputNotice notice = NamedOutputNotice::none;
};

/// The presence of a name when it is requested (by the command line or an `output` command): no
/// notice, whatever it finds. Pure; any thread.
NamedOutputPresence requestedOutputPresence(bool found) noexcept;

/// The presence after the name was resolved again following an audio-system change (devices, the
/// default, the server's return): present -> gone says it is gone, gone -> present that it is
/// back, absent -> present that it is there now. Pure; any thread.
NamedOutputStep nextOutputPresence(NamedOutputPresence previous, bool found) noexcept;

/// The line for `notice` about the device requested as `name` (empty for none); control characters
/// in the name are shown as U+FFFD so that the line stays one line. Pure; any thread.
std::string namedOutputNoticeLine(NamedOutputNotice notice, std::string_view name);

/// Whether an audio-system change restarts the output. `resolvedNow` is the device the request
/// resolves to now (the default when nothing is named or the name finds nothing), `foundNow`
/// whether a name found its device. Following the default: when the default moved. The default as
/// it was: never. A name: when it resolves elsewhere while found, and when its device just went
/// (then to the default); a name that finds nothing stays where it plays. A stopped stream always
/// restarts. Pure; any thread.
bool restartsAfterAudioSystemChange(OutputRequestKind kind, NamedOutputPresence previous, bool foundNow,
                                    uint32_t current, uint32_t resolvedNow, bool stopped) noexcept;

/// How long after the audio server's return a re-route still counts as part of that return: the
/// devices and the default settle in the first moments after a server starts (its sinks load, its
/// session manager publishes the default), and the output follows them.
inline constexpr std::chrono::milliseconds serverReturnSettling{5000};

/// Whether re-routing the output after an audio-system change cancels pending delayed MIDI: when a
/// playing output moves to another device, except while the server's return settles (`sinceServerReturn`
/// below `serverReturnSettling`), which keeps what was sent during the outage at its time, as the
/// return itself does. An output that had stopped keeps it too. Pure; any thread.
bool reroutingCancelsDelayedMidi(bool stopped, bool moved, std::optional<std::chrono::nanoseconds> sinceServerReturn) noexcept;

/// The id of the device a non-blank requested name finds among `devices` (sorted, default first),
/// by `matchOutputDevice`; absent when none matches or no device is named. Pure; any thread.
std::optional<uint32_t> findNamedOutputDevice(const std::vector<AudioOutputDevice>& devices,
                                              const std::optional<std::string>& name);

}  // namespace quillora
