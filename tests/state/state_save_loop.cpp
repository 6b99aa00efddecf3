// Saves a sizeable instrument state to the path given as the first argument, over and over, until
// killed; after the first save it writes one byte to the file descriptor given as the second
// argument. Each state holds a counter and a payload derived from it, so a reader can tell a whole
// state from a torn one.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/instrument.hpp"
#include "platform/plist/plugin_state.hpp"
#include "state_test_support.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: state_save_loop <state path> <ready fd>\n");
        return 2;
    }
    const int readyFd = std::atoi(argv[2]);
    using namespace quillora;
    for (int64_t counter = 0;; ++counter) {
        PlistData payload(300 * 1024);
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>((i * 31 + counter) & 0xFF);
        testing::StateOnlyInstrument instrument(PlistDictionary{
            {"counter", counter}, {"payload", std::move(payload)}, {"trailer", std::string("complete")}});
        savePluginState(instrument, argv[1]);
        if (counter == 0) {
            const char ready = 1;
            if (::write(readyFd, &ready, 1) != 1) return 3;
            ::close(readyFd);
        }
    }
}
