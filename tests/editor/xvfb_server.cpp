#include "xvfb_server.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <cairo/cairo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

namespace quillora::testing {

namespace {

/// Forks and runs `args` with its output on /dev/null; the child dies with this process.
pid_t spawnQuietly(std::vector<std::string> args) {
    // The pointers refer to the strings in `args`, which is this function's own copy, and are
    // ready before the fork so that the child has nothing to allocate. execvp needs the closing
    // null.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have died before prctl took effect, and then no signal would ever come; a
        // changed parent pid reveals that. _exit skips the exit handlers and stream buffers
        // inherited from the parent.
        if (::getppid() != parent) ::_exit(1);
        const int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(devNull, STDERR_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    // The caller has to reap this pid. A program that cannot be started is not reported here: the
    // child just ends with status 127.
    return pid;
}

// Asks for one window id. A property that is absent or of another type also returns Success, so
// the item count decides.
bool windowManagerRuns(Display* display) {
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                          &format, &count, &after, &data) == Success &&
                       data != nullptr && count == 1;
    if (data != nullptr) XFree(data);
    return found;
}

}  // namespace

XvfbServer::XvfbServer(WindowManager manager) {
    // A display number far above those an X server that picks the first free one takes
    // (`-displayfd`, as the shared test services' server does), so that a number this server
    // leaves when it is killed is never taken over by such a server while a test expects it gone.
    // Servers started here with numbers of their own meet through the lock files: a number with
    // any lock file, even a dead server's, is skipped, and a server that finds the number taken
    // after all exits and the next number is tried.
    std::random_device entropy;
    std::uniform_int_distribution<int> numbers(200, 30000);
    for (int attempt = 0; attempt < 20 && pid_ <= 0; ++attempt) {
        const std::string number = std::to_string(numbers(entropy));
        if (::access(("/tmp/.X" + number + "-lock").c_str(), F_OK) == 0 ||
            ::access(("/tmp/.X11-unix/X" + number).c_str(), F_OK) == 0) {
            continue;
        }
        display_ = ":" + number;
        // -noreset: an X server resets when its last client leaves, and while it resets it takes
        // no connection; on a busy machine the next client (openbox, the host) then fails to open.
        const pid_t pid = spawnQuietly({"Xvfb", display_, "-noreset", "-nolisten", "tcp", "-screen", "0", "1280x800x24"});
        for (int wait = 0; wait < 200; ++wait) {
            if (Display* display = XOpenDisplay(display_.c_str())) {
                XCloseDisplay(display);
                pid_ = pid;
                break;
            }
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) break;  // the number was taken after all
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (pid_ <= 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    if (pid_ <= 0) throw std::runtime_error("Xvfb did not come up");
    ::setenv("DISPLAY", display_.c_str(), 1);
    if (manager == WindowManager::none) return;

    // openbox with its stock configuration, no session manager; it announces itself on the root
    // window (_NET_SUPPORTING_WM_CHECK) once it manages the screen.
    managerPid_ = spawnQuietly({"openbox", "--sm-disable"});
    Display* display = XOpenDisplay(display_.c_str());
    if (display == nullptr) throw std::runtime_error("cannot open " + display_ + " to wait for openbox");
    bool running = false;
    for (int attempt = 0; attempt < 400 && !running; ++attempt) {
        running = windowManagerRuns(display);
        if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    XCloseDisplay(display);
    if (!running) throw std::runtime_error("openbox did not come up on " + display_);
}

XvfbServer::~XvfbServer() {
    // The manager goes first, while its display still exists. After kill() both pids are -1 and
    // only the reservation is left to remove.
    for (int* pid : {&managerPid_, &pid_}) {
        if (*pid <= 0) continue;
        ::kill(*pid, SIGTERM);
        int status = 0;
        ::waitpid(*pid, &status, 0);
        *pid = -1;
    }
    releaseReservation();
}

// Drops the colon: ":250" gives "/tmp/.X250-lock". display_ must already be set, as substr(1)
// throws on an empty string.
std::string XvfbServer::lockPath() const {
    return "/tmp/.X" + display_.substr(1) + "-lock";
}

// The flag limits the removal to a file written by kill(); a running server's own lock must stay.
void XvfbServer::releaseReservation() {
    if (!reserved_) return;
    ::unlink(lockPath().c_str());
    reserved_ = false;
}

// SIGKILL gives the server no chance to tidy up, so clients see their connection break. Inside
// this method the system call needs the leading `::`, or the name would mean the method itself.
void XvfbServer::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    // restart() starts only Xvfb, so a test continues without a window manager after this.
    if (managerPid_ > 0) {
        ::kill(managerPid_, SIGKILL);
        int status = 0;
        ::waitpid(managerPid_, &status, 0);
        managerPid_ = -1;
    }
    // The dead server's lock file stays behind; an X server starting elsewhere would find its
    // process gone and take the number. Naming this (live) process in it keeps the number ours,
    // in the lock file's own format (the pid in ten columns).
    const int lock = ::open(lockPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0444);
    if (lock >= 0) {
        char text[16];
        // Pid 4321 becomes six spaces, "4321" and a newline: 11 bytes, which fit the buffer with
        // the terminator. The reservation counts only if they were all written.
        const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
        reserved_ = ::write(lock, text, static_cast<size_t>(length)) == length;
        ::close(lock);
    }
}

void XvfbServer::restart() {
    if (pid_ > 0) kill();
    releaseReservation();
    pid_ = spawnQuietly({"Xvfb", display_, "-noreset", "-nolisten", "tcp", "-screen", "0", "1280x800x24"});
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (Display* display = XOpenDisplay(display_.c_str())) {
            XCloseDisplay(display);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("Xvfb did not come back on " + display_);
}

// A null name makes Xlib read DISPLAY.
XClient::XClient() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) throw std::runtime_error("cannot open the test display");
}

XClient::~XClient() {
    XCloseDisplay(display_);
}

namespace {
// Xlib's default handler ends the process on a protocol error. With this one the failing call
// simply reports failure to its caller, and Xlib ignores the returned value.
int ignoreErrors(Display*, XErrorEvent*) {
    return 0;
}
}  // namespace

WindowFacts XClient::facts(unsigned long window) {
    WindowFacts facts;
    // The handler belongs to the whole process, not to this connection, so the previous one has to
    // be put back.
    auto previous = XSetErrorHandler(ignoreErrors);
    XSync(display_, False);
    XWindowAttributes attributes{};
    // Zero means the window is gone, and the facts go back with their defaults.
    if (XGetWindowAttributes(display_, window, &attributes) != 0) {
        facts.exists = true;
        facts.viewable = attributes.map_state == IsViewable;
        Window child = 0;
        // The attributes' own x and y are relative to the parent, which may be a window manager's
        // frame, so the window's origin is translated to root coordinates.
        XTranslateCoordinates(display_, window, attributes.root, 0, 0, &facts.x, &facts.y, &child);
        facts.width = attributes.width;
        facts.height = attributes.height;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // The length is in 32-bit units, so a title is read up to 4096 bytes. A property of
        // another type yields no items and leaves the name empty.
        if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_NAME", False), 0, 1024, False,
                               XInternAtom(display_, "UTF8_STRING", False), &type, &format, &count, &after,
                               &data) == Success &&
            data != nullptr) {
            facts.netWmName.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int childCount = 0;
        if (XQueryTree(display_, window, &root, &parent, &children, &childCount) != 0) {
            facts.children.assign(children, children + childCount);
            if (children != nullptr) XFree(children);
        }
    }
    // Errors arrive asynchronously. The sync brings in those of the requests above while they are
    // still ignored.
    XSync(display_, False);
    XSetErrorHandler(previous);
    return facts;
}

namespace {
// Window managers put WM_STATE on the client windows they manage, not on their frames, so it tells
// the two apart even when a client has no title.
bool hasWmState(Display* display, unsigned long window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom wmState = XInternAtom(display, "WM_STATE", False);
    const bool found = XGetWindowProperty(display, window, wmState, 0, 2, False, wmState, &type, &format, &count,
                                          &after, &data) == Success &&
                       data != nullptr;
    if (data != nullptr) XFree(data);
    return found;
}
}  // namespace

std::vector<unsigned long> XClient::viewableClientWindows() {
    // Windows of other clients come and go while they are looked at.
    auto previous = XSetErrorHandler(ignoreErrors);
    // Restores the handler on every way out, exceptions included. The facts() calls in between
    // save and restore this same handler, so they nest.
    struct Restore {
        Display* display;
        XErrorHandler handler;
        ~Restore() {
            XSync(display, False);
            XSetErrorHandler(handler);
        }
    } restore{display_, previous};
    std::vector<unsigned long> found;
    for (unsigned long top : facts(DefaultRootWindow(display_)).children) {
        const WindowFacts f = facts(top);
        if (!f.viewable) continue;
        if (!f.netWmName.empty() || hasWmState(display_, top)) {
            found.push_back(top);
            continue;
        }
        // A window manager's frame: the client window is inside (openbox nests it two deep).
        std::vector<unsigned long> level = f.children;
        // Searches level by level: depth 0 holds the frame's children, depth 1 their children, and
        // depth 2 is the last one examined.
        for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
            std::vector<unsigned long> next;
            for (unsigned long w : level) {
                const WindowFacts inner = facts(w);
                // A match is not searched further, so a plug-in's window embedded in an editor is
                // not listed beside it.
                if (inner.viewable && (hasWmState(display_, w) || !inner.netWmName.empty())) {
                    found.push_back(w);
                } else {
                    next.insert(next.end(), inner.children.begin(), inner.children.end());
                }
            }
            level = std::move(next);
        }
    }
    return found;
}

// Compares the whole title. The window is queried again, and one that has vanished since then has
// an empty name.
std::vector<unsigned long> XClient::viewableWindowsTitled(const std::string& title) {
    std::vector<unsigned long> found;
    for (unsigned long window : viewableClientWindows()) {
        if (facts(window).netWmName == title) found.push_back(window);
    }
    return found;
}

// Climbs until the parent is the root: an unmanaged top-level window returns itself, a managed one
// its frame. A vanished window gives 0, and so does the root, whose parent is None and fails the
// next query. After eight steps the ancestor reached so far is returned.
unsigned long XClient::topLevelOf(unsigned long window) {
    auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const Window rootWindow = DefaultRootWindow(display_);
    unsigned long current = window;
    for (int depth = 0; depth < 8; ++depth) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display_, current, &root, &parent, &children, &count) == 0) {
            current = 0;
            break;
        }
        if (children != nullptr) XFree(children);
        if (parent == rootWindow) break;
        current = parent;
    }
    XSync(display_, False);
    XSetErrorHandler(previous);
    return current;
}

// Sends what a window manager sends when the user closes a window. The client decides what to do,
// so callers must wait for the effect.
void XClient::requestClose(unsigned long window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    auto previous = XSetErrorHandler(ignoreErrors);  // the window may have gone
    // With an empty event mask the message goes to the client that created the window.
    XSendEvent(display_, window, False, NoEventMask, &event);
    XSync(display_, False);
    XSetErrorHandler(previous);
}

void XClient::screenshot(const std::string& path) {
    const Window root = DefaultRootWindow(display_);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, root, &attributes);
    XImage* image = XGetImage(display_, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (image == nullptr) throw std::runtime_error("XGetImage failed");
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, image->width, image->height);
    auto* pixels = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // Cairo requires a flush before its pixels are touched directly and mark_dirty afterwards.
    cairo_surface_flush(surface);
    for (int y = 0; y < image->height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(pixels + y * stride);
        // Keeps the low 24 bits: 0xFF336699 becomes 0x336699. Rows start at multiples of the
        // stride, which may exceed four bytes per pixel.
        for (int x = 0; x < image->width; ++x) row[x] = static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFFu;
    }
    cairo_surface_mark_dirty(surface);
    const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    XDestroyImage(image);
    if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error("could not write " + path);
}

// Tests the condition before the first step and again after each one, ahead of the deadline, so a
// last step that succeeds late still counts. `step` should pump or sleep, or the loop spins; one
// that blocks can overrun the timeout.
bool waitUntil(const std::function<bool()>& done, const std::function<void()>& step,
               std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        step();
    }
    return true;
}

}  // namespace quillora::testing
