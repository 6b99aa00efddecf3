#include "platform/lv2/alternate_signal_stack.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace quillora {

namespace {

// The audio thread, its replacements after restarts, the feeder, the output-change queue, workers,
// the command reader: a few at a time. Untouched slots cost no memory (zero pages on demand).
constexpr size_t slotCount = 32;
constexpr size_t slotBytes = 64 * 1024;

alignas(64) std::array<std::array<char, slotBytes>, slotCount> stacks;
// The thread id owning each slot, 0 when the slot was never taken.
std::array<std::atomic<pid_t>, slotCount> owners{};

thread_local bool prepared = false;

pid_t threadId() noexcept {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

/// Whether thread `owner` of this process has ended (a thread id is not reused while it lives).
bool ended(pid_t owner) noexcept {
    return ::syscall(SYS_tgkill, ::getpid(), owner, 0) != 0 && errno == ESRCH;
}

}  // namespace

void useAlternateSignalStackOnThisThread() noexcept {
    if (prepared) return;
    prepared = true;
    const int savedErrno = errno;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) {
        errno = savedErrno;
        return;
    }
    const pid_t self = threadId();
    for (size_t slot = 0; slot < slotCount; ++slot) {
        pid_t owner = owners[slot].load(std::memory_order_acquire);
        if (owner != 0 && !ended(owner)) continue;
        if (!owners[slot].compare_exchange_strong(owner, self, std::memory_order_acq_rel)) continue;
        stack_t stack{};
        stack.ss_sp = stacks[slot].data();
        stack.ss_size = stacks[slot].size();
        if (::sigaltstack(&stack, nullptr) != 0) owners[slot].store(0, std::memory_order_release);
        break;
    }
    errno = savedErrno;
}

}  // namespace quillora
