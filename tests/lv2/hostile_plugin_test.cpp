// Plug-ins and saved states that used to crash the host, render silence reported as success, or
// lose their sound: out-of-range port values, effects registered as instruments, several output
// pairs, default states, and lilv's own parse warnings.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "../state/state_test_support.hpp"
#include "core/errors.hpp"
#include "lv2_test_support.hpp"
#include "platform/lv2/lilv_diagnostics.hpp"
#include "platform/lv2/lv2_host.hpp"

namespace quillora {
namespace {

using testing::captureStandardError;
using testing::mdaPianoUri;
using testing::noteOn;
using testing::pianoteq;
using testing::renderBlocks;
using testing::Rendered;
using testing::TempDir;
using testing::writeRegistration;

// At 48 kHz a block of 512 frames lasts about 10.7 ms, so the 16 blocks of the port tests are 8192
// frames, or 0.17 s.
constexpr uint32_t blockFrames = 512;

/// A search path where `pluginUri`, from the system's plug-ins, serves `pianoteq`.
struct Registered {
    // `user` is declared last but is constructed before this body runs, so its directory can
    // already take the registration.
    explicit Registered(const std::string& pluginUri) {
        writeRegistration(user.path(), "test.lv2", pluginUri, "Pt9q", "Mdrt");
    }
    // The registration comes from the temporary user directory, while the plug-in it names is
    // looked up in the default system directories. The result holds the directory as a string and
    // does not keep `user` alive, so this object must outlive its use.
    Lv2SearchPath searchPath() const {
        return Lv2SearchPath{{user.str()}, Lv2SearchPath::defaultSystemDirectories(), {}};
    }
    TempDir user;
};

// Counts matches that do not overlap: after a hit the search resumes behind it, so "aa" occurs
// once in "aaa". `part` must not be empty, since the position would then never advance.
size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// Counts newline characters, so text after the last newline is not a line: "a\nb" gives 1. A log
// message therefore has to end in a newline to count.
size_t lineCount(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Stops at the first NaN or infinity in any channel. A rendering without samples counts as finite.
bool allFinite(const Rendered& rendered) {
    for (const auto& channel : rendered.channels)
        for (float sample : channel)
            if (!std::isfinite(sample)) return false;
    return true;
}

/// Plays a few notes at velocity 100 and renders `blocks` blocks.
Rendered playChord(Instrument& instrument, int blocks, std::initializer_list<uint8_t> keys = {60, 64, 67}) {
    // The callback queues the whole chord at frame 10 of block 0, and the later blocks let it
    // ring. An explicitly empty key list replaces the default chord and queues nothing, which
    // playDrums uses to render without notes.
    return renderBlocks(instrument, blockFrames, blocks, [&](int block) {
        if (block == 0)
            for (uint8_t key : keys) noteOn(instrument, 10, key, 100);
    });
}

// --- Saved control values outside a port's range -------------------------------------------

constexpr const char* mdaPianoPorts[] = {"env_decay",       "env_release",     "hardness_offset", "vel_to_hardness",
                                         "muffling_filter", "vel_to_muffling", "vel_sensitivity", "stereo_width",
                                         "polyphony",       "fine_tuning",     "random_detuning", "stretch_tuning"};

// One bad value and what the host has to do with it. A finite number has a nearest limit to move
// to; NaN and infinity are expected to leave the port alone.
struct HostileValue {
    const char* name;
    double value;
    bool clamped;  // else skipped
};
// The names become part of the test names, so they must stay unique and be made of letters, digits
// or underscores.
constexpr HostileValue hostileValues[] = {
    {"BelowMinimum", -1e6, true},
    {"AboveMaximum", 1e6, true},
    {"NaN", std::numeric_limits<double>::quiet_NaN(), false},
    {"Infinity", std::numeric_limits<double>::infinity(), false},
};

// Runs over pairs of a port symbol and a hostile value: 12 ports times 4 values make 48 tests.
class Lv2HostilePortValue : public ::testing::TestWithParam<std::tuple<const char*, HostileValue>> {};

// Replaces one port in an otherwise valid saved state, so the single log line and the changed or
// unchanged value can be put down to that port.
TEST_P(Lv2HostilePortValue, IsClampedOrSkippedWithOneLineAndThePianoStillPlays) {
    const auto& [symbol, hostile] = GetParam();
    auto piano = instantiate(pianoteq(), testing::shippedSearchPath());
    PlistDictionary state = *piano->fullState();
    auto ports = state.at("ports").as<PlistDictionary>();
    // Read before the replacement, as the value a skipped entry must leave in place.
    const double before = ports.at(symbol).as<double>();
    ports[symbol] = hostile.value;
    // `ports` is a copy, so the edit has no effect on the state until it is stored back.
    state["ports"] = ports;

    const std::string log = captureStandardError([&] { piano->setFullState(state); });
    // Exactly one line is required: none would hide the correction from the user, and a second
    // would mean that an untouched port was reported too.
    EXPECT_EQ(lineCount(log), 1u) << log;
    EXPECT_NE(log.find(std::string("port ") + symbol + ":"), std::string::npos) << log;

    // Reads the value back through a newly saved state, so the check covers what the host would
    // write out next time.
    const double after = piano->fullState()->at("ports").as<PlistDictionary>().at(symbol).as<double>();
    if (hostile.clamped) {
        // For example, -1e6 has to come back as 0 and 1e6 as 1. The comparison is exact because
        // both limits are exact in floating point.
        EXPECT_EQ(after, hostile.value < 0 ? 0.0 : 1.0);  // the MDA Piano's ports range over [0, 1]
    } else {
        EXPECT_EQ(after, before);
    }

    // Resources are allocated after the state is set, so the plug-in starts to render with the
    // corrected values in its ports.
    piano->allocateRenderResources(48000, maximumRenderFrames);
    const Rendered rendered = playChord(*piano, 16);
    EXPECT_TRUE(allFinite(rendered));
    // Finite output alone would also be satisfied by silence, so the chord must reach a peak above
    // 0.01 as well.
    EXPECT_GT(rendered.peak(), 0.01f);
}

INSTANTIATE_TEST_SUITE_P(MdaPiano, Lv2HostilePortValue,
                         ::testing::Combine(::testing::ValuesIn(mdaPianoPorts), ::testing::ValuesIn(hostileValues)),
                         [](const auto& info) {
                             // Builds names such as env_decay_BelowMinimum, which tell from a
                             // failure which port and value were involved.
                             return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

// The counterpart of the hostile values: a valid state must not log anything, or the one-line
// checks would lose their meaning.
TEST(Lv2HostileState, AValueInRangeIsTakenWithoutALine) {
    auto piano = instantiate(pianoteq(), testing::shippedSearchPath());
    PlistDictionary state = *piano->fullState();
    auto ports = state.at("ports").as<PlistDictionary>();
    ports["stereo_width"] = 0.25;
    // The value 1 is the upper limit of the port's range, so this also checks that the limit
    // itself is accepted. It reads back as the double 1.0.
    ports["polyphony"] = int64_t{1};  // an integer is a value too
    state["ports"] = ports;
    EXPECT_EQ(captureStandardError([&] { piano->setFullState(state); }), "");
    // Copies the dictionary, since the state returned by fullState is a temporary that ends with
    // this statement.
    const auto after = piano->fullState()->at("ports").as<PlistDictionary>();
    EXPECT_EQ(after.at("stereo_width").as<double>(), 0.25);
    EXPECT_EQ(after.at("polyphony").as<double>(), 1.0);
}

// The foreign state has the same port symbols, so only the plug-in identifier can tell the host to
// reject it.
TEST(Lv2HostileState, AnotherInstrumentsStateIsIgnoredWithOneLine) {
    auto piano = instantiate(pianoteq(), testing::shippedSearchPath());
    const PlistDictionary before = *piano->fullState();
    PlistDictionary foreign = before;
    foreign["plugin"] = std::string(testing::mdaEPianoUri);
    auto ports = foreign.at("ports").as<PlistDictionary>();
    // A changed port makes a wrongly applied state visible. With identical ports the final
    // comparison would pass either way.
    ports["stereo_width"] = 0.0;
    foreign["ports"] = ports;

    const std::string log = captureStandardError([&] { piano->setFullState(foreign); });
    EXPECT_EQ(lineCount(log), 1u) << log;
    EXPECT_NE(log.find(testing::mdaEPianoUri), std::string::npos) << log;
    // Compares the whole state, so a partly applied foreign state fails as well.
    EXPECT_EQ(*piano->fullState(), before);
}

// --- Plug-ins that are no instruments, binaries that fail, malformed bundles -----------------

TEST(Lv2HostilePlugin, AnEffectRegisteredAsAnInstrumentIsRefused) {
    // The registration itself is well formed and the plug-in is a real one, so the refusal has to
    // come from looking at the plug-in's ports.
    Registered registered("http://drobilla.net/plugins/mda/Delay");
    try {
        instantiate(pianoteq(), registered.searchPath());
        // FAIL returns from the test, so reaching the handler means that instantiate threw. An
        // exception of another type is not caught here and fails the test.
        FAIL() << "instantiated an effect";
    } catch (const PianoHostError& error) {
        EXPECT_EQ(error.kind(), PianoHostError::Kind::instantiate);
        EXPECT_NE(error.errorDescription().find("has no MIDI input"), std::string::npos) << error.errorDescription();
    }
}

TEST(Lv2HostilePlugin, AMissingBinaryIsNamedOnce) {
    TempDir system;
    // The description gives the plug-in an atom input that supports MIDI, so it cannot be refused
    // as an effect and the missing binary is what fails.
    testing::writeBundle(system.path(), "broken.lv2",
                         "<urn:quillora-test:broken> a lv2:Plugin ; lv2:binary <file:///nonexistent/broken.so> ; "
                         "lv2:port [ a lv2:InputPort , atom:AtomPort ; atom:bufferType atom:Sequence ; "
                         "atom:supports <http://lv2plug.in/ns/ext/midi#MidiEvent> ; lv2:index 0 ; "
                         "lv2:symbol \"in\" ; lv2:name \"In\" ] .\n");
    TempDir user;
    writeRegistration(user.path(), "test.lv2", "urn:quillora-test:broken", "Pt9q", "Mdrt");
    try {
        // Names both temporary directories explicitly, so the plug-ins installed on the machine
        // play no part in this test.
        instantiate(pianoteq(), Lv2SearchPath{{user.str()}, {system.str()}, {}});
        FAIL() << "instantiated a plug-in without its binary";
    } catch (const PianoHostError& error) {
        // The dynamic loader's message already begins with the path. A host that put the path in
        // front of it again would give a count of 2.
        EXPECT_EQ(occurrences(error.errorDescription(), "/nonexistent/broken.so"), 1u) << error.errorDescription();
        EXPECT_NE(error.errorDescription().find("cannot open shared object file"), std::string::npos);
    }
}

TEST(Lv2HostilePlugin, LilvParseWarningsOfAMalformedBundleAreOneLine) {
    TempDir user;
    // Breaks the syntax with a string that is never closed, whereas the next bundle is a complete
    // statement with an undeclared prefix. The two reach different errors in the parser.
    testing::writeBundle(user.path(), "garbage.lv2", "<urn:x> qph:type \"aumu ; this is not turtle {{{\n");
    testing::writeBundle(user.path(), "curie.lv2", "<urn:y> undeclared:prefix <urn:z> .\n");
    // The system list is empty, so warnings about installed bundles cannot add to the count.
    const std::string log = captureStandardError([&] { installedPlugins(Lv2SearchPath{{user.str()}, {}, {}}); });
    // One line for each of the two bundles, however many messages the parser prints for it. The
    // text is checked further only if this count holds.
    ASSERT_EQ(lineCount(log), 2u) << log;
    EXPECT_EQ(occurrences(log, "LV2 bundle "), 2u) << log;
    EXPECT_NE(log.find("garbage.lv2: "), std::string::npos) << log;
    EXPECT_NE(log.find("curie.lv2: "), std::string::npos) << log;
}

// Checks the folding by itself, on fixed text, without depending on the wording of lilv's
// messages.
TEST(Lv2HostilePlugin, CapturedTextFoldsIntoOneLine) {
    struct Case {
        const char* captured;
        const char* line;
    };
    // Nothing but newlines folds to an empty string, so no bare prefix is printed. In the last
    // case the blanks, tab and carriage return at the line ends go, the empty line between is
    // dropped, and the two remaining pieces are joined by "; ".
    const Case cases[] = {
        {"", ""},
        {"\n\n", ""},
        {"error: a\nlilv: b\n", "LV2 bundle x: error: a; lilv: b\n"},
        {"no newline at end", "LV2 bundle x: no newline at end\n"},
        {"trailing  \r\n\nspace\t\n", "LV2 bundle x: trailing; space\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LilvDiagnosticCapture::foldedLine("bundle x", c.captured), c.line) << c.captured;
    }
}

// --- Several output pairs --------------------------------------------------------------------

constexpr const char* avlBlackPearl = "http://gareus.org/oss/lv2/avldrums#BlackPearl";
constexpr const char* avlBlackPearlMulti = "http://gareus.org/oss/lv2/avldrums#BlackPearlMulti";

/// Kick, snare, hi-hat, tom, crash and ride of a General MIDI kit, rendered for `blocks` blocks.
/// avldrums loads its kit on its worker; offline rendering waits for it.
Rendered playDrums(const std::string& pluginUri, int blocks) {
    // Declared before the instrument and so destroyed after it, which keeps the registration in
    // place for the instrument's whole life.
    Registered registered(pluginUri);
    auto drums = instantiate(pianoteq(), registered.searchPath());
    // Has to come before the first rendering, because the silent blocks below rely on waiting for
    // the worker rather than on real time passing.
    drums->setOfflineRender(true);
    drums->allocateRenderResources(48000, maximumRenderFrames);
    // Let the kit load: avldrums reads its samples on the worker thread after instantiation.
    for (int i = 0; i < 200; ++i) playChord(*drums, 1, {});
    // At 48 kHz the 200 blocks before this are about 2.1 s of audio. The 100 blocks that the test
    // asks for are about 1.1 s.
    return playChord(*drums, blocks, {36, 38, 42, 45, 49, 51});
}

// Sums the squared samples over all channels, in double so that small terms are not lost against a
// large sum. It is not divided by length, so compare only renderings with equally many frames.
double energy(const Rendered& rendered) {
    double sum = 0;
    for (const auto& channel : rendered.channels)
        for (float sample : channel) sum += static_cast<double>(sample) * sample;
    return sum;
}

// Plays the same hits through both variants and compares loudness, which exposes outputs that are
// dropped or mixed at the wrong gain.
TEST(Lv2Outputs, AMultiOutputDrumKitSoundsAtTheLevelOfItsStereoVariant) {
    ASSERT_TRUE(std::filesystem::exists("/usr/lib/lv2/avldrums.lv2")) << "install avldrums.lv2 (scripts/deps)";
    const Rendered stereo = playDrums(avlBlackPearl, 100);
    const Rendered multi = playDrums(avlBlackPearlMulti, 100);
    // The many outputs of the multi variant must arrive mixed down to the host's stereo pair.
    ASSERT_EQ(multi.channels.size(), 2u);
    // The stereo energy is the divisor below, so a silent reference must stop the test here.
    ASSERT_GT(energy(stereo), 0.0);
    // The stereo variant pans some drums off centre; the multi variant's mono outputs carry them
    // unpanned and are mixed to the centre at equal power, so the two differ by about 1 dB (an
    // even/odd mix scaled by 2/9 was 13 dB down).
    const double ratioDb = 10 * std::log10(energy(multi) / energy(stereo));
    // 1.5 dB allows an energy ratio from about 0.71 to 1.41.
    EXPECT_NEAR(ratioDb, 0.0, 1.5);
    // A peak is an amplitude, hence 20 instead of 10; here 1.5 dB is a factor of about 1.19.
    EXPECT_NEAR(20 * std::log10(multi.peak() / stereo.peak()), 0.0, 1.5);
}

TEST(Lv2Outputs, ThePianosMainOutputPairIsItsTwoChannels) {
    auto piano = instantiate(pianoteq(), testing::shippedSearchPath());
    // The channel count is available before render resources are allocated.
    EXPECT_EQ(piano->outputFormat().channelCount, 2u);
}

// --- Default state from the bundle -----------------------------------------------------------

constexpr const char* egSampler = "http://lv2plug.in/plugins/eg-sampler";

// No state is set here, so a sound can come only from the sample that the bundle's default state
// names.
TEST(Lv2DefaultState, TheExampleSamplerLoadsItsDefaultSampleAndPlaysIt) {
    ASSERT_TRUE(std::filesystem::exists("/usr/lib/lv2/eg-sampler.lv2")) << "install lv2-examples (scripts/deps)";
    Registered registered(egSampler);
    auto sampler = instantiate(pianoteq(), registered.searchPath());
    sampler->setOfflineRender(true);
    sampler->allocateRenderResources(48000, maximumRenderFrames);
    const Rendered rendered = playChord(*sampler, 8, {60});
    EXPECT_GT(rendered.peak(), 0.05f);

    // Its default state is what it saves until something else is loaded.
    const PlistDictionary saved = *sampler->fullState();
    const auto& properties = saved.at("properties").as<PlistDictionary>();
    const auto sample = properties.find("http://lv2plug.in/plugins/eg-sampler#sample");
    // Stops the test before the iterator is dereferenced if the property is absent.
    ASSERT_NE(sample, properties.end());
    EXPECT_EQ(sample->second.as<PlistDictionary>().at("value"), PlistValue("/usr/lib/lv2/eg-sampler.lv2/click.wav"));
}

TEST(Lv2DefaultState, AStateFileWinsOverTheDefaultState) {
    ASSERT_TRUE(std::filesystem::exists("/usr/lib/lv2/eg-sampler.lv2")) << "install lv2-examples (scripts/deps)";
    Registered registered(egSampler);
    auto sampler = instantiate(pianoteq(), registered.searchPath());
    PlistDictionary state = *sampler->fullState();
    // A state file that names another sample.
    TempDir samples;
    // The copy has the same audio under another path, so the saved path is what shows which of the
    // two states won.
    const std::string other = (samples.path() / "other.wav").string();
    std::filesystem::copy_file("/usr/lib/lv2/eg-sampler.lv2/click.wav", other);
    PlistDictionary sample{
        {"type", std::string("http://lv2plug.in/ns/ext/atom#Path")}, {"flags", int64_t{3}}, {"value", other}};
    // Replaces all properties, so the default sample's path is no longer anywhere in the state
    // that is restored.
    state["properties"] = PlistDictionary{{"http://lv2plug.in/plugins/eg-sampler#sample", sample}};
    captureStandardError([&] {
        // The state is set before resources are allocated, so allocation must not bring the
        // default sample back.
        sampler->setFullState(state);
        sampler->setOfflineRender(true);
        sampler->allocateRenderResources(48000, maximumRenderFrames);
    });
    const PlistDictionary saved = *sampler->fullState();
    const auto& properties = saved.at("properties").as<PlistDictionary>();
    const auto kept = properties.find("http://lv2plug.in/plugins/eg-sampler#sample");
    ASSERT_NE(kept, properties.end());
    EXPECT_EQ(kept->second.as<PlistDictionary>().at("value"), PlistValue(other));
}

}  // namespace
}  // namespace quillora
