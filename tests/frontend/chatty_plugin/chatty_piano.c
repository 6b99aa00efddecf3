/* A test instrument that talks on standard output while it renders, the way some plug-ins print
 * debug text: C stdio, a raw write(2) to descriptor 1, once every 16 runs. It sounds a decaying
 * sine for each note-on so that a render through it is audible.
 *
 * Controller 119 (on any channel) asks for misbehaviour on demand: value 1 writes "going quiet",
 * then a line without its end to descriptor 2 and stops the chatter (so the line stays open);
 * value 2 makes every later state save take three seconds and says so on descriptor 2; value 3
 * floods standard error from then on, every run writing one line 50 times and then 50 different
 * lines; value 4 starts a helper process (sleep) with posix_spawn, value 5 with fork and exec, and
 * says "chatty piano: started helper <pid>" on descriptor 2. QUILLORA_CHATTY_HELPER=spawn or fork
 * in the environment starts one that way when the plug-in is instantiated. */
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <math.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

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
    int quiet;
    int flooding;
    unsigned long floodLines;
    atomic_int slowSaves;
} Chatty;

/* Starts `sleep 30` as a child, by posix_spawn or by fork and exec, and names its pid on descriptor 2. */
static void startHelper(int byFork) {
    char* const argv[] = {"sleep", "30", NULL};
    pid_t pid = -1;
    if (byFork) {
        pid = fork();
        if (pid == 0) {
            execve("/bin/sleep", argv, environ);
            _exit(127);
        }
    } else if (posix_spawn(&pid, "/bin/sleep", NULL, NULL, argv, environ) != 0) {
        pid = -1;
    }
    char line[64];
    const int length = snprintf(line, sizeof line, "chatty piano: started helper %d\n", (int)pid);
    if (length > 0 && write(2, line, (size_t)length) < 0) {
        /* best effort */
    }
}

static void flood(Chatty* self) {
    static const char same[] = "chatty piano: the same complaint once more\n";
    for (int i = 0; i < 50; ++i) {
        if (write(2, same, sizeof same - 1) < 0) return;
    }
    char line[64];
    for (int i = 0; i < 50; ++i) {
        const int length = snprintf(line, sizeof line, "chatty piano: flood line %lu\n", ++self->floodLines);
        if (length > 0 && write(2, line, (size_t)length) < 0) return;
    }
}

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
    const char* helper = getenv("QUILLORA_CHATTY_HELPER");
    if (helper && !strcmp(helper, "spawn")) startHelper(0);
    if (helper && !strcmp(helper, "fork")) startHelper(1);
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
        if ((bytes[0] & 0xF0) == 0xB0 && event->body.size >= 3 && bytes[1] == 119) {
            if (bytes[2] == 1 && !self->quiet) {
                static const char open[] = "chatty piano: going quiet\nchatty piano: a line left open";
                if (write(2, open, sizeof open - 1) < 0) {
                    /* best effort */
                }
                self->quiet = 1;
            } else if (bytes[2] == 3) {
                self->flooding = 1;
            } else if (bytes[2] == 4 || bytes[2] == 5) {
                startHelper(bytes[2] == 5);
            } else if (bytes[2] == 2) {
                atomic_store(&self->slowSaves, 1);
                static const char slow[] = "chatty piano: saves are slow from now on\n";
                if (write(2, slow, sizeof slow - 1) < 0) {
                    /* best effort */
                }
            }
        }
        if ((bytes[0] & 0xF0) == 0x90 && event->body.size >= 3 && bytes[2] > 0) {
            self->frequency = 440.0 * pow(2.0, (bytes[1] - 69) / 12.0);
            self->level = bytes[2] / 127.0f * 0.5f;
        }
    }
    render(self, at, frames);
    ++self->runs;
    if (self->flooding) flood(self);
    if (self->quiet || self->runs % 16 != 1) return;
    printf("chatty piano: stdio chatter, run %lu\n", self->runs);
    static const char raw[] = "chatty piano: raw chatter on descriptor 1\n";
    if (write(1, raw, sizeof raw - 1) < 0) {
        /* nothing to do: chatter is best effort */
    }
}

static void cleanup(LV2_Handle instance) { free(instance); }

/* The state holds nothing; a save may be made slow on purpose. */
static LV2_State_Status save(LV2_Handle instance, LV2_State_Store_Function store, LV2_State_Handle handle,
                             uint32_t flags, const LV2_Feature* const* features) {
    (void)store;
    (void)handle;
    (void)flags;
    (void)features;
    Chatty* self = (Chatty*)instance;
    if (atomic_load(&self->slowSaves)) sleep(3);
    return LV2_STATE_SUCCESS;
}

static LV2_State_Status restore(LV2_Handle instance, LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle,
                                uint32_t flags, const LV2_Feature* const* features) {
    (void)instance;
    (void)retrieve;
    (void)handle;
    (void)flags;
    (void)features;
    return LV2_STATE_SUCCESS;
}

static const void* extension_data(const char* uri) {
    static const LV2_State_Interface state = {save, restore};
    return strcmp(uri, LV2_STATE__interface) == 0 ? &state : NULL;
}

static const LV2_Descriptor descriptor = {
    "urn:quillora:test:chatty-piano", instantiate, connect_port, activate, run, NULL, cleanup, extension_data,
};

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) { return index == 0 ? &descriptor : NULL; }
