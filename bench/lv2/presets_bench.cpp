// Prints how long listing presets takes (the MDA Piano's 8, ZynAddSubFX's about 1,150, each from a
// fresh lilv world and again from the same one), and how long applying an MDA Piano preset holds the
// instrument (the output's silent gap in `serve`: the preset is read before the hold).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/lv2/lv2_host.hpp"
#include "platform/lv2/lv2_presets.hpp"

namespace {

using namespace quillora;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes its values by copy, so the sort leaves the caller's list in run order. The list must not
// be empty. An even count gives the upper of the two middle values: for 20 runs, index 10, the
// 11th smallest.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The list must not be empty, since the end iterator would then be dereferenced.
double maximum(const std::vector<double>& values) {
    return *std::max_element(values.begin(), values.end());
}

// Both calls ask for the same plugin id, so only the search path decides whose presets are listed.
void benchListing(const char* label, const Lv2SearchPath& searchPath) {
    const SupportedPlugin pianoteq = *SupportedPlugin::fromId("pianoteq");
    constexpr int runs = 20;
    std::vector<double> fresh, again;
    size_t count = 0;
    for (int run = 0; run < runs; ++run) {
        auto start = Clock::now();
        // Built inside the timed span and anew in each run, so the first figure covers loading the
        // world and finding the plugin as well as listing.
        auto world = std::make_shared<Lv2World>(searchPath);
        Lv2PresetCatalog catalog(world, world->pluginServing(pianoteq));
        count = catalog.list().size();
        fresh.push_back(millisecondsSince(start));
        start = Clock::now();
        // Same catalog and world as above, so this span leaves out the loading.
        count = catalog.list().size();
        again.push_back(millisecondsSince(start));
    }
    std::printf(
        "presets of %s (%zu): median %.2f ms, max %.2f ms with loading the world; "
        "median %.2f ms, max %.2f ms listed again (goal < 200 ms)\n",
        label, count, median(fresh), maximum(fresh), median(again), maximum(again));
}

void benchApplying() {
    auto piano = instantiate(*SupportedPlugin::fromId("pianoteq"));
    piano->allocateRenderResources(48000, maximumRenderFrames);
    constexpr int runs = 50;
    std::vector<double> prepare, apply;
    for (int run = 0; run < runs; ++run) {
        auto start = Clock::now();
        // The two names alternate, so each run applies a different preset from the one before it.
        const auto prepared = piano->preparePreset(run % 2 == 0 ? "Concert Piano" : "Dark Piano");
        prepare.push_back(millisecondsSince(start));
        start = Clock::now();
        // `prepared` lives until the end of the iteration, so releasing it falls outside both
        // timings.
        piano->applyPreset(*prepared);
        apply.push_back(millisecondsSince(start));
    }
    std::printf(
        "loadPreset on the MDA Piano: reading the preset %.3f ms median (output playing), "
        "applying it with the instrument held %.3f ms median, %.3f ms max (the silent gap; "
        "goal < 10 ms)\n",
        median(prepare), median(apply), maximum(apply));
}

}  // namespace

int main() {
    const Lv2SearchPath standard = Lv2SearchPath::standard();
    benchListing("the MDA Piano", standard);

    // ZynAddSubFX serves `pianoteq` through a registration in a folder of its own.
    const fs::path folder = fs::temp_directory_path() / ("quillora-presets-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder / "zyn.lv2");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // manifest before the listing below reads it.
    std::ofstream(folder / "zyn.lv2" / "manifest.ttl") << "@prefix qph: <urn:quillora-piano-host:component#> .\n"
                                                          "<http://zynaddsubfx.sourceforge.net> qph:type \"aumu\" ; "
                                                          "qph:subtype \"Pt9q\" ; qph:manufacturer \"Mdrt\" .\n";
    Lv2SearchPath zyn = standard;
    zyn.userDirectories.insert(zyn.userDirectories.begin(), folder.string());
    benchListing("ZynAddSubFX", zyn);
    // Removed only after the listing, because each of its runs loads a new world from this folder.
    fs::remove_all(folder);

    benchApplying();
    return 0;
}
