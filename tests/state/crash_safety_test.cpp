// A state file survives the saving process being killed at any moment: once saved, it always
// holds one complete, decodable state.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "platform/plist/plugin_state.hpp"
#include "state_test_support.hpp"

namespace quillora {
namespace {

using testing::readBytes;
using testing::ScratchDirectory;

// Checks the state the helper writes: counter, payload derived from the counter, trailer.
void expectCompleteState(const std::string& path) {
    const std::vector<uint8_t> bytes = readBytes(path);
    const PlistDictionary state = decodePluginState(bytes, path);
    ASSERT_EQ(state.size(), 3u);
    const int64_t counter = state.at("counter").as<int64_t>();
    const PlistData& payload = state.at("payload").as<PlistData>();
    ASSERT_EQ(payload.size(), 300u * 1024);
    for (size_t i = 0; i < payload.size(); i += 997) {
        ASSERT_EQ(payload[i], static_cast<uint8_t>((i * 31 + counter) & 0xFF)) << "byte " << i;
    }
    EXPECT_EQ(state.at("trailer").as<std::string>(), "complete");
}

TEST(StateCrashSafety, KilledSaverLeavesWholeState) {
    ScratchDirectory dir;
    const std::string path = dir / "nested/state.plist";
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> delayMicroseconds(0, 30000);

    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            const std::string fd = std::to_string(ready[1]);
            ::execl(QUILLORA_STATE_SAVE_LOOP, QUILLORA_STATE_SAVE_LOOP, path.c_str(), fd.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        // Kill only once the saver has completed a save, at a random point of the saves after it.
        pollfd wait{ready[0], POLLIN, 0};
        const bool saved = ::poll(&wait, 1, 20000) == 1;
        ::close(ready[0]);
        if (saved) std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(saved) << "the saver never finished its first save";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself, status " << status;

        ASSERT_TRUE(std::filesystem::exists(path));
        expectCompleteState(path);
    }
}

}  // namespace
}  // namespace quillora
