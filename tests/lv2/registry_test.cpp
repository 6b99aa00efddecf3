/*
 * Checks how a plug-in registration is looked up and which one wins. The tests write small bundles
 * into temporary folders, combine them into a search path of user, system and shipped directories,
 * and ask the host which plug-ins are available and which LV2 URI serves an entry. The real system
 * directories mostly stay in the path because the MDA plug-ins themselves are found there. The
 * last two tests look at how the search path itself is built.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/errors.hpp"
#include "lv2_test_support.hpp"
#include "platform/lv2/lv2_host.hpp"

namespace quillora {
namespace {

using testing::mdaEPianoUri;
using testing::mdaPianoUri;
using testing::pianoteq;
using testing::TempDir;
using testing::writeRegistration;

// An id that is not in the list fails the test as well as returning false, so a missing entry
// can't pass for an unavailable one.
bool available(const std::vector<PluginAvailability>& list, const std::string& id) {
    for (const auto& entry : list)
        if (entry.id == id) return entry.available;
    ADD_FAILURE() << "no entry " << id;
    return false;
}

TEST(Lv2Registry, TheShippedBundleRegistersTheMdaPianoAsPianoteq) {
    const auto list = installedPlugins(testing::shippedSearchPath());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "vsl");
    EXPECT_EQ(list[1], (PluginAvailability{"pianoteq", "Pianoteq", true}));
    EXPECT_EQ(servingPluginUri(pianoteq(), testing::shippedSearchPath()), mdaPianoUri);
}

TEST(Lv2Registry, WithoutRegistrationsNothingIsInstalled) {
    TempDir user, shipped;
    // The MDA plug-ins are on the system path, but nothing registers them.
    const Lv2SearchPath searchPath{{user.str()}, Lv2SearchPath::defaultSystemDirectories(), {shipped.str()}};
    EXPECT_EQ(installedPlugins(searchPath), (std::vector<PluginAvailability>{{"vsl", "Vienna Synchron Pianos", false},
                                                                             {"pianoteq", "Pianoteq", false}}));
    try {
        instantiate(pianoteq(), searchPath);
        FAIL() << "instantiated an unregistered plug-in";
    } catch (const PianoHostError& error) {
        EXPECT_EQ(error.kind(), PianoHostError::Kind::pluginNotFound);
        EXPECT_EQ(error.errorDescription(), "Pianoteq Audio Unit is not installed");
    }
    // Directories that do not exist are no error either.
    EXPECT_FALSE(available(installedPlugins(Lv2SearchPath{{"/nonexistent/a"}, {"/nonexistent/b"}, {}}), "pianoteq"));
}

// Which registration serves `pianoteq` when the user's, the system's and the shipped bundles
// register different plug-ins (empty = no registration in that group).
struct PrecedenceCase {
    // Becomes the suffix of the test's name, so googletest wants it unique and free of spaces and
    // punctuation.
    const char* name;
    std::string user;
    std::string system;
    std::string shipped;
    std::string expected;
};

class Lv2RegistryPrecedence : public ::testing::TestWithParam<PrecedenceCase> {};

TEST_P(Lv2RegistryPrecedence, MorePreferredDirectoriesWin) {
    const PrecedenceCase& c = GetParam();
    TempDir user, system, shipped;
    // The codes are the same in the three bundles, so nothing but the folder group can decide
    // which one is served.
    if (!c.user.empty()) writeRegistration(user.path(), "user.lv2", c.user, "Pt9q", "Mdrt");
    if (!c.system.empty()) writeRegistration(system.path(), "system.lv2", c.system, "Pt9q", "Mdrt");
    if (!c.shipped.empty()) writeRegistration(shipped.path(), "shipped.lv2", c.shipped, "Pt9q", "Mdrt");
    // The test's folder is added to the real system directories rather than replacing them, since
    // it holds just a registration and the plug-in itself must still be found.
    auto systemDirectories = Lv2SearchPath::defaultSystemDirectories();
    systemDirectories.push_back(system.str());
    const Lv2SearchPath searchPath{{user.str()}, systemDirectories, {shipped.str()}};

    EXPECT_EQ(servingPluginUri(pianoteq(), searchPath), c.expected);
    auto instrument = instantiate(pianoteq(), searchPath);
    // The instance's own state has to name the same plug-in, which shows that instantiate follows
    // the same choice as servingPluginUri.
    EXPECT_EQ(instrument->fullState()->at("plugin"), PlistValue(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Lv2RegistryPrecedence,
    ::testing::Values(PrecedenceCase{"UserOverShipped", mdaEPianoUri, "", mdaPianoUri, mdaEPianoUri},
                      PrecedenceCase{"SystemOverShipped", "", mdaEPianoUri, mdaPianoUri, mdaEPianoUri},
                      PrecedenceCase{"UserOverSystem", mdaPianoUri, mdaEPianoUri, "", mdaPianoUri},
                      // A registration of a plug-in that is not installed does not hide the next one.
                      PrecedenceCase{"UninstalledUserPluginIsSkipped", "urn:quillora-test:absent", "", mdaPianoUri,
                                     mdaPianoUri}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Lv2Registry, MalformedBundlesAreSkipped) {
    TempDir user, shipped;
    // The string after qph:type is not closed, so the manifest can't be parsed. Both bad bundles
    // sit in the user group, which is preferred to the shipped one, so the good registration is
    // reached only if they are passed over.
    testing::writeBundle(user.path(), "garbage.lv2", "<urn:x> qph:type \"aumu ; this is not turtle {{{\n");
    std::filesystem::create_directories(user.path() / "no-manifest.lv2");
    writeRegistration(shipped.path(), "shipped.lv2", mdaPianoUri, "Pt9q", "Mdrt");
    const Lv2SearchPath searchPath{{user.str()}, Lv2SearchPath::defaultSystemDirectories(), {shipped.str()}};
    EXPECT_EQ(servingPluginUri(pianoteq(), searchPath), mdaPianoUri);
}

TEST(Lv2Registry, CodesMustMatchTheEntry) {
    TempDir user;
    // The first two bundles have one code right and one wrong, and neither may serve pianoteq. The
    // third has both codes of vsl, so that entry becomes available while pianoteq does not.
    writeRegistration(user.path(), "wrong-manufacturer.lv2", mdaPianoUri, "Pt9q", "XXXX");
    writeRegistration(user.path(), "wrong-subtype.lv2", mdaEPianoUri, "Pt9X", "Mdrt");
    writeRegistration(user.path(), "as-vsl.lv2", mdaEPianoUri, "VSP0", "VSLS");
    const Lv2SearchPath searchPath{{user.str()}, Lv2SearchPath::defaultSystemDirectories(), {}};
    EXPECT_EQ(installedPlugins(searchPath), (std::vector<PluginAvailability>{{"vsl", "Vienna Synchron Pianos", true},
                                                                             {"pianoteq", "Pianoteq", false}}));
    EXPECT_EQ(servingPluginUri(*SupportedPlugin::fromId("vsl"), searchPath), mdaEPianoUri);
}

TEST(Lv2Registry, StandardPathIncludesTheBundlesShippedNextToTheExecutable) {
    const auto shipped = Lv2SearchPath::standard().bundledDirectories;
    ASSERT_EQ(shipped.size(), 1u);
    // weakly_canonical resolves links and dot-dot parts, so two spellings of the same folder
    // compare equal.
    EXPECT_EQ(std::filesystem::weakly_canonical(shipped[0]),
              std::filesystem::weakly_canonical(QUILLORA_TEST_BUNDLE_DIR));
}

// LV2_PATH entries under the home folder are the user's; without LV2_PATH the user's ~/.lv2 comes
// first, then the system's folders; the shipped folder is always last.
TEST(Lv2Registry, SearchPathFromTheEnvironment) {
    const auto system = Lv2SearchPath::defaultSystemDirectories();
    struct Case {
        const char* lv2Path;
        const char* home;
        std::vector<std::string> user;
        std::vector<std::string> system;
    };
    // In the long LV2_PATH, the empty entry between the two colons is dropped, ~/more expands to
    // /home/ada/more, and the slash at the end of the home folder makes no difference.
    // /home/adam/lv2 starts with the same letters as /home/ada but lies outside it, so it counts
    // as a system folder. An empty LV2_PATH acts like an unset one, and without a home nothing is
    // the user's.
    const Case cases[] = {
        {nullptr, "/home/ada", {"/home/ada/.lv2"}, system},
        {"", "/home/ada", {"/home/ada/.lv2"}, system},
        {nullptr, nullptr, {}, system},
        {"/home/ada/lv2:/opt/lv2::~/more:/home/adam/lv2",
         "/home/ada/",
         {"/home/ada/lv2", "/home/ada/more"},
         {"/opt/lv2", "/home/adam/lv2"}},
        {"/home/ada/lv2", nullptr, {}, {"/home/ada/lv2"}},
    };
    for (const Case& c : cases) {
        const auto path = Lv2SearchPath::fromEnvironment(c.lv2Path, c.home, "/opt/qph/lib/quillora-piano-host/lv2");
        EXPECT_EQ(path.userDirectories, c.user) << (c.lv2Path ? c.lv2Path : "(unset)");
        EXPECT_EQ(path.systemDirectories, c.system) << (c.lv2Path ? c.lv2Path : "(unset)");
        EXPECT_EQ(path.bundledDirectories, std::vector<std::string>{"/opt/qph/lib/quillora-piano-host/lv2"});
    }
}

}  // namespace
}  // namespace quillora
