#include "frontend/child_processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quillora {

namespace {

// Signals 1 to 64, one bit each.
std::atomic<uint64_t> ownDispositions{0};

// In the child of fork(): the forking thread may be one whose mask an audio library set (its
// threads block nearly everything); the child starts as a process of its own, with none blocked.
void restoreInChild() {
    const uint64_t own = ownDispositions.load(std::memory_order_relaxed);
    for (int signalNumber = 1; signalNumber < 64; ++signalNumber) {
        if ((own & (uint64_t{1} << signalNumber)) == 0) continue;
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(signalNumber, &action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

void onBrokenPipe(int) {}

/// The direct children of this process, from each thread's /proc children list.
std::vector<pid_t> childProcesses() {
    std::vector<pid_t> children;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return children;
    while (const dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        std::ifstream list(std::string("/proc/self/task/") + task->d_name + "/children");
        pid_t child = 0;
        while (list >> child) children.push_back(child);
    }
    ::closedir(tasks);
    return children;
}

/// Whether `pid` still runs (a zombie, or a process gone, does not).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    // pid (comm) state ...: the name may hold anything, so the state follows the last parenthesis.
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    const char state = text[close + 2];
    return state != 'Z' && state != 'X';
}

}  // namespace

void resetInChildren(int signalNumber) noexcept {
    if (signalNumber <= 0 || signalNumber >= 64) return;
    ownDispositions.fetch_or(uint64_t{1} << signalNumber, std::memory_order_relaxed);
}

void cleanSignalsInChildren() noexcept {
    static std::once_flag once;
    try {
        std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, restoreInChild); });
    } catch (...) {
    }
}

void surviveBrokenPipes() noexcept {
    struct sigaction action {};
    action.sa_handler = onBrokenPipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &action, nullptr);
    resetInChildren(SIGPIPE);
}

void endChildProcesses(std::chrono::milliseconds bound) noexcept {
    try {
        std::vector<pid_t> children = childProcesses();
        std::erase_if(children, [](pid_t child) { return !running(child); });
        if (children.empty()) return;
        for (const pid_t child : children) ::kill(child, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            std::erase_if(children, [](pid_t child) { return !running(child); });
            if (children.empty() || std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (const pid_t child : children) ::kill(child, SIGKILL);
    } catch (...) {
    }
}

}  // namespace quillora
