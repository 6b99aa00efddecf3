#include "offline/read_midi_file.hpp"

#include <cstdio>
#include <memory>

#include "core/errors.hpp"
#include "core/standard_midi_file.hpp"

namespace quillora {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

/// The whole file, or nothing when it cannot be opened or read (a directory opens but fails
/// to read).
bool readWholeFile(const std::string& path, std::vector<uint8_t>& bytes) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return false;
    uint8_t buffer[64 * 1024];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
        bytes.insert(bytes.end(), buffer, buffer + count);
    return !std::ferror(file.get());
}

}  // namespace

std::vector<TimedMidiEvent> parseMidi(const std::string& path) {
    const std::string operation = "Reading MIDI " + path;
    std::vector<uint8_t> bytes;
    if (!readWholeFile(path, bytes)) throw PianoHostError::audio(operation, midiFileStatus::unreadableFile);
    try {
        return parseStandardMidiFile(bytes);
    } catch (const MidiFileError& error) {
        throw PianoHostError::audio(operation, error.status());
    }
}

}  // namespace quillora
