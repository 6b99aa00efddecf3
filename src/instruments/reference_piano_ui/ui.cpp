// The reference piano's editor: an X11 user interface drawn with cairo. It shows the four sound
// settings as sliders with a handle (volume in decibels) under the instrument's name, and how many
// sample zones are loaded. The settings are drawn once the plug-in has answered the editor's
// request for them, so defaults never flash by. Settings travel as patch:Set messages
// (written to the plug-in's control input, announced back on its notify output); the zone count
// arrives on the loaded-zones output control. The host calls `idle` about 30 times a second; X
// events are read there, on the UI's own display connection.
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

// After the LV2 headers: Xlib defines macros (Bool, Status) that clash with their field names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo/cairo-xlib.h>
#include <cairo/cairo.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "ui_layout.hpp"

namespace quillora::refpiano::ui {
namespace {

// The host matches this string against the URI the bundle's Turtle data declares for the UI, so
// both must change together.
constexpr const char* uiUri = "urn:quillora:reference-piano#ui";
// These port numbers are indices into the plug-in's own port list and must stay equal to it:
// messages leave on port 0 and arrive on ports 3 and 4.
constexpr uint32_t controlInputPort = 0;
constexpr uint32_t loadedZonesPort = 3;
constexpr uint32_t notifyPort = 4;
// Must equal zoneCount in zone_layout.hpp: 88 keys in steps of 3 give 30 ranges, times 3 velocity
// layers makes 90.
constexpr double totalZones = 90;
/// Idle calls (about 30 a second) to wait for the plug-in's settings before drawing the defaults:
/// a host that does not pass the plug-in's messages on still gets usable sliders.
constexpr int settingsPatience = 60;

// Mapping happens once, here, so that incoming messages are told apart by comparing integers
// instead of strings.
struct Uris {
    LV2_URID atomEventTransfer, atomFloat, atomDouble, atomInt, atomObject, atomUrid;
    LV2_URID patchSet, patchGet, patchProperty, patchValue;
    std::array<LV2_URID, controlCount> properties{};

    explicit Uris(const LV2_URID_Map& map)
        : atomEventTransfer(map.map(map.handle, LV2_ATOM__eventTransfer)),
          atomFloat(map.map(map.handle, LV2_ATOM__Float)),
          atomDouble(map.map(map.handle, LV2_ATOM__Double)),
          atomInt(map.map(map.handle, LV2_ATOM__Int)),
          atomObject(map.map(map.handle, LV2_ATOM__Object)),
          atomUrid(map.map(map.handle, LV2_ATOM__URID)),
          patchSet(map.map(map.handle, LV2_PATCH__Set)),
          patchGet(map.map(map.handle, LV2_PATCH__Get)),
          patchProperty(map.map(map.handle, LV2_PATCH__property)),
          patchValue(map.map(map.handle, LV2_PATCH__value)) {
        // Entry i belongs to the Control whose integer value is i. The same index reaches
        // `values`, `known` and `controlRanges`, so the order of the enum and of that table must
        // agree.
        for (int i = 0; i < controlCount; ++i) properties[i] = map.map(map.handle, controlRanges[i].property);
    }
};

// State of one open editor; the host holds a pointer to it as its handle. X events and port events
// change the fields and set `dirty`, and `idle` does the drawing, so a burst of changes costs one
// redraw.
struct PianoUi {
    PianoUi(const LV2_URID_Map& map, LV2UI_Write_Function write, LV2UI_Controller controller)
        : uris(map), write(write), controller(controller) {
        // The forge must be initialised before the first sendPatch, because it maps the atom types
        // it writes. The C function takes a non-const pointer, hence the cast.
        lv2_atom_forge_init(&forge, const_cast<LV2_URID_Map*>(&map));
        for (int i = 0; i < controlCount; ++i) values[i] = controlRanges[i].defaultValue;
    }

    Uris uris;
    LV2_Atom_Forge forge{};
    LV2UI_Write_Function write;
    LV2UI_Controller controller;
    const LV2UI_Resize* hostResize = nullptr;

    Display* display = nullptr;
    Window window = 0;
    // Stays 0 when the UI is embedded in a host's window; `idle` then does not look for close
    // requests.
    Atom deleteWindow = 0;
    cairo_surface_t* surface = nullptr;
    /// The window's size in pixels; the layout is drawn and hit in pixels divided by `scale`.
    int width = defaultWidth;
    int height = defaultHeight;
    /// The screen's DPI over 96 (X resources' Xft.dpi).
    double scale = 1;
    bool dirty = true;

    // Values are in each setting's own unit, not slider positions; positionOf and valueAt convert
    // between the two.
    std::array<double, controlCount> values{};
    /// Which settings the plug-in has reported.
    std::array<bool, controlCount> known{};
    int idleCalls = 0;
    double loadedZones = 0;
    // Holds the slider grabbed with button 1 and is empty otherwise. While it is set, `receive`
    // ignores reports for that slider.
    std::optional<Control> dragging;
    std::string heading = "Reference Piano";

    // A single unreported setting keeps the answer false until idleCalls reaches 60, about two
    // seconds at 30 calls a second. After that the sliders appear with whatever `values` holds,
    // defaults included.
    bool settingsKnown() const {
        for (bool k : known) {
            if (!k) return idleCalls >= settingsPatience;
        }
        return true;
    }

    // The surface draws through the window and the connection, so it goes first, then the window,
    // then the connection that both need.
    ~PianoUi() {
        if (surface != nullptr) cairo_surface_destroy(surface);
        if (display != nullptr) {
            if (window != 0) XDestroyWindow(display, window);
            XCloseDisplay(display);
        }
    }

    // Builds a patch message on the stack and hands it to the host. With a control it carries a
    // property and a value; without one the object stays empty, which is how instantiate sends its
    // patch:Get.
    void sendPatch(LV2_URID otype, std::optional<Control> control, double value) {
        // Atoms need 8-byte alignment. A patch:Set takes 64 of the 128 bytes: 16 for the object
        // header and 24 for each of the two properties, padding included.
        alignas(8) uint8_t buffer[128];
        lv2_atom_forge_set_buffer(&forge, buffer, sizeof buffer);
        LV2_Atom_Forge_Frame frame;
        // With a plain buffer and no sink, the forge's reference is the address of the atom inside
        // `buffer`, so it can be cast to a pointer.
        auto* message = reinterpret_cast<LV2_Atom*>(lv2_atom_forge_object(&forge, &frame, 0, otype));
        if (control) {
            lv2_atom_forge_key(&forge, uris.patchProperty);
            lv2_atom_forge_urid(&forge, uris.properties[static_cast<int>(*control)]);
            lv2_atom_forge_key(&forge, uris.patchValue);
            lv2_atom_forge_float(&forge, static_cast<float>(value));
        }
        // The forge enlarges the object's size field as the properties are written, so the total
        // size must be read after the last one.
        lv2_atom_forge_pop(&forge, &frame);
        write(controller, controlInputPort, lv2_atom_total_size(message), uris.atomEventTransfer, message);
    }

    /// The window's size in the layout's units.
    int layoutWidth() const { return static_cast<int>(std::lround(width / scale)); }
    int layoutHeight() const { return static_cast<int>(std::lround(height / scale)); }

    // Shows the new value at once instead of waiting for the plug-in to echo it. Window pixels are
    // converted to layout units first: x = 300 at a scale of 1.5 becomes 200.
    void setFromPointer(Control control, double x) {
        const double value = valueAtPointer(control, x / scale, layoutWidth(), layoutHeight());
        values[static_cast<int>(control)] = value;
        known[static_cast<int>(control)] = true;
        dirty = true;
        sendPatch(uris.patchSet, control, value);
    }

    // Takes in one patch:Set from the plug-in. Another kind of atom, a missing property or value,
    // or a value that is not a float, double or 32-bit int leaves the state as it was.
    void receive(const LV2_Atom* atom) {
        if (atom->type != uris.atomObject) return;
        const auto* object = reinterpret_cast<const LV2_Atom_Object*>(atom);
        if (object->body.otype != uris.patchSet) return;
        const LV2_Atom* property = nullptr;
        const LV2_Atom* value = nullptr;
        // The list of key and pointer pairs ends with 0. Pointers whose key is absent are not
        // written, so both must start out null for the check below to work.
        lv2_atom_object_get(object, uris.patchProperty, &property, uris.patchValue, &value, 0);
        if (property == nullptr || property->type != uris.atomUrid || value == nullptr) return;
        double number = 0;
        if (value->type == uris.atomFloat && value->size == sizeof(float)) {
            number = reinterpret_cast<const LV2_Atom_Float*>(value)->body;
        } else if (value->type == uris.atomDouble && value->size == sizeof(double)) {
            number = reinterpret_cast<const LV2_Atom_Double*>(value)->body;
        } else if (value->type == uris.atomInt && value->size == sizeof(int32_t)) {
            number = reinterpret_cast<const LV2_Atom_Int*>(value)->body;
        } else {
            return;
        }
        const LV2_URID key = reinterpret_cast<const LV2_Atom_URID*>(property)->body;
        // A property that is not one of the sliders matches no entry and is dropped. An empty
        // `dragging` differs from every Control, so without a drag no report is held back.
        for (int i = 0; i < controlCount; ++i) {
            // A slider being dragged keeps the user's value; the plug-in echoes it anyway.
            if (uris.properties[i] == key && dragging != static_cast<Control>(i)) {
                values[i] = number;
                known[i] = true;
                dirty = true;
            }
        }
    }

    // Reached from both ConfigureNotify and the host's resize call. The early return keeps a
    // repeated size, or a mere move of the window, from causing a redraw.
    void resize(int w, int h) {
        if (w == width && h == height) return;
        width = w;
        height = h;
        // Cairo does not notice that an X window changed size; without this call it would go on
        // drawing to the old bounds.
        if (surface != nullptr) cairo_xlib_surface_set_size(surface, width, height);
        dirty = true;
    }

    void handle(const XEvent& event) {
        switch (event.type) {
            case Expose:
                // `count` is the number of Expose events still to follow, so a series of them
                // marks the window once, on the last.
                if (event.xexpose.count == 0) dirty = true;
                break;
            case ConfigureNotify:
                resize(event.xconfigure.width, event.xconfigure.height);
                break;
            case ButtonPress:
                if (event.xbutton.button == Button1) {
                    // A press beside the sliders leaves `dragging` empty. A press on one moves its
                    // value to the pointer right away, before any motion.
                    dragging =
                        controlAt(event.xbutton.x / scale, event.xbutton.y / scale, layoutWidth(), layoutHeight());
                    if (dragging) setFromPointer(*dragging, event.xbutton.x);
                } else if (event.xbutton.button == Button4 || event.xbutton.button == Button5) {
                    if (auto control = controlAt(event.xbutton.x / scale, event.xbutton.y / scale, layoutWidth(),
                                                 layoutHeight())) {
                        const int i = static_cast<int>(*control);
                        const double step = event.xbutton.button == Button4 ? 0.02 : -0.02;
                        // The step is taken in slider position, not in the setting's unit, so a
                        // notch moves the handle by the same share of the track: from 0.50 to
                        // 0.52, or 50 notches for the full length.
                        values[i] = valueAt(*control, positionOf(*control, values[i]) + step);
                        dirty = true;
                        sendPatch(uris.patchSet, control, values[i]);
                    }
                }
                break;
            case MotionNotify:
                // Only x counts here, so the drag goes on when the pointer leaves the slider's
                // row.
                if (dragging) setFromPointer(*dragging, event.xmotion.x);
                break;
            case ButtonRelease:
                // Wheel notches also produce release events; testing for button 1 keeps them from
                // ending a drag.
                if (event.xbutton.button == Button1) dragging.reset();
                break;
            default:
                break;
        }
    }

    // Only lays the path; the caller fills or strokes it. The arcs run clockwise from the top
    // right corner, and cairo joins them with straight edges.
    static void roundedRectangle(cairo_t* cr, double x, double y, double w, double h, double r) {
        // Showing text leaves a current point behind it; without a new sub-path the first arc
        // would be joined to that point by a line.
        cairo_new_sub_path(cr);
        cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
        cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
        cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
        cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
        cairo_close_path(cr);
    }

    // Works in layout units and relies on `draw` having set the scale and the font.
    void drawSlider(cairo_t* cr, Control control) {
        const int i = static_cast<int>(control);
        const Rect row = controlRow(control, layoutWidth(), layoutHeight());
        const Rect track = controlTrack(control, layoutWidth(), layoutHeight());
        const double middle = track.y + track.height / 2;

        cairo_set_source_rgb(cr, 0.85, 0.82, 0.76);
        // Text is placed by its baseline, so 5 units below the middle roughly centres the 13-unit
        // font on the row.
        cairo_move_to(cr, row.x, middle + 5);
        cairo_show_text(cr, controlRanges[i].label);

        // A groove, the part up to the value in the accent colour, and a handle to take hold of.
        const double groove = 6;
        cairo_set_source_rgb(cr, 0.07, 0.065, 0.06);
        roundedRectangle(cr, track.x, middle - groove / 2, track.width, groove, groove / 2);
        cairo_fill(cr);
        const double position = positionOf(control, values[i]);
        const double handleX = track.x + position * track.width;
        cairo_set_source_rgb(cr, 0.78, 0.55, 0.25);
        // The width never drops below the groove's 6 units, because corners of radius 3 would
        // overlap in anything narrower. At position 0 this stub lies hidden under the handle,
        // which reaches 6 units to either side.
        roundedRectangle(cr, track.x, middle - groove / 2, std::max(groove, handleX - track.x), groove, groove / 2);
        cairo_fill(cr);
        const double handleWidth = 12;
        // Eight units taller than the track, up to 24: a track of 12 gives 20, a track of 20 gives
        // 24.
        const double handleHeight = std::min(24.0, track.height + 8);
        roundedRectangle(cr, handleX - handleWidth / 2, middle - handleHeight / 2, handleWidth, handleHeight, 3);
        cairo_set_source_rgb(cr, 0.93, 0.9, 0.84);
        // Keeps the path after filling, so the outline below can stroke the same shape.
        cairo_fill_preserve(cr);
        cairo_set_source_rgb(cr, 0.35, 0.32, 0.28);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
        // A grip line that stops 5 units short of the handle's ends.
        cairo_move_to(cr, handleX, middle - handleHeight / 2 + 5);
        cairo_line_to(cr, handleX, middle + handleHeight / 2 - 5);
        cairo_set_source_rgb(cr, 0.6, 0.45, 0.25);
        cairo_stroke(cr);

        cairo_set_source_rgb(cr, 0.85, 0.82, 0.76);
        cairo_move_to(cr, track.x + track.width + 14, middle + 5);
        cairo_show_text(cr, valueText(control, values[i]).c_str());
    }

    // Repaints the whole window from the current state, so nothing has to track which part
    // changed.
    void draw() {
        dirty = false;
        // A fresh context starts unscaled, so the cairo_scale below does not build up from one
        // redraw to the next.
        cairo_t* cr = cairo_create(surface);
        cairo_set_source_rgb(cr, 0.13, 0.12, 0.11);
        cairo_paint(cr);
        cairo_scale(cr, scale, scale);  // lines, text and layout alike

        cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
        cairo_set_font_size(cr, 16);
        cairo_set_source_rgb(cr, 0.95, 0.92, 0.85);
        cairo_move_to(cr, margin, margin + 16);
        cairo_show_text(cr, heading.c_str());

        cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr, 13);
        // Until the settings are known the sliders are left out, while the heading and the zone
        // count are still drawn.
        if (settingsKnown()) {
            for (int i = 0; i < controlCount; ++i) drawSlider(cr, static_cast<Control>(i));
        }

        const Rect bar = progressBar(layoutWidth(), layoutHeight());
        cairo_set_source_rgb(cr, 0.25, 0.23, 0.21);
        cairo_rectangle(cr, bar.x, bar.y, bar.width, bar.height);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.35, 0.6, 0.4);
        // Capped at the full bar; 45 loaded zones fill half of it.
        cairo_rectangle(cr, bar.x, bar.y, bar.width * std::min(1.0, loadedZones / totalZones), bar.height);
        cairo_fill(cr);
        char text[64];
        std::snprintf(text, sizeof text, "Zones loaded: %.0f of %.0f", loadedZones, totalZones);
        cairo_set_source_rgb(cr, 0.95, 0.92, 0.85);
        cairo_move_to(cr, bar.x + 6, bar.y + bar.height - 4);
        cairo_show_text(cr, text);

        cairo_destroy(cr);
        // Cairo's pending drawing has to reach Xlib before XFlush can send it on to the server.
        cairo_surface_flush(surface);
        XFlush(display);
    }
};

// Returns the data of the first feature with this URI. Null can mean that the feature is absent or
// that it carries no data; hasFeature tells the two apart. The list may be null and otherwise ends
// with a null entry.
const void* feature(const LV2_Feature* const* features, const char* uri) {
    for (int i = 0; features != nullptr && features[i] != nullptr; ++i) {
        if (std::strcmp(features[i]->URI, uri) == 0) return features[i]->data;
    }
    return nullptr;
}

bool hasFeature(const LV2_Feature* const* features, const char* uri) {
    for (int i = 0; features != nullptr && features[i] != nullptr; ++i) {
        if (std::strcmp(features[i]->URI, uri) == 0) return true;
    }
    return false;
}

// Opens the editor: checks what it needs, connects to X, creates the window and its surface, then
// asks the plug-in for its settings. The failing returns come before PianoUi is created, so they
// leave nothing to free.
LV2UI_Handle instantiate(const LV2UI_Descriptor*, const char* pluginUri, const char*, LV2UI_Write_Function write,
                         LV2UI_Controller controller, LV2UI_Widget* widget, const LV2_Feature* const* features) {
    if (std::strcmp(pluginUri, "urn:quillora:reference-piano") != 0) return nullptr;
    const auto* map = static_cast<const LV2_URID_Map*>(feature(features, LV2_URID__map));
    if (map == nullptr || write == nullptr) return nullptr;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return nullptr;

    // A display that goes away must not end the host's process: this connection's calls then do
    // nothing, and the host frees the editor.
    XSetIOErrorExitHandler(
        display, [](Display*, void*) {}, nullptr);

    auto* ui = new PianoUi(*map, write, controller);
    // From here on the connection belongs to `ui` and is closed by its destructor.
    ui->display = display;
    // The heading is the instrument's name as the host titles the window.
    if (const auto* options = static_cast<const LV2_Options_Option*>(feature(features, LV2_OPTIONS__options))) {
        const LV2_URID windowTitle = map->map(map->handle, LV2_UI__windowTitle);
        const LV2_URID atomString = map->map(map->handle, LV2_ATOM__String);
        // The options array ends with an entry whose key is 0.
        for (const auto* option = options; option->key != 0; ++option) {
            if (option->key == windowTitle && option->type == atomString && option->value != nullptr &&
                option->size > 1) {
                // An atom string's size counts its terminator, so "Abc" arrives with size 4 and
                // three characters are kept. One further trailing null is removed below.
                ui->heading.assign(static_cast<const char*>(option->value), option->size - 1);
                if (!ui->heading.empty() && ui->heading.back() == '\0') ui->heading.pop_back();
            }
        }
    }
    ui->hostResize = static_cast<const LV2UI_Resize*>(feature(features, LV2_UI__resize));
    // A screen set to more dots per inch gets a larger window and larger text.
    if (const char* resources = XResourceManagerString(display)) ui->scale = scaleForDpi(xftDpi(resources));
    // The window, its size hints and the cairo surface all take this pixel size, so it has to be
    // settled before they are made.
    ui->width = static_cast<int>(std::lround(defaultWidth * ui->scale));
    ui->height = static_cast<int>(std::lround(defaultHeight * ui->scale));
    // The parent feature's data pointer is the window's id itself, not the address of one.
    const Window parent = hasFeature(features, LV2_UI__parent)
                              ? static_cast<Window>(reinterpret_cast<uintptr_t>(feature(features, LV2_UI__parent)))
                              : DefaultRootWindow(display);
    const int screen = DefaultScreen(display);
    XSetWindowAttributes attributes{};
    attributes.background_pixel = BlackPixel(display, screen);
    // StructureNotifyMask brings the ConfigureNotify events that `handle` resizes on, and
    // Button1MotionMask limits motion events to the time button 1 is down.
    attributes.event_mask =
        ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask | Button1MotionMask;
    ui->window = XCreateWindow(display, parent, 0, 0, ui->width, ui->height, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWBackPixel | CWEventMask, &attributes);
    XSizeHints hints{};
    hints.flags = PMinSize | PBaseSize;
    // Window managers expect pixels, so the layout's minimum is scaled like the window's own size.
    hints.min_width = static_cast<int>(std::lround(minimumWidth * ui->scale));
    hints.min_height = static_cast<int>(std::lround(minimumHeight * ui->scale));
    hints.base_width = ui->width;
    hints.base_height = ui->height;
    XSetWMNormalHints(display, ui->window, &hints);
    XStoreName(display, ui->window, "Reference Piano");
    if (parent == DefaultRootWindow(display)) {
        // Without a parent the UI is a top-level window of its own.
        ui->deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
        // Asks the window manager to send a message when the user closes the window; `idle` turns
        // it into its return value.
        XSetWMProtocols(display, ui->window, &ui->deleteWindow, 1);
    }
    ui->surface = cairo_xlib_surface_create(display, ui->window, DefaultVisual(display, screen), ui->width, ui->height);
    XMapWindow(display, ui->window);
    // Sends the window's creation on its way before the host is given its size and id.
    XFlush(display);

    if (ui->hostResize != nullptr) ui->hostResize->ui_resize(ui->hostResize->handle, ui->width, ui->height);
    ui->sendPatch(ui->uris.patchGet, std::nullopt, 0);  // the plug-in answers with every setting
    *widget = reinterpret_cast<LV2UI_Widget>(static_cast<uintptr_t>(ui->window));
    return ui;
}

void cleanup(LV2UI_Handle handle) {
    delete static_cast<PianoUi*>(handle);
}

// Format 0 marks a plain float from a control port; atomEventTransfer marks a complete atom.
// Neither branch draws: they update the state and leave the rest to `idle`.
void portEvent(LV2UI_Handle handle, uint32_t port, uint32_t size, uint32_t format, const void* buffer) {
    auto* ui = static_cast<PianoUi*>(handle);
    if (port == loadedZonesPort && format == 0 && size == sizeof(float)) {
        float value = 0;
        std::memcpy(&value, buffer, sizeof value);
        if (value != ui->loadedZones) {
            ui->loadedZones = value;
            ui->dirty = true;
        }
    } else if (port == notifyPort && format == ui->uris.atomEventTransfer && size >= sizeof(LV2_Atom)) {
        const auto* atom = static_cast<const LV2_Atom*>(buffer);
        // The size the atom claims must fit in the bytes delivered: a body of 56 plus the 8-byte
        // header passes with a size of 64.
        if (sizeof(LV2_Atom) + atom->size <= size) ui->receive(atom);
    }
}

// One turn of the editor: counts the call, empties the X event queue, redraws if needed, and
// returns nonzero once the user has closed the window.
int idle(LV2UI_Handle handle) {
    auto* ui = static_cast<PianoUi*>(handle);
    // settingsKnown can turn true on the 60th call without any event, so that call forces a
    // redraw. The first test then stops the counter at 60.
    if (ui->idleCalls < settingsPatience && ++ui->idleCalls == settingsPatience) ui->dirty = true;
    bool closed = false;
    // XNextEvent blocks on an empty queue, which would stall the host, so XPending is asked before
    // each event.
    while (XPending(ui->display) > 0) {
        XEvent event;
        XNextEvent(ui->display, &event);
        if (event.type == ClientMessage && ui->deleteWindow != 0 &&
            static_cast<Atom>(event.xclient.data.l[0]) == ui->deleteWindow) {
            // Nothing is destroyed here; the resources stay until the host calls cleanup.
            closed = true;
        }
        ui->handle(event);
    }
    if (ui->dirty) ui->draw();
    return closed ? 1 : 0;
}

// Takes pixels. The new size is recorded at once, so the ConfigureNotify that follows with the
// same size changes nothing. Returning 0 reports success.
int resizeFromHost(LV2UI_Feature_Handle handle, int width, int height) {
    auto* ui = static_cast<PianoUi*>(handle);
    XResizeWindow(ui->display, ui->window, static_cast<unsigned>(width), static_cast<unsigned>(height));
    ui->resize(width, height);
    XFlush(ui->display);
    return 0;
}

// The interfaces are static because the host goes on using the returned pointers after this call.
// Null tells it that an extension is not supported.
const void* extensionData(const char* uri) {
    static const LV2UI_Idle_Interface idleInterface{idle};
    // As extension data the host calls `ui_resize` with the UI's own handle.
    static const LV2UI_Resize resizeInterface{nullptr, resizeFromHost};
    if (std::strcmp(uri, LV2_UI__idleInterface) == 0) return &idleInterface;
    if (std::strcmp(uri, LV2_UI__resize) == 0) return &resizeInterface;
    return nullptr;
}

const LV2UI_Descriptor descriptor{uiUri, instantiate, cleanup, portEvent, extensionData};

}  // namespace
}  // namespace quillora::refpiano::ui

// The host looks this function up by its unmangled name and counts the index up from 0 until it
// gets null, so one UI is found here.
extern "C" LV2_SYMBOL_EXPORT const LV2UI_Descriptor* lv2ui_descriptor(uint32_t index) {
    return index == 0 ? &quillora::refpiano::ui::descriptor : nullptr;
}
