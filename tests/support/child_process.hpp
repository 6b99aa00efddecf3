// Starting and waiting for the tools and servers the tests drive (posix_spawn with an edited copy
// of the environment).
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace quillora::testing {

/// What a command-line tool printed on standard output, and how it ended.
struct ToolResult {
    int exitStatus = -1;
    std::string output;
};

/// Spawns `argv` (looked up on PATH) with the current environment changed by `environment` (an empty
/// value removes the variable), standard input from /dev/null, standard output to `outputFd` and
/// standard error to `errorFd` (/dev/null for -1). Raises std::runtime_error when it cannot start.
pid_t spawnProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& environment, int outputFd,
                   int errorFd);
/// Waits for `pid`; its exit status, or -1 when it did not exit normally.
int waitForExit(pid_t pid);
/// Runs a tool to completion and collects its standard output (standard error is dropped).
ToolResult runTool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment);

}  // namespace quillora::testing
