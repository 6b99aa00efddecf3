// A state file survives the saving process being killed at any moment: it is either absent or a
// complete, decodable state.
#include <gtest/gtest.h>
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

TEST(StateCrashSafety, KilledSaverLeavesWholeStateOrNone) {
    ScratchDirectory dir;
    const std::string path = dir / "nested/state.plist";
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> delayMicroseconds(0, 60000);

    int killsWithFile = 0;
    for (int round = 0; round < 40; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::execl(QUILLORA_STATE_SAVE_LOOP, QUILLORA_STATE_SAVE_LOOP, path.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself, status " << status;

        if (std::filesystem::exists(path)) {
            ++killsWithFile;
            SCOPED_TRACE("round " + std::to_string(round));
            expectCompleteState(path);
        }
    }
    // Most kills land after the first save; otherwise the test proved nothing.
    EXPECT_GT(killsWithFile, 20);
}

}  // namespace
}  // namespace quillora
