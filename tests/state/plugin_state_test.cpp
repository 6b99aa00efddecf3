// Loading, saving and setting aside plug-in state files, on real files in a scratch directory.
#include "platform/plist/plugin_state.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "core/errors.hpp"
#include "platform/plist/plist_codec.hpp"
#include "state_test_support.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::captureStandardError;
using testing::readBytes;
using testing::ScratchDirectory;
using testing::StateOnlyInstrument;
using testing::writeBytes;

// Holds text, an integer, a real, booleans, bytes, a date and nested containers, including an
// empty array, so a test that compares a decoded state with it checks that each of these kinds
// keeps its type and value. The negative integer and the byte 250, which is above 127, also catch
// sign mistakes.
const PlistDictionary sampleState{
    {"preset", "Concert Grand"},
    {"volume", -3},
    {"brightness", 0.75},
    {"pedals", PlistArray{true, false}},
    {"blob", PlistData{0, 1, 2, 250}},
    {"saved", PlistDate{7.0e8}},
    {"nested", PlistDictionary{{"empty", PlistArray{}}}},
};

// Copies by iterator range, so zero bytes inside the encoding survive. Several tests compare a
// saved file with this byte for byte, which holds only while encoding equal values gives equal
// bytes.
std::string binaryOf(const PlistValue& value) {
    const std::vector<uint8_t> bytes = encodeBinaryPropertyList(value);
    return {bytes.begin(), bytes.end()};
}

// Lists one level only, hidden names included, so a leftover dot-file from a save shows up in the
// comparison. Sorting is needed because directory iteration has no defined order; a missing
// directory throws.
std::vector<std::string> entriesOf(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

/// Runs `action`, expects a `PianoHostError` of kind io, and returns its description.
template <typename Action>
std::string ioErrorOf(Action&& action) {
    // Only PianoHostError is caught here. An exception of another type passes through to
    // GoogleTest, which fails the test.
    try {
        action();
    } catch (const PianoHostError& error) {
        EXPECT_EQ(error.kind(), PianoHostError::Kind::io);
        return error.errorDescription();
    }
    // ADD_FAILURE rather than FAIL, because FAIL returns without a value and this function returns
    // a string. The empty result then also fails the caller's comparison with the expected
    // message.
    ADD_FAILURE() << "no error raised";
    return {};
}

TEST(PluginStateLoad, AbsentPathOrMissingFileDoesNothing) {
    ScratchDirectory dir;
    StateOnlyInstrument instrument(sampleState);
    const std::string log = captureStandardError([&] {
        loadPluginState(std::nullopt, instrument);
        loadPluginState(dir / "missing.plist", instrument);
        loadPluginState(dir / "missing-dir/state.plist", instrument);
    });
    // Having no file is not corruption: the state is not applied, nothing is logged, and the load
    // creates neither the file nor its missing parent directory.
    EXPECT_EQ(instrument.applied, 0);
    EXPECT_EQ(log, "");
    EXPECT_TRUE(entriesOf(dir.path()).empty());
}

TEST(PluginStateLoad, XmlStateIsAppliedAndTheNextSaveWritesBinary) {
    ScratchDirectory dir;
    const std::string path = dir / "state.plist";
    writeBytes(path, R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>preset</key><string>Bright Upright</string>
  <key>transpose</key><integer>-2</integer>
</dict></plist>
)");
    StateOnlyInstrument instrument;
    loadPluginState(path, instrument);
    ASSERT_EQ(instrument.applied, 1);
    const PlistDictionary expected{{"preset", "Bright Upright"}, {"transpose", -2}};
    EXPECT_EQ(instrument.state(), expected);

    // Saving over the XML file changes its format but not its content. The first eight bytes must
    // be the binary header, and the integer -2 must come back as an integer, not as text.
    savePluginState(instrument, path);
    const std::vector<uint8_t> saved = readBytes(path);
    // Must be fatal: the next check forms an iterator eight bytes past the beginning, which is
    // invalid for a shorter file.
    ASSERT_GE(saved.size(), 8u);
    EXPECT_EQ(std::string(saved.begin(), saved.begin() + 8), "bplist00");
    EXPECT_EQ(decodePluginState(saved, path), expected);
}

TEST(PluginStateLoad, SaveThenLoadRestoresTheWholeState) {
    ScratchDirectory dir;
    const std::string path = dir / "state.plist";
    StateOnlyInstrument source(sampleState);
    savePluginState(source, path);

    // Starts without sampleState, so the final comparison can succeed only through what the load
    // read from the file.
    StateOnlyInstrument target;
    loadPluginState(path, target);
    EXPECT_EQ(target.applied, 1);
    EXPECT_EQ(target.state(), sampleState);
}

TEST(PluginStateLoad, UnusableFileIsSetAsideWithOneLogLine) {
    const std::string arrayRoot = binaryOf(PlistArray{1, 2});
    // Two kinds of unusable file: those the decoder rejects, and those that decode to something
    // other than a dictionary. Both are set aside, but the log line ends in a different
    // description, which invalidState selects.
    const struct {
        const char* name;
        std::string bytes;
        bool invalidState;  // otherwise: no property list at all
    } cases[] = {
        {"zero-length file", "", false},
        {"garbage", "\x01\x02 not a property list", false},
        {"damaged binary", "bplist00\xD1\x01\x02", false},
        {"array root", arrayRoot, true},
        {"text root in XML", "<plist><string>hello</string></plist>", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory dir;
        const std::string path = dir / "state.plist";
        const std::string backup = path + ".legacy";
        writeBytes(path, c.bytes);
        // A backup already exists, so setting aside has to replace it. The last check of the loop
        // would find this text instead if the older backup were kept.
        writeBytes(backup, "an older backup");

        std::string description;
        if (c.invalidState) {
            description = "Plug-in state is not a property-list dictionary: " + path;
        } else {
            // Takes the expected reason from the decoder itself, so the test requires the log to
            // repeat that reason without fixing its wording. If a fixture did decode, FAIL would
            // end the test here.
            try {
                decodePropertyList(std::span(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()));
                FAIL() << "fixture decodes";
            } catch (const PlistDecodeError& error) {
                description = error.what();
            }
        }

        StateOnlyInstrument instrument(sampleState);
        // The load must return normally: a corrupt file is reported on standard error and not
        // raised, and the instrument's state is not touched.
        const std::string log = captureStandardError([&] { loadPluginState(path, instrument); });

        EXPECT_EQ(log, "Set aside corrupt plug-in state " + path + " -> " + backup + ": " + description + "\n");
        EXPECT_EQ(instrument.applied, 0);
        EXPECT_FALSE(fs::exists(path));
        const std::vector<uint8_t> moved = readBytes(backup);
        EXPECT_EQ(std::string(moved.begin(), moved.end()), c.bytes) << "the backup holds the set-aside file";
    }
}

TEST(PluginStateLoad, FailedSetAsideLogsAndLeavesTheFile) {
    ScratchDirectory dir;
    const std::string path = dir / "state.plist";
    writeBytes(path, "corrupt");
    // A non-empty directory at the backup name cannot be replaced, not even by root.
    fs::create_directories(path + ".legacy/keep");

    StateOnlyInstrument instrument;
    const std::string log = captureStandardError([&] { loadPluginState(path, instrument); });

    // Renaming a regular file onto a directory fails with EISDIR, and that reason ends the log
    // line. The load still returns without raising, and both the corrupt file and the directory in
    // the way stay as they were.
    EXPECT_EQ(log, "Could not set aside corrupt plug-in state " + path + ": " + std::strerror(EISDIR) + "\n");
    EXPECT_EQ(instrument.applied, 0);
    const std::vector<uint8_t> left = readBytes(path);
    EXPECT_EQ(std::string(left.begin(), left.end()), "corrupt");
    EXPECT_TRUE(fs::exists(path + ".legacy/keep"));
}

// Separates content that cannot be used, which is set aside, from an item that cannot be read as a
// file, which raises an io error and stays in place.
TEST(PluginStateLoad, UnreadableItemAtThePathRaisesIo) {
    ScratchDirectory dir;
    const std::string path = dir / "state.plist";
    fs::create_directory(path);
    StateOnlyInstrument instrument;
    std::string log;
    const std::string message =
        ioErrorOf([&] { log = captureStandardError([&] { loadPluginState(path, instrument); }); });
    EXPECT_EQ(message, "Could not load plug-in state " + path + ": " + std::strerror(EISDIR));
    EXPECT_TRUE(fs::is_directory(path)) << "a directory is never set aside";
    EXPECT_EQ(instrument.applied, 0);

    // Reading /dev/null gives zero bytes, just like the zero-length file that is set aside as
    // corrupt above. The load must therefore look at the file type, or it would try to rename the
    // device.
    const std::string device = "/dev/null";
    EXPECT_EQ(ioErrorOf([&] { loadPluginState(device, instrument); }),
              "Could not load plug-in state /dev/null: Not a regular file");
    EXPECT_TRUE(fs::exists(device));
}

/// The process's peak resident memory so far, in bytes.
uint64_t peakResidentBytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in kilobytes, hence the factor 1024. The value is a high-water mark
    // for the whole process, so it never falls and also covers tests that ran earlier.
    return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

TEST(PluginStateLoad, FileLargerThanAnyPropertyListIsRefusedFromItsSize) {
    // Sparse files of several GiB: refused from their size, so the load sets the file aside and the
    // save replaces it without either ever holding the file in memory.
    constexpr uintmax_t size = uintmax_t{5} << 30;
    ScratchDirectory dir;
    const std::string path = dir / "state.plist";
    // The file begins with a valid property list and resize_file extends it with zeros, so the
    // expected message about size cannot come from a bad beginning.
    writeBytes(path, "<plist><dict/></plist>");
    fs::resize_file(path, size);

    StateOnlyInstrument instrument(sampleState);
    const std::string log = captureStandardError([&] { loadPluginState(path, instrument); });
    EXPECT_EQ(log, "Set aside corrupt plug-in state " + path + " -> " + path +
                       ".legacy: The data is too large to be a property list\n");
    EXPECT_EQ(instrument.applied, 0);
    EXPECT_EQ(fs::file_size(path + ".legacy"), size);

    const PlistDictionary ours{{"plugin", "urn:ours"}};
    // Unpadded, a state naming another plug-in would be set aside with a log line. At this size
    // the save replaces it silently, as it does an undecodable file.
    writeBytes(path, binaryOf(PlistDictionary{{"plugin", "urn:theirs"}}));
    fs::resize_file(path, size);
    StateOnlyInstrument saving(ours);
    EXPECT_EQ(captureStandardError([&] { savePluginState(saving, path); }), "");
    const std::vector<uint8_t> saved = readBytes(path);
    EXPECT_EQ(std::string(saved.begin(), saved.end()), binaryOf(ours));

    // Reading either 5 GiB file whole would push the peak far past this 1 GiB limit, even if the
    // memory had been freed again by now.
    EXPECT_LT(peakResidentBytes(), uint64_t{1} << 30) << "a state file was read into memory";
}

TEST(PluginStateDecode, RootMustBeADictionary) {
    // Appears only in the error message; the bytes are passed in directly and no file is read.
    const std::string path = "/tmp/s.plist";
    const std::string dictionary = binaryOf(sampleState);
    EXPECT_EQ(
        decodePluginState(std::span(reinterpret_cast<const uint8_t*>(dictionary.data()), dictionary.size()), path),
        sampleState);

    // Two failures stay distinct: bytes that decode to a non-dictionary raise PianoHostError of
    // kind invalidState with the path, while empty input is no property list and raises
    // PlistDecodeError.
    const std::string text = binaryOf("just text");
    try {
        decodePluginState(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), path);
        FAIL() << "a text root decoded";
    } catch (const PianoHostError& error) {
        EXPECT_EQ(error.kind(), PianoHostError::Kind::invalidState);
        EXPECT_EQ(error.errorDescription(), "Plug-in state is not a property-list dictionary: /tmp/s.plist");
    }
    EXPECT_THROW(decodePluginState({}, path), PlistDecodeError);
}

TEST(PluginStateSave, CreatesMissingDirectoriesAndLeavesNoTemporaryFile) {
    ScratchDirectory dir;
    const std::string path = dir / "a/b/c/state.plist";
    StateOnlyInstrument instrument(sampleState);
    // Fixes the mask so the expected mode does not depend on the caller's environment: 0666
    // without 022 gives 0644. The mask belongs to the whole process, so it is put back after the
    // save.
    const mode_t oldMask = ::umask(022);
    savePluginState(instrument, path);
    ::umask(oldMask);

    EXPECT_EQ(decodePluginState(readBytes(path), path), sampleState);
    EXPECT_EQ(entriesOf(dir.path() / "a/b/c"), std::vector<std::string>{"state.plist"});
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask 07777 drops the file-type bits that st_mode also carries and keeps the permission
    // and set-id bits.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST(PluginStateSave, ReplacingKeepsTheOldFilesPermissions) {
    ScratchDirectory dir;
    const std::string path = dir / "state.plist";
    writeBytes(path, "old");
    // 0600 differs from the 0644 a new file gets under mask 022, so the check below shows that the
    // mode was carried over from the replaced file.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    StateOnlyInstrument instrument(sampleState);
    savePluginState(instrument, path);

    EXPECT_EQ(decodePluginState(readBytes(path), path), sampleState);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(PluginStateSave, NoStateLeavesTheFileUntouched) {
    ScratchDirectory dir;
    const std::string path = dir / "state.plist";
    writeBytes(path, "previous");
    // nullopt means the instrument has no state at all, which is not the same as an empty
    // dictionary.
    StateOnlyInstrument instrument(std::nullopt);
    EXPECT_EQ(ioErrorOf([&] { savePluginState(instrument, path); }), "The plug-in returned no state");
    const std::vector<uint8_t> left = readBytes(path);
    EXPECT_EQ(std::string(left.begin(), left.end()), "previous");

    // The state has to be obtained before any directory is created; otherwise this failed save
    // would leave "new" behind.
    EXPECT_EQ(ioErrorOf([&] { savePluginState(instrument, dir / "new/state.plist"); }),
              "The plug-in returned no state");
    EXPECT_FALSE(fs::exists(dir / "new")) << "nothing is created without a state";
}

TEST(PluginStateSave, FailuresRaiseIoAndKeepThePreviousFile) {
    ScratchDirectory dir;
    writeBytes(dir / "plain-file", "x");
    fs::create_directories(dir / "occupied/state.plist/child");
    writeBytes(dir / "kept.plist", "previous");

    // The cases fail at different points: creating the parent directory, replacing the target, and
    // encoding the state. The key needs its explicit length 3, since a plain literal would end at
    // the NUL and give the valid key "a".
    const struct {
        const char* name;
        std::string path;
        PlistDictionary state;
        std::string reason;
    } cases[] = {
        {"parent is a regular file", dir / "plain-file/state.plist", sampleState,
         std::make_error_code(std::errc::not_a_directory).message()},
        {"target is a non-empty directory", dir / "occupied/state.plist", sampleState, std::strerror(EISDIR)},
        {"state cannot be encoded", dir / "kept.plist", PlistDictionary{{std::string("a\0b", 3), 1}},
         "A property-list dictionary key contains a NUL character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StateOnlyInstrument instrument(c.state);
        EXPECT_EQ(ioErrorOf([&] { savePluginState(instrument, c.path); }),
                  "Could not save plug-in state " + c.path + ": " + c.reason);
    }
    // Nothing but what was there before: no temporary file anywhere.
    EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"kept.plist", "occupied", "plain-file"}));
    EXPECT_EQ(entriesOf(dir.path() / "occupied"), std::vector<std::string>{"state.plist"});
    const std::vector<uint8_t> kept = readBytes(dir / "kept.plist");
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "previous");
}

}  // namespace
}  // namespace quillora

namespace quillora {
namespace {

TEST(PluginStateLoad, TextFormsOtherThanPlainXmlAreRead) {
    // The declaration names UTF-16 even in the case stored as UTF-8 with a byte-order mark, so
    // there the mark has to win over the declaration.
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist version=\"1.0\"><dict><key>preset</key>"
        "<string>Felt</string></dict></plist>";
    // Writes the little-endian byte-order mark and then each character followed by a zero byte, so
    // "{" becomes 7B 00. This is correct for ASCII text only, which is all the cases use.
    auto utf16le = [](const std::string& text) {
        std::string bytes = "\xFF\xFE";
        for (char c : text) bytes += std::string{c, '\0'};
        return bytes;
    };
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"XML with a byte-order mark", "\xEF\xBB\xBF" + xml},
        {"XML in UTF-16", utf16le(xml)},
        {"old-style text", "{ preset = Felt; }"},
        {"old-style text in UTF-16", utf16le("{ preset = \"Felt\"; }")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory dir;
        const std::string path = dir / "state.plist";
        writeBytes(path, c.bytes);
        StateOnlyInstrument instrument;
        EXPECT_EQ(captureStandardError([&] { loadPluginState(path, instrument); }), "");
        EXPECT_EQ(instrument.applied, 1);
        EXPECT_EQ(instrument.state(), (PlistDictionary{{"preset", "Felt"}}));
        // A single entry shows that the file was accepted: setting it aside would have left a
        // .legacy file here.
        EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"state.plist"});
    }
}

TEST(PluginStateSave, AnotherInstrumentsStateIsSetAsideNotOverwritten) {
    const PlistDictionary ours{{"plugin", "urn:ours"}, {"ports", PlistDictionary{}}};
    // Only a file that decodes and names a different plug-in is set aside. Our own state, one
    // without a plug-in name and an undecodable file are overwritten with no backup and no log
    // line.
    const struct {
        const char* name;
        std::string existing;
        bool setAside;
    } cases[] = {
        {"another plug-in's state", binaryOf(PlistDictionary{{"plugin", "urn:theirs"}, {"x", 1}}), true},
        {"another plug-in's state in XML", "<plist><dict><key>plugin</key><string>urn:theirs</string></dict></plist>",
         true},
        {"our own earlier state", binaryOf(PlistDictionary{{"plugin", "urn:ours"}, {"x", 1}}), false},
        {"a state that names no plug-in", binaryOf(PlistDictionary{{"x", 1}}), false},
        {"an undecodable file", "\x01 junk", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory dir;
        const std::string path = dir / "state.plist";
        writeBytes(path, c.existing);
        StateOnlyInstrument instrument(ours);
        const std::string log = captureStandardError([&] { savePluginState(instrument, path); });
        const std::vector<uint8_t> saved = readBytes(path);
        // The new state is written in every case; setting the old file aside does not stop the
        // save.
        EXPECT_EQ(std::string(saved.begin(), saved.end()), binaryOf(ours));
        if (c.setAside) {
            EXPECT_EQ(log, "Set aside another instrument's plug-in state " + path + " -> " + path +
                               ".legacy: The file holds the state of another plug-in, urn:theirs\n");
            const std::vector<uint8_t> kept = readBytes(path + ".legacy");
            EXPECT_EQ(std::string(kept.begin(), kept.end()), c.existing);
        } else {
            EXPECT_EQ(log, "");
            EXPECT_FALSE(fs::exists(path + ".legacy"));
        }
    }
}

TEST(PluginStateSave, RemovesStaleTemporaryFilesOfItsOwnNamingOnly) {
    ScratchDirectory dir;
    const std::string path = dir / "state.plist";
    // Age counts as well as name: backdating by five minutes makes a file old enough to be treated
    // as abandoned.
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
    // A temporary name is a dot, the target's file name, ".tmp-" and exactly ten letters or
    // digits. Each name in the kept list breaks one part of this pattern.
    const std::vector<std::string> stale = {".state.plist.tmp-Ab3dEf9hIj", ".state.plist.tmp-0000000000"};
    const std::vector<std::string> kept = {
        ".state.plist.tmp-short",        // not ten characters
        ".state.plist.tmp-abcdefghi!",   // not a letter or digit
        ".other.plist.tmp-abcdefghij",   // another file's
        "state.plist.tmp-abcdefghij",    // not hidden
        ".state.plist.tmp-abcdefghijk",  // eleven characters
    };
    for (const auto& name : stale) writeBytes(dir / name, "half a save");
    for (const auto& name : kept) writeBytes(dir / name, "someone else's");
    for (const auto& name : stale) fs::last_write_time(dir / name, old);
    // The near-miss names are backdated too, so that only their names can spare them, not their
    // age.
    for (const auto& name : kept) fs::last_write_time(dir / name, old);
    writeBytes(dir / ".state.plist.tmp-FRESH00000", "a save in progress");  // recent: kept

    StateOnlyInstrument instrument(sampleState);
    const std::string log = captureStandardError([&] { savePluginState(instrument, path); });
    std::vector<std::string> expected = kept;
    expected.push_back(".state.plist.tmp-FRESH00000");
    expected.push_back("state.plist");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entriesOf(dir.path()), expected);
    for (const auto& name : stale) {
        // Searches for each line separately, so the order of the removals does not matter.
        EXPECT_NE(log.find("Removed the temporary file of an unfinished save " + (dir / name) + "\n"),
                  std::string::npos)
            << log;
    }
    // Exactly two lines, one for each stale file, so the files that were kept caused no log
    // output.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

}  // namespace
}  // namespace quillora
