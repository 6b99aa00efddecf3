/*
 * Starts child processes with posix_spawnp under an edited copy of the caller's environment and
 * collects how they end. runTool joins the pieces: it makes a pipe, hands the write end to
 * spawnProcess, reads until end of file and then reaps the child through waitForExit. A caller
 * that uses spawnProcess alone owns the returned pid and has to wait for it, or the exited child
 * stays a zombie.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace quillora::testing {
namespace {

/// The current environment with `changes` applied (an empty value removes the variable).
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes) {
    // Keyed by name, so a change replaces the inherited variable instead of adding a second entry
    // for it.
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        // Splits at the first equals sign, so a value may hold more of them: A=b=c gives A and
        // b=c.
        const auto equals = text.find('=');
        if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [key, value] : changes) {
        if (value.empty())
            merged.erase(key);
        else
            merged[key] = value;
    }
    std::vector<std::string> result;
    for (const auto& [key, value] : merged) result.push_back(key + "=" + value);
    return result;
}

// The pointers lead into `texts`, which must stay alive and unchanged while they are used. The
// closing null is the end mark posix_spawnp needs.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

/// Spawns `argv` (looked up on PATH) with standard input from /dev/null, standard output to
/// `outputFd` (or /dev/null when -1) and standard error to `errorFd` (or /dev/null).
}  // namespace

pid_t spawnProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& environment, int outputFd,
                   int errorFd) {
    std::vector<std::string> envText = environmentWith(environment);
    std::vector<char*> envp = pointers(envText);
    std::vector<char*> argvp = pointers(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The copy made by dup2 does not carry close-on-exec, so the caller can open its descriptor
    // with O_CLOEXEC and the child still keeps its standard output.
    if (outputFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (errorFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, errorFd, STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argvp[0], &actions, nullptr, argvp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (spawned != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
    return pid;
}

int waitForExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A child ended by a signal gives -1, the same as a failed wait.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Runs a tool to completion and collects its standard output (standard error is dropped).
ToolResult runTool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = -1;
    try {
        pid = spawnProcess(argv, environment, out[1], -1);
    } catch (...) {
        ::close(out[0]);
        ::close(out[1]);
        throw;
    }
    ::close(out[1]);
    ToolResult result;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n > 0) {
            result.output.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(out[0]);
    // Waiting comes after reading: a child with more output than the pipe holds would block in its
    // write and never exit.
    result.exitStatus = waitForExit(pid);
    return result;
}

}  // namespace quillora::testing
