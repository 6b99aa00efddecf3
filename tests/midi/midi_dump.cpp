// Prints what parseMidi reads from a file, one event a line: seconds, then the three bytes in decimal.
#include <cstdio>
#include <exception>

#include "core/errors.hpp"
#include "offline/read_midi_file.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: midi_dump FILE.mid\n");
        return 2;
    }
    try {
        for (const quillora::TimedMidiEvent& e : quillora::parseMidi(argv[1]))
            std::printf("%.9f %d %d %d\n", e.seconds, e.bytes[0], e.bytes[1], e.bytes[2]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", quillora::describeError(error).c_str());
        return 1;
    }
    return 0;
}
