#include "platform/x11/editor_host.hpp"

#include <dlfcn.h>
#include <link.h>
#include <lv2/core/lv2.h>
#include <lv2/data-access/data-access.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/log/log.h>
#include <lv2/options/options.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>
#include <poll.h>
#include <suil/suil.h>
#include <sys/timerfd.h>
#include <unistd.h>

// After the LV2 headers: Xlib defines macros (Bool, Status) that clash with their field names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "platform/files/descriptor_io.hpp"
#include "platform/lv2/lv2_editor_view.hpp"
#include "platform/lv2/lv2_instrument.hpp"
#include "platform/lv2/urid_map.hpp"
#include "platform/x11/ui_toolkit.hpp"

// libxcb's connection, only passed through here.
typedef struct xcb_connection_t xcb_connection_t;

namespace quillora {
namespace {

constexpr const char* makeResidentFeature = "http://lv2plug.in/ns/extensions/ui#makeResident";
// The external-UI convention: the UI opens a window of its own and the host drives it.
constexpr const char* externalWidgetType = "http://kxstudio.sf.net/ns/lv2ext/external-ui#Widget";
constexpr const char* externalHostFeature = "http://kxstudio.sf.net/ns/lv2ext/external-ui#Host";
constexpr const char* externalHostFeatureOld = "http://lv2plug.in/ns/extensions/ui#external";

struct ExternalUiWidget {
    void (*run)(ExternalUiWidget*);
    void (*show)(ExternalUiWidget*);
    void (*hide)(ExternalUiWidget*);
};
struct ExternalUiHost {
    void (*uiClosed)(LV2UI_Controller);
    const char* pluginHumanId;
};

void diagnostic(const std::string& line) {
    writeStandardErrorLine(line + "\n");
}

/// The connections of editor hosts (main thread).
std::vector<Display*> hostDisplays;
/// The error handler a toolkit (GTK) installed for its own connection, which it may trap errors on.
XErrorHandler toolkitErrorHandler = nullptr;

/// X errors (a window that went away, focus on a window not yet viewable) are reported, never fatal.
/// Errors on a toolkit's connection are the toolkit's.
int reportXError(Display* display, XErrorEvent* error) {
    if (toolkitErrorHandler != nullptr &&
        std::find(hostDisplays.begin(), hostDisplays.end(), display) == hostDisplays.end()) {
        return toolkitErrorHandler(display, error);
    }
    char text[256] = {};
    XGetErrorText(display, error->error_code, text, sizeof text);
    diagnostic(std::string("X11 error: ") + text);
    return 0;
}

/// A broken connection (the X server went away): one line; the display's exit handler decides what
/// follows. Replaces Xlib's default message and a toolkit's handler that would end the process.
int reportLostConnection(Display* display) {
    const char* name = display != nullptr ? DisplayString(display) : nullptr;
    diagnostic(std::string("X11: lost the connection to display ") + (name != nullptr ? name : "?"));
    return 0;
}

/// A connection opened in the process through XOpenDisplay (a toolkit's, an interface's, the host's)
/// and not closed yet: a toolkit's stays open for the life of the process.
struct OpenConnection {
    Display* display;
    int fd;
    /// Its server was seen to hang up.
    bool hungUp;
};
std::mutex connectionsLock;
std::vector<OpenConnection> openConnections;
/// Set once a connection of the process lost its X server; stays set.
std::atomic<bool> aDisplayWentAway{false};

/// Marks the open connections whose server hung up; true when one did since the last call. Looks
/// at their descriptors only, so a toolkit that connected when its plug-in loaded and has not used
/// the connection since is seen too. Main thread.
bool connectionsNewlyHungUp() {
    std::lock_guard guard(connectionsLock);
    bool any = false;
    for (OpenConnection& connection : openConnections) {
        if (connection.hungUp) continue;
        pollfd hangup{connection.fd, 0, 0};
        if (::poll(&hangup, 1, 0) == 1 && (hangup.revents & (POLLHUP | POLLERR)) != 0) {
            connection.hungUp = true;
            any = true;
        }
    }
    if (any) aDisplayWentAway = true;
    return any;
}

/// Whether an X server this process was connected to went away. Main thread.
bool displayWentAwayInProcess() {
    connectionsNewlyHungUp();
    return aDisplayWentAway.load();
}

/// The exit handler of connections this host does not watch itself (plug-in interfaces' and
/// toolkits'): the connection stays broken and its calls do nothing; an interface on Xlib alone is
/// freed with its editor, a toolkit's is put aside.
void keepRunningAfterLostConnection(Display*, void*) {
    aDisplayWentAway = true;
}

void installLostConnectionHandler() {
    XSetIOErrorHandler(reportLostConnection);
}

/// Whether `returnAddress` lies in Qt's xcb event processing (`QXcbConnection::processXcbEvents`,
/// Qt 5 and 6), which ends the process with exit(1) when it finds its connection broken.
bool inQtEventProcessing(const void* returnAddress) {
    Dl_info info{};
    void* entry = nullptr;
    if (dladdr1(returnAddress, &info, &entry, RTLD_DL_SYMENT) == 0 || info.dli_sname == nullptr || entry == nullptr) {
        return false;
    }
    const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
    const auto* start = static_cast<const char*>(info.dli_saddr);
    const auto* address = static_cast<const char*>(returnAddress);
    return address >= start && address < start + symbol->st_size &&
           std::string_view(info.dli_sname).starts_with("_ZN14QXcbConnection16processXcbEvents");
}

using OpenDisplayFunction = Display* (*)(const char*);

OpenDisplayFunction realOpenDisplay() {
    static const auto function = reinterpret_cast<OpenDisplayFunction>(dlsym(RTLD_NEXT, "XOpenDisplay"));
    return function;
}

int logPrintf(LV2_Log_Handle, LV2_URID, const char* format, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    std::string line = std::string("plug-in UI: ") + text;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    diagnostic(line);
    return length;
}

int logVprintf(LV2_Log_Handle, LV2_URID, const char* format, va_list arguments) {
    char text[1024];
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    std::string line = std::string("plug-in UI: ") + text;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    diagnostic(line);
    return length;
}

bool hasType(const Lv2UiDescription& ui, const char* type) {
    for (const auto& t : ui.types) {
        if (t == type) return true;
    }
    return false;
}

/// A GTK main loop this process drives for UIs that show themselves in GTK windows.
struct ToolkitLoop {
    int (*pending)() = nullptr;
    int (*iterate)(int blocking) = nullptr;
};

/// A UI of a toolkit type that shows itself expects that toolkit to be initialised, and its main
/// loop run, by its host, as a host built on that toolkit would. GTK is loaded and initialised
/// once, on the main thread; the UI's own library then finds it loaded. Raises when it cannot be.
ToolkitLoop initialiseToolkit(const std::string& uiType, const std::string& pluginName) {
    const char* library = nullptr;
    if (uiType == LV2_UI__GtkUI) library = "libgtk-x11-2.0.so.0";
    if (uiType == LV2_UI__Gtk3UI) library = "libgtk-3.so.0";
    if (library == nullptr) return {};
    void* handle = dlopen(library, RTLD_NOW | RTLD_GLOBAL);  // kept for the life of the process
    using InitCheck = int (*)(int*, char***);
    auto init = handle != nullptr ? reinterpret_cast<InitCheck>(dlsym(handle, "gtk_init_check")) : nullptr;
    ToolkitLoop loop;
    if (handle != nullptr) {
        loop.pending = reinterpret_cast<int (*)()>(dlsym(handle, "gtk_events_pending"));
        loop.iterate = reinterpret_cast<int (*)(int)>(dlsym(handle, "gtk_main_iteration_do"));
    }
    if (init == nullptr || loop.pending == nullptr || loop.iterate == nullptr || init(nullptr, nullptr) == 0) {
        throw PianoHostError::io("The editor of " + pluginName + " could not be created: its toolkit (" + uiType +
                                 ") could not be initialised");
    }
    return loop;
}

void setUtf8Property(Display* display, Window window, const char* name, const std::string& value) {
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    XChangeProperty(display, window, XInternAtom(display, name, False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
}

bool utf8PropertyIs(Display* display, Window window, const char* name, const std::string& value) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool same = false;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success &&
        data != nullptr) {
        same = format == 8 && std::string(reinterpret_cast<char*>(data), count) == value;
        XFree(data);
    }
    return same;
}

/// Gives `window` the editor's title where it has another.
void keepTitle(Display* display, Window window, const std::string& title) {
    for (const char* name : {"WM_NAME", "_NET_WM_NAME"}) {
        if (!utf8PropertyIs(display, window, name, title)) setUtf8Property(display, window, name, title);
    }
}

}  // namespace

/// The UI instance and what it was given. It is also suil's controller: a UI may still write to
/// ports while it is being freed, when its window no longer holds it.
struct EditorWindow::Ui {
    EditorWindow* window = nullptr;
    bool freeing = false;
    Lv2Instrument* instrument = nullptr;
    SuilHost* suilHost = nullptr;
    SuilInstance* instance = nullptr;
    std::string title;
    std::string pluginName;

    LV2UI_Resize hostResize{};
    LV2_Extension_Data_Feature dataAccess{};
    LV2_Log_Log log{};
    ExternalUiHost externalHost{};
    float updateRate = static_cast<float>(X11EditorHost::updateRateHz);
    float scaleFactor = 1.0f;
    std::vector<LV2_Options_Option> options;
    std::vector<LV2_Feature> featureStorage;
    std::vector<const LV2_Feature*> features;

    const LV2UI_Idle_Interface* idle = nullptr;
    const LV2UI_Show_Interface* show = nullptr;
    const LV2UI_Resize* uiResize = nullptr;
    ExternalUiWidget* external = nullptr;
    ToolkitLoop toolkit;

    ~Ui() {
        freeing = true;
        if (instance != nullptr) suil_instance_free(instance);
        if (suilHost != nullptr) suil_host_free(suilHost);
    }
};

// ---- X11EditorHost ----

X11EditorHost::X11EditorHost() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
        throw PianoHostError::io("No display is available for the editor window: DISPLAY is not set");
    }
    displayName_ = name;
    display_ = XOpenDisplay(name);
    if (display_ == nullptr) {
        throw PianoHostError::io(std::string("No display is available for the editor window: cannot open display ") +
                                 name);
    }
    hostDisplays.push_back(display_);
    connectionsNewlyHungUp();  // connections that lost a server before this host are no news to it
    if (const XErrorHandler previous = XSetErrorHandler(reportXError); previous != reportXError && toolkitErrorHandler)
        toolkitErrorHandler = previous;
    installLostConnectionHandler();
    XSetIOErrorExitHandler(
        display_,
        [](Display*, void* self) {
            static_cast<X11EditorHost*>(self)->lost_ = true;
            aDisplayWentAway = true;
        },
        this);
    // Top-level windows being mapped: how the windows of UIs that show themselves are found.
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timerFd_ < 0) {
        const int error = errno;
        std::erase(hostDisplays, display_);
        XCloseDisplay(display_);
        errno = error;
        throw PianoHostError::io(std::string("Could not create the editor idle timer: ") + std::strerror(errno));
    }
}

X11EditorHost::~X11EditorHost() {
    std::erase(hostDisplays, display_);
    if (timerFd_ >= 0) ::close(timerFd_);
    if (display_ != nullptr) XCloseDisplay(display_);
}

int X11EditorHost::connectionFd() const {
    return ConnectionNumber(display_);
}

void X11EditorHost::attach(EditorWindow* editor) {
    const bool first = editors_.empty();
    editors_[editor] = true;
    if (editor->window_ != 0) byWindow_[editor->window_] = editor;
    if (first) {
        const long period = static_cast<long>(1e9 / updateRateHz);
        const itimerspec interval{{0, period}, {0, period}};
        timerfd_settime(timerFd_, 0, &interval, nullptr);
    }
}

void X11EditorHost::detach(EditorWindow* editor) {
    editors_.erase(editor);
    if (editor->window_ != 0) byWindow_.erase(editor->window_);
    if (editors_.empty()) {
        const itimerspec off{};
        timerfd_settime(timerFd_, 0, &off, nullptr);
    }
}

void X11EditorHost::processEvents() {
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MapNotify && event.xmap.event == DefaultRootWindow(display_)) {
            adoptIfOwnWindow(event.xmap.window);
            continue;
        }
        // A reparenting window manager takes a client window off the root into its frame.
        if (event.type == ReparentNotify && event.xreparent.event == DefaultRootWindow(display_)) {
            adoptIfOwnWindow(event.xreparent.window);
            continue;
        }
        if (const auto found = byWindow_.find(event.xany.window); found != byWindow_.end()) {
            found->second->handleEvent(event);
        }
    }
}

bool X11EditorHost::ownedByThisProcess(unsigned long window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                           &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
        if (count == 1 && format == 32) pid = *reinterpret_cast<long*>(data);
        XFree(data);
    }
    if (pid <= 0) return false;
    // This process, or a helper it started (an interface running as a process of its own), or that
    // helper's child.
    const long self = static_cast<long>(::getpid());
    for (int generation = 0; generation < 4 && pid > 1; ++generation) {
        if (pid == self) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // pid (comm) state ppid ...; comm may hold spaces and parentheses.
        const auto close = text.rfind(')');
        if (close == std::string::npos) return false;
        char state = 0;
        long parent = -1;
        if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) != 2) return false;
        pid = parent;
    }
    return false;
}

unsigned long X11EditorHost::ownClientWindow(unsigned long window, int depth) {
    if (byWindow_.count(window) != 0) return 0;  // an editor window of this host (or adopted already)
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, window, &attributes) == 0) return 0;
    // Menus, tooltips and a toolkit's 1x1 helper windows are no editor.
    const bool candidate = attributes.override_redirect == False && (attributes.width > 1 || attributes.height > 1);
    if (candidate && ownedByThisProcess(window)) return window;
    if (depth == 0) return 0;
    // A frame: look at what it holds.
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display_, window, &root, &parent, &children, &count) == 0) return 0;
    unsigned long found = 0;
    for (unsigned int i = 0; i < count && found == 0; ++i) found = ownClientWindow(children[i], depth - 1);
    if (children != nullptr) XFree(children);
    return found;
}

void X11EditorHost::adoptIfOwnWindow(unsigned long window) {
    if (byWindow_.count(window) != 0) return;
    EditorWindow* waiting = nullptr;
    for (const auto& entry : editors_) {
        EditorWindow* editor = entry.first;
        if (editor->kind_ != EditorWindow::Kind::embedded && editor->shown_ && editor->ownWindow_ == 0)
            waiting = editor;
    }
    if (waiting == nullptr) return;
    const unsigned long client = ownClientWindow(window, 2);
    if (client == 0) return;
    waiting->ownWindow_ = client;
    waiting->awaitingScreen_ = false;  // its window came up
    byWindow_[client] = waiting;
    // Its title is kept: a UI that sets its own later gets the editor's back.
    XSelectInput(display_, client, StructureNotifyMask | PropertyChangeMask);
    keepTitle(display_, client, waiting->ui_->title);
}

void X11EditorHost::idleTick() {
    uint64_t expirations = 0;
    [[maybe_unused]] const ssize_t got = ::read(timerFd_, &expirations, sizeof expirations);
    ++idleTicks_;
    // A server that hung up on any connection since the last tick (a toolkit's may be told before
    // this host's): the UIs get nothing more, since a toolkit meeting the broken connection in its
    // idle call ends the process. Reading lets Xlib see the loss on this host's connection too.
    if (!lost_ && connectionsNewlyHungUp()) {
        processEvents();
        lost_ = true;
    }
    if (lost_) return;
    std::vector<EditorWindow*> editors;
    for (const auto& entry : editors_) editors.push_back(entry.first);
    for (EditorWindow* editor : editors) {
        if (editors_.count(editor) != 0) editor->idle();
    }
    // Events Xlib read into its queue during other calls would not wake a poll on the connection.
    processEvents();
    XFlush(display_);
}

void X11EditorHost::pump(int timeoutMs) {
    processEvents();
    pollfd fds[2] = {{connectionFd(), POLLIN, 0}, {timerFd_, POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) <= 0) return;
    if ((fds[0].revents & POLLIN) != 0) processEvents();
    if ((fds[1].revents & POLLIN) != 0) idleTick();
}

std::unique_ptr<EditorWindow> X11EditorHost::createEditor(const EditorView* view, const std::string& pluginName,
                                                          std::function<void()> onClose) {
    const auto* lv2View = dynamic_cast<const Lv2EditorView*>(view);
    if (lv2View == nullptr) throw PianoHostError::io(pluginName + " returned no editor");

    // An embeddable X11 UI first, then one that shows itself, then an external one.
    const Lv2UiDescription* chosen = nullptr;
    EditorWindow::Kind kind = EditorWindow::Kind::embedded;
    std::string uiType;
    for (const auto& ui : lv2View->uis()) {
        if (hasType(ui, LV2_UI__X11UI)) {
            chosen = &ui;
            uiType = LV2_UI__X11UI;
            break;
        }
    }
    for (const auto& ui : lv2View->uis()) {
        if (chosen != nullptr) break;
        if (ui.showInterface && !ui.types.empty()) {
            chosen = &ui;
            kind = EditorWindow::Kind::showInterface;
            uiType = ui.types.front();
        }
    }
    for (const auto& ui : lv2View->uis()) {
        if (chosen != nullptr) break;
        if (hasType(ui, externalWidgetType)) {
            chosen = &ui;
            kind = EditorWindow::Kind::external;
            uiType = externalWidgetType;
        }
    }
    if (chosen == nullptr) throw PianoHostError::io(pluginName + " returned no editor");
    // A toolkit keeps what it knows of its first display (its connection, windows, resources) for
    // the life of the process: once that display went away, its interfaces cannot be made again.
    const UiToolkit toolkitOfUi = uiToolkit(chosen->types, neededLibraries(chosen->binaryPath));
    if (toolkitOfUi != UiToolkit::xlib && displayWentAwayInProcess()) {
        throw PianoHostError::io(pluginName +
                                 "'s editor cannot be shown again after its display went away; restart the host to "
                                 "show it");
    }
    ToolkitLoop toolkit;
    if (kind == EditorWindow::Kind::showInterface) {
        toolkit = initialiseToolkit(uiType, pluginName);
        // GTK's handlers end the process on an error on any connection, and when a display goes away.
        const XErrorHandler previous = XSetErrorHandler(reportXError);
        if (previous != reportXError) toolkitErrorHandler = previous;
        installLostConnectionHandler();
    }

    std::unique_ptr<EditorWindow> editor(new EditorWindow(*this, std::move(onClose)));
    editor->kind_ = kind;
    editor->toolkit_ = toolkitOfUi;
    editor->uiUri_ = chosen->uri;
    auto& ui = *editor->ui_;
    ui.instrument = &lv2View->instrument();
    ui.toolkit = toolkit;
    ui.title = pluginName + " \u2014 Quillora";
    ui.pluginName = pluginName;

    const int screen = DefaultScreen(display_);
    if (kind == EditorWindow::Kind::embedded) {
        XSetWindowAttributes attributes{};
        attributes.background_pixel = BlackPixel(display_, screen);
        attributes.event_mask = StructureNotifyMask;
        editor->window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0, 400, 300, 0, CopyFromParent,
                                        InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
        XStoreName(display_, editor->window_, ui.title.c_str());  // replaced by the UTF-8 title below
        setUtf8Property(display_, editor->window_, "WM_NAME", ui.title);
        setUtf8Property(display_, editor->window_, "_NET_WM_NAME", ui.title);
        XClassHint classHint{const_cast<char*>("quillora-piano-host"), const_cast<char*>("Quillora")};
        XSetClassHint(display_, editor->window_, &classHint);
        // What a desktop ties the window to the process with.
        const long pid = static_cast<long>(::getpid());
        XChangeProperty(display_, editor->window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        char host[HOST_NAME_MAX + 1] = {};
        if (::gethostname(host, sizeof host - 1) == 0) {
            char* names[] = {host};
            XTextProperty machine{};
            if (XStringListToTextProperty(names, 1, &machine) != 0) {
                XSetWMClientMachine(display_, editor->window_, &machine);
                XFree(machine.value);
            }
        }
        Atom deleteWindow = XInternAtom(display_, "WM_DELETE_WINDOW", False);
        XSetWMProtocols(display_, editor->window_, &deleteWindow, 1);
    }

    // What the UI may ask for: the host's side of each feature.
    auto& table = UridMap::shared();
    const LV2_URID floatType = table.map(LV2_ATOM__Float);
    ui.options = {
        {LV2_OPTIONS_INSTANCE, 0, table.map(LV2_UI__updateRate), sizeof(float), floatType, &ui.updateRate},
        {LV2_OPTIONS_INSTANCE, 0, table.map(LV2_UI__scaleFactor), sizeof(float), floatType, &ui.scaleFactor},
        // A UI that opens its own window (or runs as a process of its own) titles it with this.
        {LV2_OPTIONS_INSTANCE, 0, table.map(LV2_UI__windowTitle), static_cast<uint32_t>(ui.pluginName.size() + 1),
         table.map(LV2_ATOM__String), ui.pluginName.c_str()},
        {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
    };
    ui.hostResize.handle = editor.get();
    ui.hostResize.ui_resize = [](LV2UI_Feature_Handle handle, int width, int height) {
        static_cast<EditorWindow*>(handle)->resizeFromUi(width, height);
        return 0;
    };
    ui.dataAccess.data_access = ui.instrument->extensionDataFunction();
    ui.log.handle = nullptr;
    ui.log.printf = logPrintf;
    ui.log.vprintf = logVprintf;
    ui.window = editor.get();
    ui.externalHost.uiClosed = [](LV2UI_Controller controller) {
        auto* self = static_cast<EditorWindow::Ui*>(controller);
        if (!self->freeing && self->window->shown_) self->window->closeByUser();
    };
    ui.externalHost.pluginHumanId = ui.pluginName.c_str();

    ui.featureStorage = {
        {LV2_URID__map, table.mapFeature()},
        {LV2_URID__unmap, table.unmapFeature()},
        {LV2_OPTIONS__options, ui.options.data()},
        {LV2_UI__resize, &ui.hostResize},
        {LV2_UI__idleInterface, nullptr},
        {makeResidentFeature, nullptr},
        {LV2_LOG__log, &ui.log},
    };
    if (editor->window_ != 0) {
        ui.featureStorage.push_back({LV2_UI__parent, reinterpret_cast<void*>(static_cast<uintptr_t>(editor->window_))});
    }
    if (LV2_Handle handle = ui.instrument->instanceHandle()) {
        ui.featureStorage.push_back({LV2_INSTANCE_ACCESS_URI, handle});
        ui.featureStorage.push_back({LV2_DATA_ACCESS_URI, &ui.dataAccess});
    }
    if (kind == EditorWindow::Kind::external) {
        ui.featureStorage.push_back({externalHostFeature, &ui.externalHost});
        ui.featureStorage.push_back({externalHostFeatureOld, &ui.externalHost});
    }
    for (const auto& feature : ui.featureStorage) ui.features.push_back(&feature);
    ui.features.push_back(nullptr);

    ui.suilHost = suil_host_new(
        [](SuilController controller, uint32_t port, uint32_t size, uint32_t protocol, const void* buffer) {
            static_cast<EditorWindow::Ui*>(controller)->instrument->writeFromUi(port, protocol, size, buffer);
        },
        [](SuilController controller, const char* symbol) {
            return static_cast<EditorWindow::Ui*>(controller)->instrument->portIndex(symbol);
        },
        nullptr, nullptr);
    XSync(display_, False);  // the parent window exists before the UI, on its own connection, uses it
    ui.instance =
        suil_instance_new(ui.suilHost, &ui, uiType.c_str(), lv2View->pluginUri().c_str(), chosen->uri.c_str(),
                          uiType.c_str(), chosen->bundlePath.c_str(), chosen->binaryPath.c_str(), ui.features.data());
    if (ui.instance == nullptr) {
        throw PianoHostError::io("The editor of " + pluginName + " could not be created: its user interface " +
                                 chosen->uri + " failed to instantiate");
    }
    ui.idle =
        static_cast<const LV2UI_Idle_Interface*>(suil_instance_extension_data(ui.instance, LV2_UI__idleInterface));
    ui.show =
        static_cast<const LV2UI_Show_Interface*>(suil_instance_extension_data(ui.instance, LV2_UI__showInterface));
    ui.uiResize = static_cast<const LV2UI_Resize*>(suil_instance_extension_data(ui.instance, LV2_UI__resize));
    if (kind == EditorWindow::Kind::showInterface && ui.show == nullptr) {
        throw PianoHostError::io(pluginName + " returned no editor");
    }
    if (kind == EditorWindow::Kind::external) {
        ui.external = static_cast<ExternalUiWidget*>(suil_instance_get_widget(ui.instance));
        if (ui.external == nullptr) throw PianoHostError::io(pluginName + " returned no editor");
    }

    if (kind == EditorWindow::Kind::embedded) {
        editor->child_ = static_cast<Window>(reinterpret_cast<uintptr_t>(suil_instance_get_widget(ui.instance)));
        XWindowAttributes attributes{};
        if (editor->child_ != 0 && XGetWindowAttributes(display_, editor->child_, &attributes) != 0) {
            if (editor->width_ == 0) {
                editor->width_ = attributes.width;
                editor->height_ = attributes.height;
            }
            // The UI's own size changes (a toolkit settling on its layout) are followed.
            XSelectInput(display_, editor->child_, attributes.your_event_mask | StructureNotifyMask);
            XMapWindow(display_, editor->child_);
        }
        if (editor->width_ <= 1 || editor->height_ <= 1) {
            editor->width_ = 400;
            editor->height_ = 300;
        }
        XResizeWindow(display_, editor->window_, static_cast<unsigned>(editor->width_),
                      static_cast<unsigned>(editor->height_));
        // The interface fills the window: one that asked for a size (a Qt interface asks before it
        // takes a smaller one of its own) is given it, so no strip is left beside it.
        if (editor->child_ != 0 && (attributes.width != editor->width_ || attributes.height != editor->height_)) {
            XResizeWindow(display_, editor->child_, static_cast<unsigned>(editor->width_),
                          static_cast<unsigned>(editor->height_));
        }
    }
    ui.instrument->setUiAttached(true);
    attach(editor.get());
    if (editor->child_ != 0) byWindow_[editor->child_] = editor.get();
    XFlush(display_);
    return editor;
}

// ---- EditorWindow ----

EditorWindow::EditorWindow(X11EditorHost& host, std::function<void()> onClose)
    : host_(host), onClose_(std::move(onClose)), ui_(std::make_unique<Ui>()) {}

EditorWindow::~EditorWindow() {
    host_.detach(this);
    if (ownWindow_ != 0) host_.byWindow_.erase(ownWindow_);
    if (child_ != 0) host_.byWindow_.erase(child_);
    if (ui_->instrument != nullptr) ui_->instrument->setUiAttached(false);
    if (host_.lost_ && toolkit_ != UiToolkit::xlib) {
        // A toolkit's interface is not freed once its display went away: its clean-up would run the
        // toolkit on the broken connection (Qt ends the process there). It is kept, never called.
        static std::vector<std::unique_ptr<Ui>> abandoned;
        abandoned.push_back(std::move(ui_));
    }
    ui_.reset();  // the UI goes before the window it lives in
    if (window_ != 0) {
        XDestroyWindow(host_.display_, window_);
        XFlush(host_.display_);
    }
}

void EditorWindow::show() {
    Display* display = host_.display_;
    switch (kind_) {
        case Kind::embedded: {
            const int screen = DefaultScreen(display);
            if (!everShown_) {
                const int x = std::max(0, (DisplayWidth(display, screen) - width_) / 2);
                const int y = std::max(0, (DisplayHeight(display, screen) - height_) / 2);
                XSizeHints hints{};
                hints.flags = PPosition | USPosition | PSize;
                hints.x = x;
                hints.y = y;
                hints.width = width_;
                hints.height = height_;
                XSetWMNormalHints(display, window_, &hints);
                XMoveWindow(display, window_, x, y);
            }
            // Mapping an iconified window de-iconifies it (ICCCM); a window manager also gets the
            // activation request.
            XMapRaised(display, window_);
            XEvent activate{};
            activate.xclient.type = ClientMessage;
            activate.xclient.window = window_;
            activate.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
            activate.xclient.format = 32;
            activate.xclient.data.l[0] = 1;  // from an application
            activate.xclient.data.l[1] = CurrentTime;
            XSendEvent(display, RootWindow(display, screen), False, SubstructureRedirectMask | SubstructureNotifyMask,
                       &activate);
            if (shown_) {
                XSetInputFocus(display, window_, RevertToParent, CurrentTime);
            } else {
                focusPending_ = true;  // once the window is viewable
            }
            XFlush(display);
            break;
        }
        case Kind::showInterface:
            ui_->show->show(suil_instance_get_handle(ui_->instance));
            break;
        case Kind::external:
            ui_->external->show(ui_->external);
            break;
    }
    shown_ = true;
    everShown_ = true;
    awaitingScreen_ = true;
    failedToShow_ = false;
}

bool EditorWindow::onScreen() {
    if (!shown_ || host_.lost_) return false;
    const unsigned long window = kind_ == Kind::embedded ? window_ : ownWindow_;
    if (window == 0) {
        // Not found yet: a frame mapped before this host saw its client, or a window that came up
        // before the UI's show call returned. Look at what is on screen now.
        Display* display = host_.display_;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
            for (unsigned int i = 0; i < count && ownWindow_ == 0; ++i) {
                XWindowAttributes attributes{};
                if (XGetWindowAttributes(display, children[i], &attributes) != 0 &&
                    attributes.map_state == IsViewable) {
                    host_.adoptIfOwnWindow(children[i]);
                }
            }
            if (children != nullptr) XFree(children);
        }
        if (ownWindow_ == 0) return false;
        return onScreen();
    }
    XWindowAttributes attributes{};
    const bool viewable =
        XGetWindowAttributes(host_.display_, window, &attributes) != 0 && attributes.map_state == IsViewable;
    if (viewable) awaitingScreen_ = false;
    return viewable && !host_.lost_;
}

void EditorWindow::closeByUser() {
    if (!shown_) return;
    if (awaitingScreen_ && kind_ != Kind::embedded) {
        // Closed before it was ever seen: the UI could not show itself (again). Nothing to save;
        // the owner creates the UI anew.
        shown_ = false;
        awaitingScreen_ = false;
        failedToShow_ = true;
        if (ownWindow_ != 0) {
            host_.byWindow_.erase(ownWindow_);
            ownWindow_ = 0;
        }
        return;
    }
    shown_ = false;
    awaitingScreen_ = false;
    if (ownWindow_ != 0) {
        host_.byWindow_.erase(ownWindow_);
        ownWindow_ = 0;
    }
    focusPending_ = false;
    if (onClose_) onClose_();
    switch (kind_) {
        case Kind::embedded:
            XWithdrawWindow(host_.display_, window_, DefaultScreen(host_.display_));
            XFlush(host_.display_);
            break;
        case Kind::showInterface:
            ui_->show->hide(suil_instance_get_handle(ui_->instance));
            break;
        case Kind::external:
            ui_->external->hide(ui_->external);
            break;
    }
}

void EditorWindow::handleEvent(const XEvent& event) {
    Display* display = host_.display_;
    if (event.xany.window == ownWindow_ && ownWindow_ != 0) {
        if (event.type == PropertyNotify) {
            const Atom changed = event.xproperty.atom;
            if (changed == XA_WM_NAME || changed == XInternAtom(display, "_NET_WM_NAME", False))
                keepTitle(display, ownWindow_, ui_->title);
            return;
        }
        // The UI's own window went away: closed by the user unless we hid it.
        if (event.type == UnmapNotify || event.type == DestroyNotify) {
            host_.byWindow_.erase(ownWindow_);
            ownWindow_ = 0;
            if (shown_) closeByUser();
        }
        return;
    }
    if (event.xany.window == child_ && child_ != 0) {
        // The embedded UI resized itself: the window around it follows, so no strip is left over.
        if (event.type == ConfigureNotify && !event.xconfigure.send_event) {
            const int width = event.xconfigure.width;
            const int height = event.xconfigure.height;
            if (width > 1 && height > 1 && (width != width_ || height != height_)) {
                width_ = width;
                height_ = height;
                XResizeWindow(display, window_, static_cast<unsigned>(width), static_cast<unsigned>(height));
            }
        }
        return;
    }
    switch (event.type) {
        case ClientMessage:
            if (event.xclient.message_type == XInternAtom(display, "WM_PROTOCOLS", False) &&
                static_cast<Atom>(event.xclient.data.l[0]) == XInternAtom(display, "WM_DELETE_WINDOW", False)) {
                closeByUser();
            }
            break;
        case MapNotify:
            if (focusPending_) {
                focusPending_ = false;
                XSetInputFocus(display, window_, RevertToParent, CurrentTime);
            }
            break;
        case ConfigureNotify: {
            const int width = event.xconfigure.width;
            const int height = event.xconfigure.height;
            if (width == width_ && height == height_) break;
            width_ = width;
            height_ = height;
            if (child_ != 0)
                XResizeWindow(display, child_, static_cast<unsigned>(width), static_cast<unsigned>(height));
            if (ui_->uiResize != nullptr)
                ui_->uiResize->ui_resize(suil_instance_get_handle(ui_->instance), width, height);
            break;
        }
        default:
            break;
    }
}

void EditorWindow::resizeFromUi(int width, int height) {
    if (width <= 0 || height <= 0) return;
    if (window_ == 0 || (width == width_ && height == height_)) {
        width_ = width;
        height_ = height;
        return;
    }
    width_ = width;
    height_ = height;
    XResizeWindow(host_.display_, window_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (child_ != 0) XResizeWindow(host_.display_, child_, static_cast<unsigned>(width), static_cast<unsigned>(height));
}

void EditorWindow::idle() {
    Ui& ui = *ui_;
    if (ui.instance == nullptr) return;
    ui.instrument->readForUi([&](uint32_t port, uint32_t protocol, uint32_t size, const void* body) {
        suil_instance_port_event(ui.instance, port, size, protocol, body);
    });
    if (!shown_) return;
    // The toolkit's own events (its windows closing among them) and its pending output.
    for (int i = 0; ui.toolkit.pending != nullptr && i < 100 && ui.toolkit.pending() != 0; ++i) ui.toolkit.iterate(0);
    if (kind_ == Kind::external) {
        ui.external->run(ui.external);
    } else if (ui.idle != nullptr && ui.idle->idle(suil_instance_get_handle(ui.instance)) != 0 &&
               kind_ == Kind::showInterface) {
        closeByUser();  // the UI's own window was closed
    }
}

}  // namespace quillora

/// Every display connection opened in the process, the plug-in interfaces' own among them, survives
/// the X server going away: its exit handler returns instead of ending the process. (The executable
/// exports this symbol, so that libraries loaded later bind to it.)
extern "C" Display* XOpenDisplay(const char* name) {
    const auto open = quillora::realOpenDisplay();
    Display* display = open != nullptr ? open(name) : nullptr;
    if (display != nullptr) {
        XSetIOErrorExitHandler(display, quillora::keepRunningAfterLostConnection, nullptr);
        std::lock_guard guard(quillora::connectionsLock);
        quillora::openConnections.push_back({display, ConnectionNumber(display), false});
    }
    return display;
}

/// Qt's event processing is never told that its connection broke: it would end the process at
/// once (exit status 1, "The X11 connection broke"), with the sound and the protocol, whenever the X
/// server dies while a Qt interface is busy, before this host has seen the loss itself. Told
/// nothing, it finds no events (the connection's calls return at once), the host notices the loss
/// on its own connection and drops the interface, and Qt's interfaces are refused from then on.
/// Every other caller (Xlib, which reports the loss through the I/O error handlers, and Qt's own
/// waits) gets the true answer; the caller is looked at only when the connection did break.
/// (The executable exports this symbol, so that libraries loaded later bind to it.)
extern "C" int xcb_connection_has_error(xcb_connection_t* connection) {
    static const auto real = reinterpret_cast<int (*)(xcb_connection_t*)>(dlsym(RTLD_NEXT, "xcb_connection_has_error"));
    const int error = real != nullptr ? real(connection) : 0;
    if (error == 0 || !quillora::inQtEventProcessing(__builtin_return_address(0))) return error;
    quillora::aDisplayWentAway = true;
    return 0;
}

/// A closed connection is no longer looked at (its descriptor may be reused).
extern "C" int XCloseDisplay(Display* display) {
    {
        std::lock_guard guard(quillora::connectionsLock);
        std::erase_if(quillora::openConnections, [&](const auto& connection) { return connection.display == display; });
    }
    static const auto close = reinterpret_cast<int (*)(Display*)>(dlsym(RTLD_NEXT, "XCloseDisplay"));
    return close != nullptr ? close(display) : 0;
}

bool quillora::displayAnswers() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return false;
    Display* display = XOpenDisplay(name);
    if (display == nullptr) return false;
    XCloseDisplay(display);
    return true;
}
