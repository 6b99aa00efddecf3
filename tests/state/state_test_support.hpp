// Test helpers for state files: an instrument that only holds a state dictionary, a scratch
// directory, and capture of file descriptor 2.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/instrument.hpp"

namespace quillora::testing {

/// An instrument whose whole state is one dictionary (or none), recording what was applied.
class StateOnlyInstrument : public Instrument {
public:
    // Without an argument the instrument has no state, which serves both as a blank target for
    // loading and as the case where a save must fail.
    explicit StateOnlyInstrument(std::optional<PlistDictionary> state = std::nullopt) : state_(std::move(state)) {}

    std::optional<PlistDictionary> fullState() override { return state_; }
    // Counts calls as well as storing the value, so a test can tell that nothing was applied even
    // when the state would look the same.
    void setFullState(const PlistDictionary& state) override {
        state_ = state;
        ++applied;
    }
    // The overrides from here to `render` are inert, as the state tests play no sound. `render`
    // answers with an error, so silence is not mistaken for a successful result.
    void scheduleMidiEvent(int64_t, uint8_t, int32_t, const uint8_t*) noexcept override {}
    uint64_t droppedMidiEvents() const noexcept override { return 0; }
    AudioFormat outputFormat() const override { return {2, 0}; }
    void setOfflineRender(bool) override {}
    void allocateRenderResources(double, uint32_t) override {}
    void deallocateRenderResources() override {}
    void reset() override {}
    RenderResult render(uint32_t, float* const*) override { return {renderStatus::error, 0}; }

    const std::optional<PlistDictionary>& state() const { return state_; }
    int applied = 0;

private:
    std::optional<PlistDictionary> state_;
};

/// A fresh directory under the system temporary directory, removed with everything in it.
class ScratchDirectory {
public:
    ScratchDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillora-state-XXXXXX").string();
        // `mkdtemp` writes the chosen name over the six X characters, so it needs a modifiable
        // buffer and `path_` is taken from it afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDirectory() {
        // The overload with an error code is used because an exception leaving a destructor would
        // end the test program.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // Returns a string, ready for the functions that take a path as text. The name must be
    // relative, since an absolute one would replace the directory.
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

/// Everything written to file descriptor 2 while `action` runs.
template <typename Action>
std::string captureStandardError(Action&& action) {
    std::FILE* sink = std::tmpfile();
    if (sink == nullptr) throw std::runtime_error("tmpfile failed");
    // Text still buffered belongs to the time before the capture and has to go to the old
    // descriptor.
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(sink), STDERR_FILENO);
    // Descriptor 2 is restored on both ways out. Otherwise later test output would keep going into
    // the sink after an exception.
    try {
        action();
    } catch (...) {
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        std::fclose(sink);
        throw;
    }
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string text;
    // The duplicated descriptor shares its file position with `sink`, so it now stands at the end
    // of what was written.
    std::rewind(sink);
    // `c` is an int so that the byte 0xFF stays distinct from EOF.
    for (int c; (c = std::fgetc(sink)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(sink);
    return text;
}

// A file that cannot be opened gives an empty vector, not an error.
inline std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces earlier contents, but the parent directory must already exist.
inline void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace quillora::testing
