// Temporary folders, registration bundles and render helpers shared by the LV2 tests.
#pragma once

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/instrument.hpp"
#include "platform/lv2/lv2_host.hpp"

namespace quillora::testing {

inline constexpr const char* mdaPianoUri = "http://drobilla.net/plugins/mda/Piano";
inline constexpr const char* mdaEPianoUri = "http://drobilla.net/plugins/mda/EPiano";

/// A fresh folder under the temp directory, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "lv2-test-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

/// Writes <directory>/<bundle>/manifest.ttl holding `turtle` after the usual prefixes.
inline void writeBundle(const std::filesystem::path& directory, const std::string& bundle, const std::string& turtle) {
    std::filesystem::create_directories(directory / bundle);
    std::ofstream(directory / bundle / "manifest.ttl") << "@prefix qph: <urn:quillora-piano-host:component#> .\n"
                                                          "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                                                          "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n\n"
                                                       << turtle;
}

/// A bundle that registers `pluginUri` under the given subtype and manufacturer codes.
inline void writeRegistration(const std::filesystem::path& directory, const std::string& bundle,
                              const std::string& pluginUri, const std::string& subtype,
                              const std::string& manufacturer) {
    writeBundle(directory, bundle,
                "<" + pluginUri + "> qph:type \"aumu\" ; qph:subtype \"" + subtype + "\" ; qph:manufacturer \"" +
                    manufacturer + "\" .\n");
}

inline const SupportedPlugin& pianoteq() {
    static const SupportedPlugin entry = *SupportedPlugin::fromId("pianoteq");
    return entry;
}

/// The system's plug-ins and the bundles this build ships, nothing of the user's.
inline Lv2SearchPath shippedSearchPath() {
    return Lv2SearchPath{{}, Lv2SearchPath::defaultSystemDirectories(), {QUILLORA_TEST_BUNDLE_DIR}};
}

/// Interleaving-free stereo (or wider) audio rendered block by block.
struct Rendered {
    std::vector<std::vector<float>> channels;

    float peak() const {
        float peak = 0;
        for (const auto& channel : channels)
            for (float sample : channel) peak = std::max(peak, std::abs(sample));
        return peak;
    }
    /// The first frame at which any channel is non-zero, or -1.
    long firstSoundingFrame() const {
        for (size_t frame = 0; frame < channels.at(0).size(); ++frame)
            for (const auto& channel : channels)
                if (channel[frame] != 0.0f) return static_cast<long>(frame);
        return -1;
    }
};

/// Renders `blocks` blocks of `frames` frames, calling `beforeBlock(index)` before each.
template <typename BeforeBlock>
Rendered renderBlocks(Instrument& instrument, uint32_t frames, int blocks, BeforeBlock beforeBlock) {
    const uint32_t channelCount = instrument.outputFormat().channelCount;
    Rendered rendered;
    rendered.channels.assign(channelCount, {});
    std::vector<std::vector<float>> block(channelCount, std::vector<float>(frames, 1.0f));
    std::vector<float*> pointers;
    for (auto& channel : block) pointers.push_back(channel.data());
    for (int index = 0; index < blocks; ++index) {
        beforeBlock(index);
        const RenderResult result = instrument.render(frames, pointers.data());
        if (result.status != renderStatus::success || result.frames != frames) {
            throw std::runtime_error("render failed with status " + std::to_string(result.status));
        }
        for (uint32_t c = 0; c < channelCount; ++c)
            rendered.channels[c].insert(rendered.channels[c].end(), block[c].begin(), block[c].end());
    }
    return rendered;
}

inline void noteOn(Instrument& instrument, uint32_t offset, uint8_t key = 60, uint8_t velocity = 100) {
    const uint8_t bytes[3] = {0x90, key, velocity};
    instrument.scheduleMidiEvent(eventSampleTimeImmediate + offset, 0, 3, bytes);
}

}  // namespace quillora::testing
