// Output devices over PipeWire: every node of media class "Audio/Sink" is a device, the
// `default.audio.sink` entry of the `default` metadata names the default output, and the registry's
// node additions and removals and that entry's changes are the changes.
//
// A device's `id` is the node's object serial (stable for the node's life and never reused by the
// running server, unlike the registry id), `uid` its node.name, `name` its node.description (else
// node.nick, else node.name).
//
// The mapping of the device-layer failures (each `PianoHostError::audio`, status = a positive errno):
//   "Enumerating audio devices"        no connection to the server (the connect error, e.g. ENOENT or
//                                      ECONNREFUSED; EPIPE while reconnecting), or the sync request
//                                      could not be sent
//   "Reading audio devices"            the server did not answer the sync (ETIMEDOUT) or the
//                                      connection broke meanwhile (EPIPE)
//   "Reading the default audio output" the same two failures of its own round trip, or there is no
//                                      `default` metadata, no default.audio.sink entry, no name in it,
//                                      or no sink of that name (0)
// A node's name and description come with its registry entry, so the per-device failures of the
// channel and property reads cannot happen; every Audio/Sink node counts as having output channels.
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

/// Threads: every query from any thread except PipeWire's loop thread (that is, never from inside
/// the change listener).
class PipeWireDeviceSystem final : public AudioDeviceSystem {
public:
    /// `collationLocale` orders device names; by default the user's locale (LC_ALL/LC_COLLATE/LANG),
    /// or the classic one when that cannot be loaded.
    PipeWireDeviceSystem();
    explicit PipeWireDeviceSystem(std::locale collationLocale);
    ~PipeWireDeviceSystem() override;

    std::vector<AudioOutputDevice> audioOutputDevices() override;
    uint32_t defaultOutputDeviceID() override;
    uint32_t outputDeviceID(const std::optional<std::string>& name) override;

    /// The listener runs on PipeWire's loop thread. Always succeeds: when the server cannot be
    /// reached yet, the connection keeps trying and the listener hears `serverBack` once it is up.
    bool setChangeListener(std::function<void(AudioSystemChange)> listener) override;
    void removeChangeListener() override;

private:
    std::locale collationLocale_;
    DeviceChangeListener listener_;
};

}  // namespace quillora
