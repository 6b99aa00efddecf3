/*
 * Opens a path, checks that it is a regular file of acceptable size with a MIDI header, and only
 * then loads the rest and passes the bytes to the parser. Failed checks throw an internal pair of
 * status and reason; the entry point turns these, parser errors and memory exhaustion into one
 * host exception.
 */
#include "offline/read_midi_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/errors.hpp"
#include "core/standard_midi_file.hpp"
#include "platform/files/unique_descriptor.hpp"

namespace quillora {

namespace {

class ReadFailure {
public:
    ReadFailure(int32_t status, std::string reason) : status(status), reason(std::move(reason)) {}
    int32_t status;
    std::string reason;
};

/// Reads up to `count` bytes into `into`, stopping early only at the end of the file.
size_t readUpTo(int fd, uint8_t* into, size_t count) {
    // A read may return fewer bytes than asked, so the parts are added up; EINTR repeats the call
    // at the same position.
    size_t done = 0;
    while (done < count) {
        const ssize_t got = ::read(fd, into + done, count - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw ReadFailure(midiFileStatus::unreadableFile, std::strerror(errno));
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

std::vector<uint8_t> readMidiBytes(const std::string& path) {
    // Non-blocking, so that opening a FIFO with no writer does not wait for one.
    UniqueDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) throw ReadFailure(midiFileStatus::unreadableFile, std::strerror(errno));
    struct stat info {};
    // Checking the open descriptor instead of the path means the checks describe the very file
    // that is read afterwards.
    if (::fstat(fd.get(), &info) != 0) throw ReadFailure(midiFileStatus::unreadableFile, std::strerror(errno));
    if (!S_ISREG(info.st_mode)) {
        throw ReadFailure(midiFileStatus::unreadableFile,
                          S_ISDIR(info.st_mode) ? "a directory, not a file" : "not a regular file");
    }
    const auto size = static_cast<uint64_t>(info.st_size);
    if (size > maximumMidiFileBytes) {
        throw ReadFailure(midiFileStatus::fileTooLarge, std::to_string(size) + " bytes, more than the " +
                                                            std::to_string(maximumMidiFileBytes >> 20) +
                                                            " MiB a MIDI file may have");
    }
    // A regular file never blocks; back to ordinary reads.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);

    uint8_t head[12];
    // Asking for no more than the size lets short files through to the header check: 5 bytes give
    // a headLength of 5, an empty file 0.
    const size_t headLength = readUpTo(fd.get(), head, std::min<uint64_t>(size, sizeof head));
    if (!looksLikeMidiFile(std::span<const uint8_t>(head, headLength))) {
        throw ReadFailure(midiFileStatus::notMidiFile, "does not begin with MThd or a RIFF RMID header");
    }
    // The size read from the file system bounds the read, whatever the file does meanwhile.
    std::vector<uint8_t> bytes(static_cast<size_t>(std::max<uint64_t>(size, headLength)));
    std::copy_n(head, headLength, bytes.begin());
    const size_t rest = readUpTo(fd.get(), bytes.data() + headLength, bytes.size() - headLength);
    // A file that shrank since fstat yields less than its size: with 100 bytes expected and 50
    // found, 12 + 38 stay and the zero-filled end is cut off.
    bytes.resize(headLength + rest);
    return bytes;
}

}  // namespace

std::vector<TimedMidiEvent> parseMidi(const std::string& path,
                                      const std::function<void(std::string_view line)>& diagnosticLine) {
    const std::string operation = "Reading MIDI " + path;
    int32_t status = 0;
    std::string reason;
    try {
        return parseStandardMidiFile(readMidiBytes(path));
    } catch (const ReadFailure& failure) {
        status = failure.status;
        reason = failure.reason;
    } catch (const MidiFileError& error) {
        status = error.status();
        reason = error.what();
    } catch (const std::bad_alloc&) {
        // Memory exhaustion shares its status with a file above the size limit; only the reason
        // text tells them apart.
        status = midiFileStatus::fileTooLarge;
        reason = "not enough memory to read it";
    }
    // The exception below is not given the reason, so it goes out here first; an empty function
    // skips only this line.
    if (diagnosticLine) diagnosticLine(operation + ": " + reason + "\n");
    throw PianoHostError::audio(operation, status);
}

}  // namespace quillora
