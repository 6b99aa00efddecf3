/* A test instrument that talks on standard output while it renders, the way some plug-ins print
 * debug text: C stdio, a raw write(2) to descriptor 1, once per run. It sounds a decaying sine
 * for each note-on so that a render through it is audible. */
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { PORT_MIDI = 0, PORT_LEFT = 1, PORT_RIGHT = 2 };

typedef struct {
    const LV2_Atom_Sequence* midi;
    float* left;
    float* right;
    LV2_URID midiEvent;
    double rate;
    double phase;
    double frequency;
    float level;
    unsigned long runs;
} Chatty;

static LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char* bundle,
                              const LV2_Feature* const* features) {
    (void)descriptor;
    (void)bundle;
    const LV2_URID_Map* map = NULL;
    for (int i = 0; features && features[i]; ++i) {
        if (!strcmp(features[i]->URI, LV2_URID__map)) map = (const LV2_URID_Map*)features[i]->data;
    }
    if (!map) return NULL;
    Chatty* self = (Chatty*)calloc(1, sizeof(Chatty));
    if (!self) return NULL;
    self->midiEvent = map->map(map->handle, LV2_MIDI__MidiEvent);
    self->rate = rate;
    self->frequency = 440.0;
    return self;
}

static void connect_port(LV2_Handle instance, uint32_t port, void* data) {
    Chatty* self = (Chatty*)instance;
    switch (port) {
        case PORT_MIDI: self->midi = (const LV2_Atom_Sequence*)data; break;
        case PORT_LEFT: self->left = (float*)data; break;
        case PORT_RIGHT: self->right = (float*)data; break;
        default: break;
    }
}

static void activate(LV2_Handle instance) {
    Chatty* self = (Chatty*)instance;
    self->level = 0.0f;
    self->phase = 0.0;
}

static void render(Chatty* self, uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; ++i) {
        const float sample = self->level * (float)sin(self->phase);
        self->phase += 2.0 * M_PI * self->frequency / self->rate;
        if (self->phase > 2.0 * M_PI) self->phase -= 2.0 * M_PI;
        self->level *= 0.99995f;
        self->left[i] = sample;
        self->right[i] = sample;
    }
}

static void run(LV2_Handle instance, uint32_t frames) {
    Chatty* self = (Chatty*)instance;
    uint32_t at = 0;
    LV2_ATOM_SEQUENCE_FOREACH(self->midi, event) {
        if (event->body.type != self->midiEvent) continue;
        const uint8_t* bytes = (const uint8_t*)(event + 1);
        uint32_t offset = (uint32_t)event->time.frames;
        if (offset > frames) offset = frames;
        render(self, at, offset);
        at = offset;
        if ((bytes[0] & 0xF0) == 0x90 && event->body.size >= 3 && bytes[2] > 0) {
            self->frequency = 440.0 * pow(2.0, (bytes[1] - 69) / 12.0);
            self->level = bytes[2] / 127.0f * 0.5f;
        }
    }
    render(self, at, frames);
    ++self->runs;
    printf("chatty piano: stdio chatter, run %lu\n", self->runs);
    static const char raw[] = "chatty piano: raw chatter on descriptor 1\n";
    if (write(1, raw, sizeof raw - 1) < 0) {
        /* nothing to do: chatter is best effort */
    }
}

static void cleanup(LV2_Handle instance) { free(instance); }

static const LV2_Descriptor descriptor = {
    "urn:quillora:test:chatty-piano", instantiate, connect_port, activate, run, NULL, cleanup, NULL,
};

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) { return index == 0 ? &descriptor : NULL; }
