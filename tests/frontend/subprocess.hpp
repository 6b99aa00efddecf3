// Runs the host executable as a child process and collects what it wrote.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quillora::testing {

struct ProcessResult {
    int exitStatus = -1;        // -1 when the child did not exit normally
    int terminatingSignal = 0;  // the signal that ended the child, 0 when it exited
    std::string standardOutput;
    std::string standardError;
};

/// Runs `argv` (argv[0] is the executable path) with the current environment plus `environment`
/// (a value of "" removes the variable), standard input from /dev/null, and waits for it.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& environment = {});

/// The framed JSON payloads of a standard-output capture, in order.
std::vector<std::string> framedPayloads(const std::string& standardOutput);

/// The framed events of a child's standard output, parsed.
std::vector<nlohmann::json> framedEvents(const ProcessResult& result);

/// A fresh directory under the temporary directory, removed with everything in it at the end.
struct ScratchDirectory {
    std::filesystem::path path;
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
};

}  // namespace quillora::testing
