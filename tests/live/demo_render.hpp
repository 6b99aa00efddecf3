// A few seconds of the demo piece rendered with the MDA Piano, and the bytes of the files: how the
// serve tests check that what a live session stored renders exactly as the options that set it.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "serve_process.hpp"

namespace quillora::testing {

/// The whole contents of `path` ("" when it cannot be read).
inline std::string bytesOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// `render` of the demo piece's first 6 s (no tail) into `out`, with `extra` options, in
/// `environment`: its exit status and the frames it wrote.
inline std::pair<int, std::vector<nlohmann::json>> renderDemoExcerpt(
    const std::map<std::string, std::string>& environment, const std::vector<std::string>& extra,
    const std::filesystem::path& out) {
    const std::string piece = std::filesystem::path(QUILLORA_SOURCE_DIR) / "demo" / "prelude.mid";
    std::vector<std::string> argv = {
        QUILLORA_HOST_EXECUTABLE, "render", "--plugin", "pianoteq", "--midi", piece, "--out", out.string(),
        "--max-seconds",          "6",      "--tail",   "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ServeProcess process(argv, environment);
    process.closeInput();
    const int status = process.wait();
    return {status, process.remainingEvents()};
}

}  // namespace quillora::testing
