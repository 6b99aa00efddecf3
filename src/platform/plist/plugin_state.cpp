#include "platform/plist/plugin_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/errors.hpp"
#include "core/state_file_rules.hpp"
#include "platform/files/descriptor_io.hpp"
#include "platform/files/unique_descriptor.hpp"
#include "platform/plist/atomic_file.hpp"
#include "platform/plist/plist_codec.hpp"

namespace quillora {

namespace {

std::string loadFailure(const std::string& path, int error) {
    return "Could not load plug-in state " + path + ": " + std::strerror(error);
}

/// The whole file, or nothing when no file-system item exists at the path. Only regular files are
/// read: opening a FIFO or a device as state would block or read something that is no state. A file
/// larger than any property list is refused (`PlistDecodeError`) from its size, before any read.
std::optional<std::vector<uint8_t>> readStateFile(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw PianoHostError::io(loadFailure(path, errno));
    }
    // O_NONBLOCK keeps a FIFO that appeared in between from blocking the open.
    const UniqueDescriptor descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    const int fd = descriptor.get();
    if (fd < 0) throw PianoHostError::io(loadFailure(path, errno));

    if (::fstat(fd, &info) != 0) throw PianoHostError::io(loadFailure(path, errno));
    if (S_ISDIR(info.st_mode)) throw PianoHostError::io(loadFailure(path, EISDIR));
    if (!S_ISREG(info.st_mode)) {
        throw PianoHostError::io("Could not load plug-in state " + path + ": Not a regular file");
    }

    if (static_cast<uint64_t>(info.st_size) > plistMaximumBytes) throw PlistDecodeError(plistTooLargeDescription);

    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(info.st_size));
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw PianoHostError::io(loadFailure(path, errno));
        }
        if (got == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
}

/// Moves a state file to its ".legacy" name and logs the outcome; never raises. `what` names the
/// kind of file in the log line ("corrupt plug-in state", ...).
void quarantineState(const std::string& path, const std::string& errorDescription,
                     const char* what = "corrupt plug-in state") noexcept {
    try {
        const std::string backup = path + ".legacy";
        // Clears the one previous backup generation. A non-empty directory there is left alone
        // (no recursive delete of something the user put there); the move below then fails.
        std::error_code ignored;
        std::filesystem::remove(backup, ignored);
        if (::rename(path.c_str(), backup.c_str()) == 0) {
            writeStandardErrorLine(std::string("Set aside ") + what + " " + path + " -> " + backup + ": " +
                                   errorDescription + "\n");
        } else {
            const int error = errno;
            writeStandardErrorLine(std::string("Could not set aside ") + what + " " + path + ": " +
                                   std::strerror(error) + "\n");
        }
    } catch (...) {
        // Out of memory while composing a log line: the file simply stays where it is.
    }
}

void quarantineCorruptState(const std::string& path, const std::string& errorDescription) noexcept {
    quarantineState(path, errorDescription);
}

/// Before a save: a file at `path` that holds another plug-in's state is set aside rather than
/// overwritten. A file that cannot be read or decoded is left to be overwritten, as before.
void setAsideForeignState(const std::string& path, const PlistDictionary& state) noexcept {
    try {
        const std::optional<std::string> saving = fullStatePlugin(state);
        if (!saving) return;
        std::optional<std::vector<uint8_t>> bytes;
        try {
            bytes = readStateFile(path);
        } catch (const PianoHostError&) {
            return;
        } catch (const PlistDecodeError&) {
            return;
        }
        if (!bytes) return;
        PlistDictionary existing;
        try {
            existing = decodePluginState(*bytes, path);
        } catch (const std::exception&) {
            return;
        }
        const std::optional<std::string> holder = fullStatePlugin(existing);
        if (!holder || *holder == *saving) return;
        quarantineState(path, "The file holds the state of another plug-in, " + *holder,
                        "another instrument's plug-in state");
    } catch (...) {
        // Out of memory: the save goes on and overwrites the file.
    }
}

/// Removes temporary files that earlier saves of `path` left behind when they were killed midway
/// (only names of the exact pattern `writeFileAtomically` uses, and only stale ones). Never raises.
void removeStaleTemporaryFiles(const std::string& path) noexcept {
    try {
        namespace fs = std::filesystem;
        const fs::path target(path);
        const std::string name = target.filename().string();
        const fs::path directory = target.parent_path().empty() ? fs::path(".") : target.parent_path();
        std::error_code error;
        fs::directory_iterator entries(directory, error);
        const auto now = fs::file_time_type::clock::now();
        for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
            const std::string entry = entries->path().filename().string();
            if (!isTemporaryFileNameOf(entry, name)) continue;
            std::error_code ignored;
            if (!entries->is_regular_file(ignored) || entries->is_symlink(ignored)) continue;
            const auto modified = fs::last_write_time(entries->path(), ignored);
            if (ignored) continue;
            const double age = std::chrono::duration<double>(now - modified).count();
            if (!isStaleTemporaryFile(entry, name, age)) continue;
            if (fs::remove(entries->path(), ignored)) {
                writeStandardErrorLine("Removed the temporary file of an unfinished save " + entries->path().string() +
                                       "\n");
            }
        }
    } catch (...) {
        // Listing failed or out of memory: the leftovers stay until the next save.
    }
}

}  // namespace

PlistDictionary decodePluginState(std::span<const uint8_t> bytes, const std::string& path) {
    PlistValue root = decodePropertyList(bytes);
    if (auto* dictionary = std::get_if<PlistDictionary>(&root.value)) return std::move(*dictionary);
    throw PianoHostError::invalidState(path);
}

void loadPluginState(const std::optional<std::string>& path, Instrument& instrument) {
    if (!path) return;
    std::optional<std::vector<uint8_t>> bytes;
    try {
        bytes = readStateFile(*path);
    } catch (const PlistDecodeError& error) {
        quarantineCorruptState(*path, error.what());
        return;
    }
    if (!bytes) return;

    PlistDictionary state;
    try {
        state = decodePluginState(*bytes, *path);
    } catch (const PlistDecodeError& error) {
        quarantineCorruptState(*path, error.what());
        return;
    } catch (const PianoHostError& error) {
        quarantineCorruptState(*path, error.errorDescription());
        return;
    }
    instrument.setFullState(state);
}

void savePluginState(Instrument& instrument, const std::string& path) {
    writePluginState(instrument.fullState(), path);
}

void writePluginState(const std::optional<PlistDictionary>& readState, const std::string& path) {
    if (!readState) throw PianoHostError::io("The plug-in returned no state");
    std::optional<PlistDictionary> state = readState;

    const std::string lead = "Could not save plug-in state " + path + ": ";
    try {
        createParentDirectories(path);
    } catch (const std::system_error& error) {
        throw PianoHostError::io(lead + error.code().message());
    }
    removeStaleTemporaryFiles(path);
    setAsideForeignState(path, *state);
    std::vector<uint8_t> bytes;
    try {
        bytes = encodeBinaryPropertyList(PlistValue(std::move(*state)));
    } catch (const PlistEncodeError& error) {
        throw PianoHostError::io(lead + error.what());
    }
    try {
        writeFileAtomically(path, bytes);
    } catch (const std::system_error& error) {
        throw PianoHostError::io(lead + error.code().message());
    }
}

}  // namespace quillora
