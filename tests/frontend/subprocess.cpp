/*
 * Spawns a child with a merged environment, drains its two output pipes to their end and only then
 * reaps it, so the result holds what the child wrote before it ended. Frames are found afterwards,
 * as text in the captured standard output: framedEvents parses what framedPayloads cuts out. A
 * pipe or spawn that fails throws, while a child that fails is reported through the result.
 * ScratchDirectory stands apart and ties a temporary directory to a scope.
 */
#include "subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#ifdef QUILLORA_RECORD_PROTOCOL
#include "protocol_log.hpp"
#endif

extern char** environ;

namespace quillora::testing {

ProcessResult runProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        const auto equals = text.find('=');
        // Only the first '=' separates, so "A=b=c" gives the name A and the value "b=c".
        if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [key, value] : environment) {
        if (value.empty())
            merged.erase(key);
        else
            merged[key] = value;
    }
    std::vector<std::string> envText;
    for (const auto& [key, value] : merged) envText.push_back(key + "=" + value);
    std::vector<char*> envp;
    // Pointers are taken only once envText has its final size: growing it could move the strings
    // and leave them dangling.
    for (auto& text : envText) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    std::vector<char*> argvp;
    for (auto& text : argvCopy) argvp.push_back(text.data());
    argvp.push_back(nullptr);

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // dup2 leaves close-on-exec off on the copies, so the child keeps descriptors 1 and 2 while
    // the original pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argvp[0], &actions, nullptr, argvp.data(), envp.data());
    // The parent has to drop its own write ends below, or its reads would never see end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error(std::string("spawn failed: ") + std::strerror(spawned));
    }

    ProcessResult result;
    // Both pipes are served as data comes: draining one first could leave the child blocked on the
    // other once that is full.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.standardOutput, &result.standardError};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A finished pipe has descriptor -1, which poll ignores. A hang-up also sets revents,
            // and the read then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit with code 1 gives 1 and 0; a death by signal 9 gives -1 and 9.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.terminatingSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
#ifdef QUILLORA_RECORD_PROTOCOL
    for (const auto& payload : framedPayloads(result.standardOutput)) recordFrame(payload);
#endif
    return result;
}

std::vector<std::string> framedPayloads(const std::string& standardOutput) {
    static const std::string marker = "\nQUILLORA_JSON ";
    std::vector<std::string> payloads;
    size_t at = standardOutput.find(marker);
    while (at != std::string::npos) {
        const size_t start = at + marker.size();
        const size_t end = standardOutput.find('\n', start);
        payloads.push_back(standardOutput.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        // The search resumes at the newline that ended this payload, because it may also be the
        // first character of the next marker.
        at = standardOutput.find(marker, end);
    }
    return payloads;
}

std::vector<nlohmann::json> framedEvents(const ProcessResult& result) {
    std::vector<nlohmann::json> parsed;
    for (const auto& payload : framedPayloads(result.standardOutput)) parsed.push_back(nlohmann::json::parse(payload));
    return parsed;
}

ScratchDirectory::ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillora-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

ScratchDirectory::~ScratchDirectory() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace quillora::testing
