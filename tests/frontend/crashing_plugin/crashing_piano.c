/* A test instrument that brings its host down on purpose when a note is struck, in the way the note
 * asks: key 60 writes through a null pointer (SIGSEGV), key 61 recurses until its stack overflows
 * (SIGSEGV on a stack with no room left), key 62 aborts (SIGABRT). Any other note plays silence. */
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>
#include <stdlib.h>
#include <string.h>

enum { PORT_MIDI = 0, PORT_LEFT = 1, PORT_RIGHT = 2 };

typedef struct {
    const LV2_Atom_Sequence* midi;
    float* left;
    float* right;
    LV2_URID midiEvent;
} Crashing;

static LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char* bundle,
                              const LV2_Feature* const* features) {
    (void)descriptor;
    (void)rate;
    (void)bundle;
    const LV2_URID_Map* map = NULL;
    for (int i = 0; features && features[i]; ++i) {
        if (!strcmp(features[i]->URI, LV2_URID__map)) map = (const LV2_URID_Map*)features[i]->data;
    }
    if (!map) return NULL;
    Crashing* self = (Crashing*)calloc(1, sizeof(Crashing));
    if (!self) return NULL;
    self->midiEvent = map->map(map->handle, LV2_MIDI__MidiEvent);
    return self;
}

static void connect_port(LV2_Handle instance, uint32_t port, void* data) {
    Crashing* self = (Crashing*)instance;
    switch (port) {
        case PORT_MIDI: self->midi = (const LV2_Atom_Sequence*)data; break;
        case PORT_LEFT: self->left = (float*)data; break;
        case PORT_RIGHT: self->right = (float*)data; break;
        default: break;
    }
}

/* Each level keeps a page of its own on the stack, so the recursion cannot be turned into a loop. */
static int overflow(volatile int depth) {
    volatile char page[4096];
    page[0] = (char)depth;
    page[4095] = (char)(depth >> 8);
    return overflow(depth + 1) + page[0] + page[4095];
}

static void crash(uint8_t key) {
    switch (key) {
        case 60: {
            volatile int* nowhere = NULL;
            *nowhere = 1;
            break;
        }
        case 61: overflow(0); break;
        case 62: abort();
        default: break;
    }
}

static void run(LV2_Handle instance, uint32_t frames) {
    Crashing* self = (Crashing*)instance;
    LV2_ATOM_SEQUENCE_FOREACH(self->midi, event) {
        if (event->body.type != self->midiEvent || event->body.size < 3) continue;
        const uint8_t* bytes = (const uint8_t*)(event + 1);
        if ((bytes[0] & 0xF0) == 0x90 && bytes[2] > 0) crash(bytes[1]);
    }
    memset(self->left, 0, frames * sizeof(float));
    memset(self->right, 0, frames * sizeof(float));
}

static void cleanup(LV2_Handle instance) { free(instance); }

static const LV2_Descriptor descriptor = {
    "urn:quillora:test:crashing-piano", instantiate, connect_port, NULL, run, NULL, cleanup, NULL,
};

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) { return index == 0 ? &descriptor : NULL; }
