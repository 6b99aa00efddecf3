/*
 * Answers questions about audio outputs by asking the PulseAudio server synchronously. Each query
 * holds the connection's lock, starts a request whose callback copies the answer into a structure
 * on the caller's stack, and sleeps in await until the operation ends; failures leave as
 * PianoHostError, with status 0 standing for "no usable default output". Waiting releases the
 * lock, so two queries in a row may see different server states, and the code checks for that.
 * Change notices go through listener_, which works with the shared connection.
 */
#include "platform/pulse/pulse_device_system.hpp"

#include "core/errors.hpp"
#include "core/output_devices.hpp"
#include "platform/pulse/pulse_connection.hpp"

namespace quillora {
namespace {

// An owned copy of what the server says about one sink, since libpulse's strings are valid only
// during the callback. "described" tells a missing description from an empty one: only the missing
// one hides the sink from the list.
struct SinkRecord {
    uint32_t index = 0;
    std::string name;
    std::string description;
    bool described = false;
    uint8_t channels = 0;
};

/// The sinks in the server's order. Lock held.
std::vector<SinkRecord> readSinks(PulseConnection& connection) {
    pa_context* context = connection.readyContext("Enumerating audio devices");
    struct Request {
        PulseConnection* connection;
        std::vector<SinkRecord> sinks;
        bool done = false;
        bool failed = false;
    } request{&connection, {}};
    pa_operation* operation = pa_context_get_sink_info_list(
        context,
        [](pa_context* c, const pa_sink_info* info, int eol, void* data) {
            auto* r = static_cast<Request*>(data);
            // The callback runs once per sink with eol 0, then once more with a positive eol at
            // the end or a negative one on failure. In that last call info holds no sink, so it
            // must not be read.
            if (eol != 0) {
                r->failed = eol < 0;
                r->done = true;
                r->connection->signal();
                return;
            }
            (void)c;
            SinkRecord record;
            record.index = info->index;
            record.name = info->name != nullptr ? info->name : "";
            record.described = info->description != nullptr;
            record.description = record.described ? info->description : "";
            record.channels = info->channel_map.channels;
            r->sinks.push_back(std::move(record));
        },
        &request);
    connection.await(context, operation, "Enumerating audio devices", "Reading audio devices");
    // An operation also ends when the connection is lost, without its closing callback. Then await
    // returns normally but done is still false, and a partial list must not pass for a complete
    // one.
    if (request.failed || !request.done) {
        throw PianoHostError::audio("Reading audio devices", connection.contextIfReady() != nullptr
                                                                 ? pa_context_errno(connection.contextIfReady())
                                                                 : connection.lastError());
    }
    // The list is a member of a local structure, which is not moved on return by itself; without
    // the move it would be copied.
    return std::move(request.sinks);
}

/// The default sink's name; fails with status 0 when the server has none. Lock held.
std::string readDefaultSinkName(PulseConnection& connection) {
    static constexpr const char* label = "Reading the default audio output";
    pa_context* context = connection.readyContext(label);
    struct Request {
        PulseConnection* connection;
        std::optional<std::string> name;
        bool answered = false;
    } request{&connection, {}};
    pa_operation* operation = pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* info, void* data) {
            auto* r = static_cast<Request*>(data);
            // Kept apart from the name: no answer is a failed request, while an answer without a
            // name means that the server has no default.
            r->answered = info != nullptr;
            if (info != nullptr && info->default_sink_name != nullptr) r->name = info->default_sink_name;
            r->connection->signal();
        },
        &request);
    connection.await(context, operation, label);
    if (!request.answered) {
        throw PianoHostError::audio(label, connection.contextIfReady() != nullptr
                                               ? pa_context_errno(connection.contextIfReady())
                                               : connection.lastError());
    }
    if (!request.name || request.name->empty()) throw PianoHostError::audio(label, 0);
    return *request.name;
}

}  // namespace

std::locale PulseDeviceSystem::userCollationLocale() {
    try {
        return std::locale("");
    } catch (const std::runtime_error&) {
        // The constructor above throws when the requested locale is not available on the system.
        // The classic locale exists everywhere, so devices can still be sorted.
        return std::locale::classic();
    }
}

PulseDeviceSystem::PulseDeviceSystem() : PulseDeviceSystem(userCollationLocale()) {}

PulseDeviceSystem::PulseDeviceSystem(std::locale collationLocale) : collationLocale_(std::move(collationLocale)) {}

PulseDeviceSystem::~PulseDeviceSystem() {
    // Removed first, so that no change notice reaches the listener while this object is being
    // destroyed.
    removeChangeListener();
}

std::vector<AudioOutputDevice> PulseDeviceSystem::audioOutputDevices() {
    PulseConnection& connection = PulseConnection::instance();
    std::vector<SinkRecord> sinks;
    std::string defaultName;
    {
        // The scope ends the lock before filtering and sorting, which need only the copies and
        // would otherwise hold up the main loop.
        PulseLock lock(connection.mainloop());
        sinks = readSinks(connection);
        defaultName = readDefaultSinkName(connection);
    }
    bool defaultListed = false;
    std::vector<AudioOutputDevice> devices;
    for (const SinkRecord& sink : sinks) {
        // Sinks without channels or description are left out before the default is looked for.
        // With sinks "a" (described) and "b" (not described) and "b" as the default, defaultListed
        // stays false and the call throws below.
        if (sink.channels == 0 || !sink.described) continue;
        const bool isDefault = sink.name == defaultName;
        defaultListed = defaultListed || isDefault;
        devices.push_back({sink.index, sink.name, sink.description, isDefault});
    }
    // Also reached when the default sink appeared or changed between the two reads, so a returned
    // list has its default marked.
    if (!defaultListed) throw PianoHostError::audio("Reading the default audio output", 0);
    sortOutputDevices(devices, collationLocale_);
    return devices;
}

uint32_t PulseDeviceSystem::defaultOutputDeviceID() {
    static constexpr const char* label = "Reading the default audio output";
    PulseConnection& connection = PulseConnection::instance();
    PulseLock lock(connection.mainloop());
    const std::string name = readDefaultSinkName(connection);
    // Fetched again because reading the name waited with the lock released, and the connection may
    // have been replaced meanwhile.
    pa_context* context = connection.readyContext(label);
    struct Request {
        PulseConnection* connection;
        std::optional<uint32_t> index;
        bool missing = false;
        int error = 0;
    } request{&connection, {}};
    pa_operation* operation = pa_context_get_sink_info_by_name(
        context, name.c_str(),
        [](pa_context* c, const pa_sink_info* info, int eol, void* data) {
            auto* r = static_cast<Request*>(data);
            if (eol < 0) {
                r->error = pa_context_errno(c);
                r->missing = r->error == PA_ERR_NOENTITY;
            } else if (eol == 0 && info != nullptr && info->channel_map.channels > 0) {
                r->index = info->index;
            }
            r->connection->signal();
        },
        &request);
    connection.await(context, operation, label);
    if (request.index) return *request.index;
    // A default that names no sink (it vanished in between) is "no default": status 0.
    throw PianoHostError::audio(label, request.missing ? 0 : request.error);
}

uint32_t PulseDeviceSystem::outputDeviceID(const std::optional<std::string>& name) {
    // Both lookups are passed as functions, so the resolver can run the one it needs, and each
    // takes the lock for itself.
    return resolveOutputDeviceID(
        name, [this] { return audioOutputDevices(); }, [this] { return defaultOutputDeviceID(); });
}

bool PulseDeviceSystem::setChangeListener(std::function<void(AudioSystemChange)> listener) {
    // Passes the function that fetches the connection instead of a reference, so the object is
    // looked up when needed; shutdown() may have replaced an earlier one.
    return listener_.set(&PulseConnection::instance, std::move(listener));
}

void PulseDeviceSystem::removeChangeListener() {
    listener_.remove(&PulseConnection::instance);
}

}  // namespace quillora
