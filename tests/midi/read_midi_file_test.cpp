#include "offline/read_midi_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/errors.hpp"
#include "core/standard_midi_file.hpp"
#include "midi_file_builder.hpp"

namespace quillora {
namespace {

using namespace quillora::test;
namespace fs = std::filesystem;

class ReadMidiFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("quillora-midi-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const Bytes& bytes) {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path.string();
    }

    /// The description of the error `parseMidi(path)` raises, checking that it is an `audio` error.
    static std::string failure(const std::string& path) {
        try {
            parseMidi(path);
        } catch (const PianoHostError& error) {
            EXPECT_EQ(error.kind(), PianoHostError::Kind::audio);
            EXPECT_EQ(error.text(), "Reading MIDI " + path);
            return error.errorDescription();
        }
        ADD_FAILURE() << "no error for " << path;
        return {};
    }

    fs::path dir_;
};

TEST_F(ReadMidiFile, ReadsTheEventsOfAFile) {
    const std::string path =
        write("two notes.mid", midiFile(0, 480,
                                        {track({event(0, {0x90, 60, 100}), event(480, {0x80, 60, 0}),
                                                event(0, {0x90, 62, 90}), endOfTrack(240)})}));
    const std::vector<TimedMidiEvent> expected{
        {0.0, {0x90, 60, 100}}, {0.5, {0x80, 60, 0}}, {0.5, {0x90, 62, 90}}, {0.75, {0x80, 62, 0}}};
    EXPECT_EQ(parseMidi(path), expected);
}

TEST_F(ReadMidiFile, FailuresNameThePathAndTheStatus) {
    const std::string missing = (dir_ / "missing.mid").string();
    EXPECT_EQ(failure(missing), "Reading MIDI " + missing + " failed (CoreAudio -1)");
    EXPECT_EQ(failure(dir_.string()), "Reading MIDI " + dir_.string() + " failed (CoreAudio -1)");

    const std::string text = write("notes.txt", {'h', 'e', 'l', 'l', 'o'});
    EXPECT_EQ(failure(text), "Reading MIDI " + text + " failed (CoreAudio -2)");
    const std::string cut = write("cut.mid", cat({header(1, 2, 480), track({endOfTrack()})}));
    EXPECT_EQ(failure(cut),
              "Reading MIDI " + cut + " failed (CoreAudio " + std::to_string(midiFileStatus::truncatedChunk) + ")");
}

}  // namespace
}  // namespace quillora
