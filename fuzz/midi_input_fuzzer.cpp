// Feeds arbitrary bytes to what MIDI input passes through: the MIDI 1.0 byte-stream filter, and the
// same bytes read as MIDI 2.0 universal packets. Whatever comes out must be a channel message an
// instrument takes: a status from 0x80 to 0xEF, as many data bytes as it needs, each below 0x80,
// and never a note-on of velocity 0. Anything else aborts the run, as does any memory error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/midi_input.hpp"

namespace {

void check(const quillora::Midi1Message& message) {
    const uint8_t status = message.bytes[0];
    const uint8_t data = quillora::channelMessageDataBytes(status);
    if (data == 0 || message.length != data + 1) std::abort();
    for (uint8_t i = 1; i < message.length; ++i)
        if (message.bytes[i] >= 0x80) std::abort();
    if ((status & 0xF0) == 0x90 && message.bytes[2] == 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quillora::MidiByteStreamFilter filter;
    for (size_t i = 0; i < size; ++i)
        if (const auto message = filter.take(data[i])) check(*message);

    std::vector<uint32_t> words(size / 4);
    if (!words.empty()) std::memcpy(words.data(), data, words.size() * 4);
    for (size_t at = 0; at < words.size();) {
        const size_t count = quillora::umpWordCount(words[at]);
        std::array<quillora::Midi1Message, quillora::maximumMidi1PerUmp> out{};
        const size_t made = quillora::translateUmp(
            std::span<const uint32_t>(words.data() + at, std::min(count, words.size() - at)), out);
        if (made > out.size()) std::abort();
        for (size_t i = 0; i < made; ++i) check(out[i]);
        at += count;
    }
    return 0;
}
