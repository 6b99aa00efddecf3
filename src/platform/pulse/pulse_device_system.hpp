// Output devices over PulseAudio: every sink is a device (monitor sources are not), the server's
// default sink is the default output, and subscription events are the changes.
//
// The mapping of the device-layer failures (each `PianoHostError::audio`, status = PA_ERR_* number):
//   "Enumerating audio devices"        no connection to the server, or the sink-list request refused
//   "Reading audio devices"            the sink-list reply failed or timed out
//   "Reading the default audio output" the server-information request failed (its error number), or
//                                      there is no default sink or it is not among the sinks (0)
// A sink's channel count, name and description come with the sink record itself, so the per-device
// failures of the channel and property reads cannot happen; a sink without a description or without
// channels is skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <locale>
#include <optional>
#include <string>
#include <vector>

#include "core/audio_change_observers.hpp"
#include "core/audio_output.hpp"

namespace quillora {

/// Threads: every query from any thread except PulseAudio's main-loop thread (that is, never from
/// inside the change listener).
class PulseDeviceSystem final : public AudioDeviceSystem {
public:
    /// `collationLocale` orders device names; by default the user's locale (LC_ALL/LC_COLLATE/LANG),
    /// or the classic one when that cannot be loaded.
    PulseDeviceSystem();
    explicit PulseDeviceSystem(std::locale collationLocale);
    ~PulseDeviceSystem() override;

    std::vector<AudioOutputDevice> audioOutputDevices() override;
    uint32_t defaultOutputDeviceID() override;
    uint32_t outputDeviceID(const std::optional<std::string>& name) override;

    /// The listener runs on PulseAudio's main-loop thread. When the server cannot be reached yet, the
    /// connection keeps trying and the listener hears `serverBack` once it is up (true). False when
    /// the server refused the subscription to its change notices (said on standard error): the
    /// listener is kept, but hears only the server's loss and return until a later connection
    /// subscribes.
    bool setChangeListener(std::function<void(AudioSystemChange)> listener) override;
    void removeChangeListener() override;

    /// The user's locale for collation, or the classic locale when it cannot be loaded.
    static std::locale userCollationLocale();

private:
    std::locale collationLocale_;
    DeviceChangeListener listener_;
};

}  // namespace quillora
