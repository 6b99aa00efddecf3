/*
 * Runs parseMidi on real paths on disk and checks the events it returns, the error it throws and
 * the diagnostic lines it hands to its callback. Each test gets a temporary directory of its own,
 * which is filled through write and deleted afterwards. Tests of refused input go through failure,
 * which turns the thrown error into its description so that a test can compare the full text, path
 * and status included. The file contents come from the byte builders in midi_file_builder.hpp,
 * with RIFF wrappers assembled in the last test.
 */
#include "offline/read_midi_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string_view>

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
        // The test name in the path keeps this fixture's tests apart, even when they run in
        // separate processes at once.
        dir_ = fs::temp_directory_path() /
               ("quillora-midi-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    // GoogleTest also calls this after a failed ASSERT in the test body, so the large sparse files
    // and the FIFO don't stay behind.
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const Bytes& bytes) {
        const fs::path path = dir_ / name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed to the parser. Binary mode keeps bytes equal to a
        // newline from being translated.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path.string();
    }

    /// The description of the error `parseMidi(path)` raises, checking that it is an `audio` error;
    /// the diagnostic lines it wrote go to `lines`.
    static std::string failure(const std::string& path, std::vector<std::string>* lines = nullptr) {
        try {
            // The line arrives as a view, so emplace_back copies it into a string that outlives
            // the call.
            parseMidi(path, [lines](std::string_view line) {
                if (lines) lines->emplace_back(line);
            });
        } catch (const PianoHostError& error) {
            EXPECT_EQ(error.kind(), PianoHostError::Kind::audio);
            EXPECT_EQ(error.text(), "Reading MIDI " + path);
            return error.errorDescription();
        }
        // ADD_FAILURE doesn't leave the function, so the empty string goes back to the caller,
        // whose own comparison then fails too.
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
    // With no tempo event a quarter note lasts 0.5 s, so tick 480 is 0.5 s. Key 62 has no note-off
    // and is ended by the end of the track at tick 480 + 240 = 720, or 0.75 s. These times are
    // exact in binary, so plain equality works.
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
    // The header announces two tracks but one follows.
    const std::string cut = write("cut.mid", cat({header(1, 2, 480), track({endOfTrack()})}));
    EXPECT_EQ(failure(cut),
              "Reading MIDI " + cut + " failed (CoreAudio " + std::to_string(midiFileStatus::truncatedChunk) + ")");
}

// Hostile paths fail at once, without reading what cannot be a MIDI file, each with one line on
// standard error that says why.
TEST_F(ReadMidiFile, RefusesWhatIsNotARegularMidiFileWithoutReadingIt) {
    // A blocking open of a FIFO for reading waits for a writer, and there is none here, so a
    // parser that opened it that way would hang the test.
    const std::string fifo = (dir_ / "pipe.mid").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Sparse files: sizes without the disk space, and reading them would take seconds.
    const std::string huge = (dir_ / "huge.mid").string();
    const std::string large = (dir_ / "large.mid").string();
    { std::ofstream(huge) << "MThd"; }
    { std::ofstream(large) << "not a MIDI file"; }
    // One byte over the limit: 256 * 1048576 + 1 = 268435457. The file starts with MThd, so its
    // size is what gets it refused.
    fs::resize_file(huge, (uint64_t{256} << 20) + 1);
    // Below the size limit, so the refusal has to come from the first bytes.
    fs::resize_file(large, uint64_t{200} << 20);

    struct Case {
        std::string path;
        int32_t status;
        std::string reason;
    };
    const Case cases[] = {
        {fifo, midiFileStatus::unreadableFile, "not a regular file"},
        {"/dev/zero", midiFileStatus::unreadableFile, "not a regular file"},
        {dir_.string(), midiFileStatus::unreadableFile, "a directory, not a file"},
        {(dir_ / "missing.mid").string(), midiFileStatus::unreadableFile, "No such file or directory"},
        {huge, midiFileStatus::fileTooLarge, "268435457 bytes, more than the 256 MiB a MIDI file may have"},
        {large, midiFileStatus::notMidiFile, "does not begin with MThd or a RIFF RMID header"},
        {write("cut.mid", cat({header(1, 2, 480), track({endOfTrack()})})), midiFileStatus::truncatedChunk,
         "file ends before every track was read"},
        {write("tempo0.mid", midiFile(0, 480, {track({tempo(0, 0), event(0, {0x90, 60, 1})})})),
         midiFileStatus::invalidTempo, "tempo of zero microseconds per quarter note"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<std::string> lines;
        EXPECT_EQ(failure(c.path, &lines),
                  "Reading MIDI " + c.path + " failed (CoreAudio " + std::to_string(c.status) + ")");
        // Comparing the whole vector also fails on a missing or an extra line.
        EXPECT_EQ(lines, std::vector<std::string>{"Reading MIDI " + c.path + ": " + c.reason + "\n"});
    }
}

// A RIFF "RMID" file carries a Standard MIDI File in its "data" chunk, after other chunks (odd
// sizes padded to a word).
TEST_F(ReadMidiFile, ReadsMidiWrappedInRiff) {
    const Bytes smf = midiFile(0, 480, {track({event(0, {0x90, 60, 100}), event(480, {0x80, 60, 0}), endOfTrack()})});
    // RIFF sizes are little-endian, whereas chunk() in the builder writes big-endian ones.
    const auto le32 = [](uint32_t n) {
        return Bytes{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                     static_cast<uint8_t>(n >> 24)};
    };
    const auto riffChunk = [&](const std::string& id, const Bytes& body) {
        Bytes out(id.begin(), id.end());
        out = cat({out, le32(static_cast<uint32_t>(body.size())), body});
        // The pad byte is left out of the chunk's own size but counts towards the enclosing RIFF
        // size. INFO holds 3 bytes and takes up 8 + 3 + 1 = 12; a reader that skipped just 11
        // would look for the next chunk id one byte early.
        if (body.size() % 2 == 1) out.push_back(0);
        return out;
    };
    const Bytes body = cat({Bytes{'R', 'M', 'I', 'D'}, riffChunk("INFO", {'x', 'y', 'z'}), riffChunk("data", smf)});
    const Bytes rmid = cat({Bytes{'R', 'I', 'F', 'F'}, le32(static_cast<uint32_t>(body.size())), body});
    const std::vector<TimedMidiEvent> expected{{0.0, {0x90, 60, 100}}, {0.5, {0x80, 60, 0}}};
    EXPECT_EQ(parseMidi(write("wrapped.rmi", rmid)), expected);

    const Bytes wave = cat({Bytes{'R', 'I', 'F', 'F'}, le32(4), Bytes{'W', 'A', 'V', 'E'}});
    // The size is consistent, 4 for RMID plus 8 + 1 + 1 for INFO, so what makes this fail is the
    // absent data chunk.
    const Bytes noData = cat({Bytes{'R', 'I', 'F', 'F'}, le32(14), Bytes{'R', 'M', 'I', 'D'}, riffChunk("INFO", {1})});
    // The data chunk claims 1000 bytes while the file inside has 35, which is reported with a
    // different status from a wrapper that holds no MIDI data.
    const Bytes longData = cat(
        {Bytes{'R', 'I', 'F', 'F'}, le32(12), Bytes{'R', 'M', 'I', 'D'}, Bytes{'d', 'a', 't', 'a'}, le32(1000), smf});
    EXPECT_EQ(failure(write("wave.rmi", wave)),
              "Reading MIDI " + (dir_ / "wave.rmi").string() + " failed (CoreAudio -2)");
    EXPECT_EQ(failure(write("nodata.rmi", noData)),
              "Reading MIDI " + (dir_ / "nodata.rmi").string() + " failed (CoreAudio -2)");
    EXPECT_EQ(failure(write("long.rmi", longData)),
              "Reading MIDI " + (dir_ / "long.rmi").string() + " failed (CoreAudio -4)");
}

}  // namespace
}  // namespace quillora
