#include "platform/pipewire/pipewire_device_system.hpp"

#include <algorithm>

#include "core/errors.hpp"
#include "core/output_devices.hpp"
#include "platform/pipewire/pipewire_connection.hpp"

namespace quillora {
namespace {

constexpr const char* defaultLabel = "Reading the default audio output";

std::locale userCollationLocale() {
    try {
        // Throws when the environment names a locale the system does not have.
        return std::locale("");
    } catch (const std::runtime_error&) {
        return std::locale::classic();
    }
}

/// The device id of a sink: its serial, which fits 32 bits for any server that has not made four
/// thousand million objects.
uint32_t deviceId(const PipeWireSink& sink) {
    return static_cast<uint32_t>(sink.serial);
}

/// With the lock held and the sink list current: the default sink, or the failure with status 0.
const PipeWireSink& defaultSink(const std::map<uint32_t, PipeWireSink>& sinks,
                                const std::optional<std::string>& defaultName) {
    // The result refers into `sinks`, so it must be used while that map lives; both callers take
    // the id from it at once.
    if (defaultName) {
        for (const auto& [id, sink] : sinks) {
            if (sink.name == *defaultName) return sink;
        }
    }
    throw PianoHostError::audio(defaultLabel, 0);
}

/// With the lock held and the core ready: brings the sink list and the default up to date. A
/// default that names no sink is read once more from the server (the name kept from its events may
/// have missed a change), so that a default the server has is never missed for good.
void readCurrentSinks(PipeWireConnection& connection, const char* requestLabel, const char* replyLabel) {
    connection.roundTrip(requestLabel, replyLabel);
    const auto name = connection.defaultSinkName();
    const auto sinks = connection.sinks();
    const bool named =
        name && std::any_of(sinks.begin(), sinks.end(), [&](const auto& entry) { return entry.second.name == *name; });
    if (!named) connection.rereadDefaultSink(requestLabel, replyLabel);
}

}  // namespace

PipeWireDeviceSystem::PipeWireDeviceSystem() : PipeWireDeviceSystem(userCollationLocale()) {}

PipeWireDeviceSystem::PipeWireDeviceSystem(std::locale collationLocale)
    : collationLocale_(std::move(collationLocale)) {}

PipeWireDeviceSystem::~PipeWireDeviceSystem() {
    // The connection outlives this object, so the listener has to be withdrawn here.
    removeChangeListener();
}

std::vector<AudioOutputDevice> PipeWireDeviceSystem::audioOutputDevices() {
    PipeWireConnection& connection = PipeWireConnection::instance();
    std::map<uint32_t, PipeWireSink> sinks;
    std::optional<std::string> defaultName;
    {
        PipeWireLock lock(connection.loop());
        connection.readyCore("Enumerating audio devices");
        readCurrentSinks(connection, "Enumerating audio devices", "Reading audio devices");
        sinks = connection.sinks();
        defaultName = connection.defaultSinkName();
    }
    const uint32_t defaultId = deviceId(defaultSink(sinks, defaultName));
    std::vector<AudioOutputDevice> devices;
    for (const auto& [id, sink] : sinks) {
        devices.push_back({deviceId(sink), sink.name, sink.description, deviceId(sink) == defaultId});
    }
    sortOutputDevices(devices, collationLocale_);
    return devices;
}

uint32_t PipeWireDeviceSystem::defaultOutputDeviceID() {
    PipeWireConnection& connection = PipeWireConnection::instance();
    PipeWireLock lock(connection.loop());
    connection.readyCore(defaultLabel);
    readCurrentSinks(connection, defaultLabel, defaultLabel);
    return deviceId(defaultSink(connection.sinks(), connection.defaultSinkName()));
}

uint32_t PipeWireDeviceSystem::outputDeviceID(const std::optional<std::string>& name) {
    return resolveOutputDeviceID(
        name, [this] { return audioOutputDevices(); }, [this] { return defaultOutputDeviceID(); });
}

bool PipeWireDeviceSystem::setChangeListener(std::function<void(AudioSystemChange)> listener) {
    return listener_.set(&PipeWireConnection::instance, std::move(listener));
}

void PipeWireDeviceSystem::removeChangeListener() {
    listener_.remove(&PipeWireConnection::instance);
}

}  // namespace quillora
