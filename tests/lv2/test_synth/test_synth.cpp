// A small LV2 instrument for the host's tests. Its worker turns each note-on into the output
// level, so the timing of worker responses shows in the audio; its state holds one property of
// each kind of value the host converts, the options it was given, and a file made by makePath.
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr const char* synthUri = "urn:quillora-test:worker-synth";
constexpr const char* ns = "urn:quillora-test:";

// One plug-in instance, made by instantiate and deleted by cleanup. level carries the result of a
// note from workResponse, or a saved value from restore, to the next run.
struct Synth {
    LV2_URID_Map* map = nullptr;
    LV2_Worker_Schedule* schedule = nullptr;
    // Mapped once in instantiate, so that run compares plain numbers and makes no mapping calls.
    LV2_URID midiEvent = 0, atomFloat = 0, atomInt = 0, atomLong = 0, atomBool = 0, atomString = 0, atomPath = 0,
             atomChunk = 0, atomUrid = 0;

    // The port buffers belong to the host. These pointers are null until connectPort sets them,
    // and run uses them without a check, so the ports must be connected first.
    const float* gain = nullptr;
    float* out = nullptr;
    const LV2_Atom_Sequence* events = nullptr;

    float level = 0;  // set by worker responses only
    float sampleRateOption = 0;
    int32_t maxBlockOption = 0;
    std::string label = "initial";
    std::vector<uint8_t> blob{1, 2, 3};
    int64_t counter = 0;
    bool flag = false;
    LV2_URID choice = 0;

    LV2_URID uri(const std::string& suffix) const { return map->map(map->handle, (ns + suffix).c_str()); }
};

const LV2_Feature* findFeature(const LV2_Feature* const* features, const char* uri) {
    for (; features != nullptr && *features != nullptr; ++features)
        if (std::strcmp((*features)->URI, uri) == 0) return *features;
    return nullptr;
}

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char*, const LV2_Feature* const* features) {
    const auto* map = findFeature(features, LV2_URID__map);
    const auto* schedule = findFeature(features, LV2_WORKER__schedule);
    const auto* options = findFeature(features, LV2_OPTIONS__options);
    if (map == nullptr || schedule == nullptr || options == nullptr) return nullptr;
    auto* synth = new Synth;
    synth->map = static_cast<LV2_URID_Map*>(map->data);
    synth->schedule = static_cast<LV2_Worker_Schedule*>(schedule->data);
    auto id = [&](const char* uri) { return synth->map->map(synth->map->handle, uri); };
    synth->midiEvent = id(LV2_MIDI__MidiEvent);
    synth->atomFloat = id(LV2_ATOM__Float);
    synth->atomInt = id(LV2_ATOM__Int);
    synth->atomLong = id(LV2_ATOM__Long);
    synth->atomBool = id(LV2_ATOM__Bool);
    synth->atomString = id(LV2_ATOM__String);
    synth->atomPath = id(LV2_ATOM__Path);
    synth->atomChunk = id(LV2_ATOM__Chunk);
    synth->atomUrid = id(LV2_ATOM__URID);
    synth->choice = id("urn:quillora-test:choice#first");
    // The list ends at key 0. The type is checked before the cast, so a value of another type is
    // skipped and not misread.
    for (auto* option = static_cast<const LV2_Options_Option*>(options->data); option->key != 0; ++option) {
        if (option->key == id(LV2_PARAMETERS__sampleRate) && option->type == synth->atomFloat) {
            synth->sampleRateOption = *static_cast<const float*>(option->value);
        } else if (option->key == id(LV2_BUF_SIZE__maxBlockLength) && option->type == synth->atomInt) {
            synth->maxBlockOption = *static_cast<const int32_t*>(option->value);
        }
    }
    // The option must agree with the rate argument, compared as float because that is how the
    // option is stored. Without the option the field is still 0, which fails here too. The synth
    // is deleted on a mismatch, as the host gets no handle to clean up.
    if (synth->sampleRateOption != static_cast<float>(rate)) {
        delete synth;
        return nullptr;
    }
    return synth;
}

// Just stores the pointers, since a host may connect ports again between runs. The numbers must
// match the port indices in the plug-in's Turtle description.
void connectPort(LV2_Handle handle, uint32_t port, void* data) {
    auto* synth = static_cast<Synth*>(handle);
    if (port == 0) synth->gain = static_cast<const float*>(data);
    if (port == 1) synth->out = static_cast<float*>(data);
    if (port == 2) synth->events = static_cast<const LV2_Atom_Sequence*>(data);
}

void run(LV2_Handle handle, uint32_t frames) {
    auto* synth = static_cast<Synth*>(handle);
    LV2_ATOM_SEQUENCE_FOREACH(synth->events, event) {
        if (event->body.type != synth->midiEvent || event->body.size != 3) continue;
        const auto* bytes = reinterpret_cast<const uint8_t*>(LV2_ATOM_BODY_CONST(&event->body));
        // The mask drops the MIDI channel. A note-on with velocity 0 means note-off, so it is
        // ignored.
        if ((bytes[0] & 0xF0) == 0x90 && bytes[2] > 0) {
            const uint8_t key = bytes[1];
            // A pointer to a local is enough, because the LV2 worker contract has the host copy
            // the data before this returns.
            synth->schedule->schedule_work(synth->schedule->handle, 1, &key);
        }
    }
    // The loop comes after the events and uses one level for the whole block, whatever the frame
    // offsets of its notes.
    for (uint32_t i = 0; i < frames; ++i) synth->out[i] = synth->level * *synth->gain;
}

void cleanup(LV2_Handle handle) {
    delete static_cast<Synth*>(handle);
}

// Does not touch the Synth, so it can run on another thread while run is busy. Key 64 gives 64 /
// 128 = 0.5, and respond hands that to the host, which passes it to workResponse.
LV2_Worker_Status work(LV2_Handle, LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle responder,
                       uint32_t size, const void* data) {
    if (size != 1) return LV2_WORKER_ERR_UNKNOWN;
    const float level = static_cast<float>(*static_cast<const uint8_t*>(data)) / 128.0f;
    return respond(responder, sizeof level, &level);
}

// LV2 hosts call this in the same context as run, so level needs no lock. A response of another
// size is ignored.
LV2_Worker_Status workResponse(LV2_Handle handle, uint32_t size, const void* data) {
    if (size == sizeof(float)) std::memcpy(&static_cast<Synth*>(handle)->level, data, sizeof(float));
    return LV2_WORKER_SUCCESS;
}

LV2_State_Status save(LV2_Handle handle, LV2_State_Store_Function store, LV2_State_Handle state, uint32_t,
                      const LV2_Feature* const* features) {
    auto* synth = static_cast<Synth*>(handle);
    const uint32_t flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
    store(state, synth->uri("level"), &synth->level, sizeof(float), synth->atomFloat, flags);
    // The size includes the closing zero, which restore relies on when it reads the label as a C
    // string.
    store(state, synth->uri("label"), synth->label.c_str(), synth->label.size() + 1, synth->atomString, flags);
    store(state, synth->uri("blob"), synth->blob.data(), synth->blob.size(), synth->atomChunk, flags);
    store(state, synth->uri("counter"), &synth->counter, sizeof(int64_t), synth->atomLong, flags);
    // An atom Bool is a 32-bit integer, so the C++ bool is widened first.
    const int32_t flag = synth->flag ? 1 : 0;
    store(state, synth->uri("flag"), &flag, sizeof flag, synth->atomBool, flags);
    store(state, synth->uri("choice"), &synth->choice, sizeof(LV2_URID), synth->atomUrid, flags);
    store(state, synth->uri("optionSampleRate"), &synth->sampleRateOption, sizeof(float), synth->atomFloat, flags);
    store(state, synth->uri("optionMaxBlock"), &synth->maxBlockOption, sizeof(int32_t), synth->atomInt, flags);

    const auto* make = findFeature(features, LV2_STATE__makePath);
    const auto* map = findFeature(features, LV2_STATE__mapPath);
    // Without both features the file property is left out and saving still succeeds.
    if (make != nullptr && map != nullptr) {
        auto* makePath = static_cast<LV2_State_Make_Path*>(make->data);
        auto* mapPath = static_cast<LV2_State_Map_Path*>(map->data);
        char* path = makePath->path(makePath->handle, "notes/label.txt");
        std::ofstream(path) << synth->label;
        char* abstract = mapPath->abstract_path(mapPath->handle, path);
        store(state, synth->uri("file"), abstract, std::strlen(abstract) + 1, synth->atomPath, flags);
        // Both strings were allocated for the caller and are released here, after store has used
        // the path.
        std::free(abstract);
        std::free(path);
    }
    return LV2_STATE_SUCCESS;
}

LV2_State_Status restore(LV2_Handle handle, LV2_State_Retrieve_Function retrieve, LV2_State_Handle state, uint32_t,
                         const LV2_Feature* const*) {
    auto* synth = static_cast<Synth*>(handle);
    size_t size = 0;
    uint32_t type = 0, flags = 0;
    // This and the reads below leave the field as it was when the property is missing or has
    // another type.
    if (auto* v = retrieve(state, synth->uri("level"), &size, &type, &flags); v && type == synth->atomFloat)
        std::memcpy(&synth->level, v, sizeof(float));
    if (auto* v = retrieve(state, synth->uri("label"), &size, &type, &flags); v && type == synth->atomString)
        synth->label = static_cast<const char*>(v);
    if (auto* v = retrieve(state, synth->uri("blob"), &size, &type, &flags); v && type == synth->atomChunk) {
        const auto* bytes = static_cast<const uint8_t*>(v);
        synth->blob.assign(bytes, bytes + size);
    }
    if (auto* v = retrieve(state, synth->uri("counter"), &size, &type, &flags); v && type == synth->atomLong)
        std::memcpy(&synth->counter, v, sizeof(int64_t));
    if (auto* v = retrieve(state, synth->uri("flag"), &size, &type, &flags); v && type == synth->atomBool)
        synth->flag = *static_cast<const int32_t*>(v) != 0;
    if (auto* v = retrieve(state, synth->uri("choice"), &size, &type, &flags); v && type == synth->atomUrid)
        std::memcpy(&synth->choice, v, sizeof(LV2_URID));
    // The option values and the file are not read back: the options belong to the current
    // instance, and save makes the file anew.
    return LV2_STATE_SUCCESS;
}

const void* extensionData(const char* uri) {
    // Static because the host goes on using these tables after the call. The null member is the
    // optional end_run callback.
    static const LV2_Worker_Interface worker{work, workResponse, nullptr};
    static const LV2_State_Interface state{save, restore};
    if (std::strcmp(uri, LV2_WORKER__interface) == 0) return &worker;
    if (std::strcmp(uri, LV2_STATE__interface) == 0) return &state;
    return nullptr;
}

// The two null entries are activate and deactivate, which may be left out because the synth has
// nothing to prepare or reset.
const LV2_Descriptor descriptor{synthUri, instantiate, connectPort, nullptr, run, nullptr, cleanup, extensionData};

}  // namespace

// The host counts up from 0 until it gets null, so index 1 ends the list.
extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index == 0 ? &descriptor : nullptr;
}
