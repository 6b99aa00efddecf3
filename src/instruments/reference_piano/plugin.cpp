// LV2 entry points of the reference piano: ports, activation, MIDI and patch input, settings
// notifications and the state interface.
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <thread>
#include <utility>

#include "piano_settings.hpp"
#include "voice_engine.hpp"
#include "zone_store.hpp"

namespace quillora::refpiano {
namespace {

constexpr const char* pluginUri = "urn:quillora:reference-piano";
// Adjacent string literals join, so the argument must be a literal: "tone" gives
// "urn:quillora:reference-piano#tone". These URIs are also the keys of saved state, so changing
// one makes older states lose that setting.
#define QUILLORA_PIANO_PROPERTY(name) "urn:quillora:reference-piano#" name

// The numbers are the port indices a host passes to connectPort, and must agree with the plug-in's
// Turtle description.
enum Port : uint32_t { midiIn = 0, audioLeft = 1, audioRight = 2, loadedZonesOut = 3, notifyOut = 4 };

// Ids of the URIs, mapped once at construction, so that run compares integers and has no need to
// call the host's map function while rendering.
struct Uris {
    LV2_URID atomSequence, atomFloat, atomDouble, atomInt, atomLong, atomObject, atomUrid, midiEvent;
    LV2_URID patchSet, patchGet, patchProperty, patchValue;
    LV2_URID tone, dynamics, release, volume, maxLoadedZones, loadZonesPerSecond;

    explicit Uris(const LV2_URID_Map& map)
        : atomSequence(map.map(map.handle, LV2_ATOM__Sequence)),
          atomFloat(map.map(map.handle, LV2_ATOM__Float)),
          atomDouble(map.map(map.handle, LV2_ATOM__Double)),
          atomInt(map.map(map.handle, LV2_ATOM__Int)),
          atomLong(map.map(map.handle, LV2_ATOM__Long)),
          atomObject(map.map(map.handle, LV2_ATOM__Object)),
          atomUrid(map.map(map.handle, LV2_ATOM__URID)),
          midiEvent(map.map(map.handle, LV2_MIDI__MidiEvent)),
          patchSet(map.map(map.handle, LV2_PATCH__Set)),
          patchGet(map.map(map.handle, LV2_PATCH__Get)),
          patchProperty(map.map(map.handle, LV2_PATCH__property)),
          patchValue(map.map(map.handle, LV2_PATCH__value)),
          tone(map.map(map.handle, QUILLORA_PIANO_PROPERTY("tone"))),
          dynamics(map.map(map.handle, QUILLORA_PIANO_PROPERTY("dynamics"))),
          release(map.map(map.handle, QUILLORA_PIANO_PROPERTY("release"))),
          volume(map.map(map.handle, QUILLORA_PIANO_PROPERTY("volume"))),
          maxLoadedZones(map.map(map.handle, QUILLORA_PIANO_PROPERTY("maxLoadedZones"))),
          loadZonesPerSecond(map.map(map.handle, QUILLORA_PIANO_PROPERTY("loadZonesPerSecond"))) {}
};

/// The settings as the state interface's `save` reads them: `save` may run on another thread while
/// `run` changes the sound settings (a patch:Set from the editor), so `run` and `restore` publish the
/// settings here, whole, once per call, and `save` reads only this. A sequence lock: the reader
/// retries while a publication is under way, so a save holds the settings as one `run` or `restore`
/// left them, never a mix of two.
///
/// Threads: `publish` from one thread at a time (`run` or `restore`, never both); `read` from any.
class PublishedSettings {
public:
    void publish(const PianoSettings& s) noexcept {
        const uint64_t sequence = sequence_.load(std::memory_order_relaxed);
        sequence_.store(sequence + 1, std::memory_order_relaxed);
        // Release stores: a reader that sees any new value also sees the odd sequence before it.
        tone_.store(s.tone, std::memory_order_release);
        dynamics_.store(s.dynamics, std::memory_order_release);
        releaseSeconds_.store(s.releaseSeconds, std::memory_order_release);
        volume_.store(s.volume, std::memory_order_release);
        maxLoadedZones_.store(s.maxLoadedZones, std::memory_order_release);
        loadZonesPerSecond_.store(s.loadZonesPerSecond, std::memory_order_release);
        sequence_.store(sequence + 2, std::memory_order_release);
    }
    PianoSettings read() const noexcept {
        for (int attempt = 0;; ++attempt) {
            const uint64_t before = sequence_.load(std::memory_order_acquire);
            PianoSettings s;
            s.tone = tone_.load(std::memory_order_acquire);
            s.dynamics = dynamics_.load(std::memory_order_acquire);
            s.releaseSeconds = releaseSeconds_.load(std::memory_order_acquire);
            s.volume = volume_.load(std::memory_order_acquire);
            s.maxLoadedZones = maxLoadedZones_.load(std::memory_order_acquire);
            s.loadZonesPerSecond = loadZonesPerSecond_.load(std::memory_order_acquire);
            const uint64_t after = sequence_.load(std::memory_order_relaxed);
            if (before == after && before % 2 == 0) return s;
            // The writer is between its stores and never waits for anything, so this is short.
            if (attempt > 64) std::this_thread::yield();
        }
    }

private:
    std::atomic<uint64_t> sequence_{0};
    std::atomic<float> tone_{0};
    std::atomic<float> dynamics_{0};
    std::atomic<float> releaseSeconds_{0};
    std::atomic<float> volume_{0};
    std::atomic<int> maxLoadedZones_{0};
    std::atomic<float> loadZonesPerSecond_{0};
};

/// One plug-in instance. The loader thread lives from instantiation to cleanup; loading begins at
/// the first activation, so state restored before that (speed and zone limits) applies to every zone.
///
/// Threads: `save` may run while `run` runs (it reads `published` only); everything else one at a time.
struct ReferencePiano {
    ReferencePiano(const LV2_URID_Map& map, double rate, const std::filesystem::path& samples)
        : uris(map), voices(store), loader(store, samples) {
        // The forge takes a non-const pointer but only calls through it to look up its atom types,
        // so casting const away changes nothing in the host's map.
        lv2_atom_forge_init(&forge, const_cast<LV2_URID_Map*>(&map));
        voices.prepare(rate);
        applySettings(settings);
    }

    // Hands the settings to every user of them, for construction and restore. handlePatch does the
    // same without setLimits, because a patch cannot change the loader's limits.
    void applySettings(const PianoSettings& next) {
        settings = next;
        published.publish(settings);
        voices.setSettings(settings);
        loader.setLimits(settings.maxLoadedZones, settings.loadZonesPerSecond);
    }

    Uris uris;
    PianoSettings settings;
    PublishedSettings published;
    /// Set by a patch:Set in `run`; `run` publishes the settings once at the end of its block.
    bool settingsChanged = false;
    ZoneStore store;
    VoiceEngine voices;
    LV2_Atom_Forge forge{};
    /// Set when the settings changed outside `run` (state restored) or a patch:Get asked for them;
    /// the next `run` announces every setting on the notify port.
    std::atomic<bool> announceSettings{true};
    // The port buffers belong to the host. They are null until connectPort sets them, so run
    // checks each one before use.
    const LV2_Atom_Sequence* midi = nullptr;
    LV2_Atom_Sequence* notify = nullptr;
    float* left = nullptr;
    float* right = nullptr;
    float* loadedZones = nullptr;
    SampleLoader loader;  // declared last: joined first on destruction, before the store goes
};

// A null result tells the host that the instance could not be made: no map feature, no bundle
// path, a rate of zero or less, no samples directory, or a standard exception, which is caught
// here because it must not cross the C interface.
LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char* bundlePath, const LV2_Feature* const* features) {
    const LV2_URID_Map* map = nullptr;
    // The feature list ends with a null entry, and the list pointer itself may be null.
    for (int i = 0; features != nullptr && features[i] != nullptr; ++i) {
        if (std::strcmp(features[i]->URI, LV2_URID__map) == 0) {
            map = static_cast<const LV2_URID_Map*>(features[i]->data);
        }
    }
    if (map == nullptr || bundlePath == nullptr || rate <= 0) return nullptr;
    try {
        const std::filesystem::path samples = std::filesystem::path(bundlePath) / "samples";
        if (!std::filesystem::is_directory(samples)) return nullptr;
        // The host holds the instance from here on and gives it back through cleanup.
        return new ReferencePiano(*map, rate, samples);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Only stores the pointer; a host may call this again between runs to move a buffer. An unknown
// index is ignored.
void connectPort(LV2_Handle handle, uint32_t port, void* data) {
    auto* self = static_cast<ReferencePiano*>(handle);
    switch (port) {
        case midiIn:
            self->midi = static_cast<const LV2_Atom_Sequence*>(data);
            break;
        case audioLeft:
            self->left = static_cast<float*>(data);
            break;
        case audioRight:
            self->right = static_cast<float*>(data);
            break;
        case loadedZonesOut:
            self->loadedZones = static_cast<float*>(data);
            break;
        case notifyOut:
            self->notify = static_cast<LV2_Atom_Sequence*>(data);
            break;
        default:
            break;
    }
}

// The descriptor has no deactivate, so nothing stops the loader between activations, and a later
// activation calls start again.
void activate(LV2_Handle handle) {
    auto* self = static_cast<ReferencePiano*>(handle);
    self->voices.reset();
    self->loader.start();
}

/// Whether a patch property names one of the sound settings (the loader's limits are not patchable).
bool isSoundSetting(const Uris& u, LV2_URID property) {
    return property == u.tone || property == u.dynamics || property == u.release || property == u.volume;
}

/// A number atom of any of the atom number types; NaN for anything else.
double atomNumber(const Uris& u, const LV2_Atom* atom) {
    // A patch:Set without a value arrives here as null; the NaN then makes clampSetting keep the
    // current setting.
    if (atom == nullptr) return std::nan("");
    // An atom's size counts its body without the header. Checking it along with the type keeps the
    // read inside the atom when the sender's size does not fit the type.
    if (atom->type == u.atomFloat && atom->size == sizeof(float))
        return reinterpret_cast<const LV2_Atom_Float*>(atom)->body;
    if (atom->type == u.atomDouble && atom->size == sizeof(double)) {
        return reinterpret_cast<const LV2_Atom_Double*>(atom)->body;
    }
    if (atom->type == u.atomInt && atom->size == sizeof(int32_t))
        return reinterpret_cast<const LV2_Atom_Int*>(atom)->body;
    if (atom->type == u.atomLong && atom->size == sizeof(int64_t)) {
        return static_cast<double>(reinterpret_cast<const LV2_Atom_Long*>(atom)->body);
    }
    return std::nan("");
}

/// Applies a patch:Set of one of the sound settings, or notes a patch:Get. Realtime-safe.
void handlePatch(ReferencePiano& self, const LV2_Atom_Object* object) {
    const Uris& u = self.uris;
    if (object->body.otype == u.patchGet) {
        self.announceSettings.store(true, std::memory_order_relaxed);
        return;
    }
    if (object->body.otype != u.patchSet) return;
    const LV2_Atom* property = nullptr;
    const LV2_Atom* value = nullptr;
    lv2_atom_object_get(object, u.patchProperty, &property, u.patchValue, &value, 0);
    if (property == nullptr || property->type != u.atomUrid) return;
    const LV2_URID key = reinterpret_cast<const LV2_Atom_URID*>(property)->body;
    if (!isSoundSetting(u, key)) return;
    PianoSettings next = self.settings;
    const double number = atomNumber(u, value);
    if (key == u.tone) next.tone = clampSetting(number, next.tone, 0.0f, 1.0f);
    if (key == u.dynamics) next.dynamics = clampSetting(number, next.dynamics, 0.0f, 1.0f);
    if (key == u.release) {
        next.releaseSeconds = clampSetting(number, next.releaseSeconds, minimumReleaseSeconds, maximumReleaseSeconds);
    }
    if (key == u.volume) next.volume = clampSetting(number, next.volume, 0.0f, maximumVolume);
    self.settings = next;
    self.settingsChanged = true;
    self.voices.setSettings(next);
    self.announceSettings.store(true, std::memory_order_relaxed);
}

/// Writes one patch:Set per sound setting into the notify sequence, as far as it fits.
void announce(ReferencePiano& self) {
    const Uris& u = self.uris;
    LV2_Atom_Forge& forge = self.forge;
    // On entry the host has put the room for the sequence's body into atom.size. It must be read
    // before the forge writes its own header over it; the header's size is added back because the
    // capacity leaves it out.
    const uint32_t capacity = self.notify->atom.size;
    lv2_atom_forge_set_buffer(&forge, reinterpret_cast<uint8_t*>(self.notify), sizeof(LV2_Atom) + capacity);
    LV2_Atom_Forge_Frame sequenceFrame;
    lv2_atom_forge_sequence_head(&forge, &sequenceFrame, 0);
    const PianoSettings& s = self.settings;
    for (auto [key, value] : {std::pair{u.tone, s.tone}, std::pair{u.dynamics, s.dynamics},
                              std::pair{u.release, s.releaseSeconds}, std::pair{u.volume, s.volume}}) {
        LV2_Atom_Forge_Frame objectFrame;
        // Gives 0 when not even the time stamp fits, and the remaining settings are then left out.
        // Every event carries frame 0, which keeps the sequence in time order.
        if (!lv2_atom_forge_frame_time(&forge, 0)) break;
        lv2_atom_forge_object(&forge, &objectFrame, 0, u.patchSet);
        lv2_atom_forge_key(&forge, u.patchProperty);
        lv2_atom_forge_urid(&forge, key);
        lv2_atom_forge_key(&forge, u.patchValue);
        lv2_atom_forge_float(&forge, value);
        lv2_atom_forge_pop(&forge, &objectFrame);
    }
    // Frames close in the reverse order of opening: each object inside the loop, the sequence
    // last.
    lv2_atom_forge_pop(&forge, &sequenceFrame);
}

void run(LV2_Handle handle, uint32_t frames) {
    auto* self = static_cast<ReferencePiano*>(handle);
    if (self->loadedZones != nullptr) *self->loadedZones = static_cast<float>(self->store.loadedCount());
    uint32_t done = 0;
    const bool canRender = self->left != nullptr && self->right != nullptr;
    if (self->midi != nullptr) {
        LV2_ATOM_SEQUENCE_FOREACH(self->midi, event) {
            if (event->body.type == self->uris.atomObject) {
                handlePatch(*self, reinterpret_cast<const LV2_Atom_Object*>(&event->body));
                continue;
            }
            if (event->body.type != self->uris.midiEvent || !canRender) continue;
            const int64_t at = event->time.frames;
            const uint32_t until = at <= done ? done : (at >= frames ? frames : static_cast<uint32_t>(at));
            if (until > done) {
                self->voices.render(until - done, self->left + done, self->right + done);
                done = until;
            }
            self->voices.handleMidi(static_cast<const uint8_t*>(LV2_ATOM_BODY_CONST(&event->body)), event->body.size);
        }
    }
    // Once per block, after every patch of the block: a save sees the block's settings whole.
    if (self->settingsChanged) {
        self->settingsChanged = false;
        self->published.publish(self->settings);
    }
    if (self->notify != nullptr) {
        if (self->announceSettings.exchange(false, std::memory_order_relaxed)) {
            announce(*self);
        } else {
            self->notify->atom.type = self->uris.atomSequence;
            self->notify->atom.size = sizeof(LV2_Atom_Sequence_Body);
            self->notify->body.unit = 0;
            self->notify->body.pad = 0;
        }
    }
    if (canRender && frames > done) self->voices.render(frames - done, self->left + done, self->right + done);
}

void cleanup(LV2_Handle handle) {
    delete static_cast<ReferencePiano*>(handle);
}

LV2_State_Status storeFloat(LV2_State_Store_Function store, LV2_State_Handle handle, const Uris& uris, LV2_URID key,
                            float value) {
    // The address is that of a parameter and ends with this call; LV2 requires the host to copy
    // the value before store returns. The flags say that plain bytes suffice and that they may
    // move to another machine.
    return store(handle, key, &value, sizeof value, uris.atomFloat, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
}

LV2_State_Status saveState(LV2_Handle instance, LV2_State_Store_Function store, LV2_State_Handle handle, uint32_t,
                           const LV2_Feature* const*) {
    auto* self = static_cast<ReferencePiano*>(instance);
    const Uris& u = self->uris;
    // Never `settings` itself: `run` may be changing it on another thread.
    const PianoSettings s = self->published.read();
    // An atom Int is 32 bits wide, so the count is stored through a type of exactly that size.
    const int32_t maxZones = s.maxLoadedZones;
    LV2_State_Status status = LV2_STATE_SUCCESS;
    for (auto [key, value] :
         {std::pair{u.tone, s.tone}, std::pair{u.dynamics, s.dynamics}, std::pair{u.release, s.releaseSeconds},
          std::pair{u.volume, s.volume}, std::pair{u.loadZonesPerSecond, s.loadZonesPerSecond}}) {
        // A failed store does not stop the rest: every value is still offered, and the error is
        // returned at the end.
        if (storeFloat(store, handle, u, key, value) != LV2_STATE_SUCCESS) status = LV2_STATE_ERR_UNKNOWN;
    }
    if (store(handle, u.maxLoadedZones, &maxZones, sizeof maxZones, u.atomInt,
              LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE) != LV2_STATE_SUCCESS) {
        status = LV2_STATE_ERR_UNKNOWN;
    }
    return status;
}

/// A stored number of any of the atom number types; NaN when absent or of another type.
double retrieveNumber(LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle, const Uris& u, LV2_URID key,
                      bool& badType) {
    size_t size = 0;
    uint32_t type = 0;
    uint32_t flags = 0;
    const void* data = retrieve(handle, key, &size, &type, &flags);
    // An absent key is no error: badType stays as it is, and the caller keeps its current value.
    if (data == nullptr) return std::nan("");
    // The argument only selects the type to read: float{} makes value a float of 4 bytes, and any
    // other stored size is refused. The bytes are copied because the host's pointer need not be
    // aligned for that type.
    auto read = [&](auto value) {
        if (size != sizeof value) {
            badType = true;
            return std::nan("");
        }
        std::memcpy(&value, data, sizeof value);
        return static_cast<double>(value);
    };
    if (type == u.atomFloat) return read(float{});
    if (type == u.atomDouble) return read(double{});
    if (type == u.atomInt) return read(int32_t{});
    if (type == u.atomLong) return read(int64_t{});
    badType = true;
    return std::nan("");
}

LV2_State_Status restoreState(LV2_Handle instance, LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle,
                              uint32_t, const LV2_Feature* const*) {
    auto* self = static_cast<ReferencePiano*>(instance);
    const Uris& u = self->uris;
    // Starts from the current settings, so a state that holds only some of the values changes only
    // those.
    PianoSettings s = self->settings;
    bool badType = false;
    // All reads share one flag that is set but never cleared, so a single bad value is still known
    // after the last read.
    auto number = [&](LV2_URID key) { return retrieveNumber(retrieve, handle, u, key, badType); };
    s.tone = clampSetting(number(u.tone), s.tone, 0.0f, 1.0f);
    s.dynamics = clampSetting(number(u.dynamics), s.dynamics, 0.0f, 1.0f);
    s.releaseSeconds = clampSetting(number(u.release), s.releaseSeconds, minimumReleaseSeconds, maximumReleaseSeconds);
    s.volume = clampSetting(number(u.volume), s.volume, 0.0f, maximumVolume);
    s.loadZonesPerSecond =
        clampSetting(number(u.loadZonesPerSecond), s.loadZonesPerSecond, 0.0f, unlimitedLoadZonesPerSecond);
    // The count is clamped first and then loses any fraction, since it may have been stored as a
    // float or double.
    s.maxLoadedZones = clampZoneCount(number(u.maxLoadedZones), s.maxLoadedZones);
    self->applySettings(s);
    // The next run tells the host and an open editor about the restored sound settings.
    self->announceSettings.store(true, std::memory_order_relaxed);
    // The error does not undo anything: the values that could be read are already in force.
    return badType ? LV2_STATE_ERR_BAD_TYPE : LV2_STATE_SUCCESS;
}

// The table is static because the host keeps the pointer after this call. Null tells it that an
// extension is not supported.
const void* extensionData(const char* uri) {
    static const LV2_State_Interface state{saveState, restoreState};
    return std::strcmp(uri, LV2_STATE__interface) == 0 ? &state : nullptr;
}

// The entries follow the field order of LV2_Descriptor; the null stands in the place of
// deactivate.
const LV2_Descriptor descriptor{pluginUri, instantiate, connectPort, activate, run, nullptr, cleanup, extensionData};

}  // namespace
}  // namespace quillora::refpiano

// Hosts count up from index 0 until they get null, so this library offers one plug-in. C linkage
// keeps the symbol name that they look up.
extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index == 0 ? &quillora::refpiano::descriptor : nullptr;
}
