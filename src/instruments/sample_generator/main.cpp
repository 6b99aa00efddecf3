// Writes the reference piano's sample set: one FLAC file per zone into the given folder.
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "instruments/reference_piano/zone_layout.hpp"
#include "piano_tone.hpp"

namespace {

using namespace quillora::refpiano;

/// Early RMS level each velocity layer is scaled to; the treble a little softer, as on a real piano.
double targetLevel(int zone) {
    static constexpr double layerLevel[velocityLayerCount] = {0.018, 0.05, 0.11};
    // 0 at the lowest key, 1 at a root 87 semitones higher, where the loudest layer's 0.11 is
    // lowered to 0.077.
    const double position = (rootKeyOfRange(rangeOfZone(zone)) - lowestKey) / 87.0;
    return layerLevel[layerOfZone(zone)] * (1.0 - 0.3 * position);
}

bool writeFlac(const std::filesystem::path& path, const StereoTone& tone, float gain) {
    SF_INFO info{};
    info.samplerate = sampleFileRate;
    info.channels = 2;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
    // No handle exists when opening fails, so the reason is asked for with a null one below.
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        std::fprintf(stderr, "cannot create %s: %s\n", path.c_str(), sf_strerror(nullptr));
        return false;
    }
    std::vector<float> interleaved(tone.left.size() * 2);
    for (size_t t = 0; t < tone.left.size(); ++t) {
        interleaved[2 * t] = tone.left[t] * gain;
        interleaved[2 * t + 1] = tone.right[t] * gain;
    }
    const auto frames = static_cast<sf_count_t>(tone.left.size());
    // Counts frames, not single samples: one frame is a left and right pair.
    const bool ok = sf_writef_float(file, interleaved.data(), frames) == frames;
    if (!ok) std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), sf_strerror(file));
    // Closing comes first in the condition so that the file is closed even after a failed write.
    return sf_close(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out = argv[1];
    try {
        std::filesystem::create_directories(out);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot create %s: %s\n", out.c_str(), e.what());
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();

    // Synthesize every zone first so that one gain keeps the whole set below full scale.
    std::vector<StereoTone> tones(zoneCount);
    std::vector<double> scale(zoneCount, 1.0);
    // Threads draw zone numbers from this shared counter, so each zone goes to one thread, and
    // quick threads simply take more. Each writes only its own zone's elements, which therefore
    // need no lock.
    std::atomic<int> next{0};
    auto synthesizeAll = [&] {
        for (int zone = next++; zone < zoneCount; zone = next++) {
            const int key = rootKeyOfRange(rangeOfZone(zone));
            tones[zone] =
                synthesizePianoTone(key, layerNominalVelocity[layerOfZone(zone)], sampleFileRate, sampleFileSeconds);
            const double level = earlyLevel(tones[zone], sampleFileRate, 0.05);
            // A silent zone keeps a scale of 1 instead of dividing by zero.
            scale[zone] = level > 0.0 ? targetLevel(zone) / level : 1.0;
        }
    };
    // `hardware_concurrency` may return 0. The loop below starts at 1 because the main thread does
    // a share of the work itself.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back(synthesizeAll);
    synthesizeAll();
    // The peak search reads every tone, so all workers must have finished.
    for (auto& w : workers) w.join();

    double peak = 0.0;
    for (int zone = 0; zone < zoneCount; ++zone) {
        for (size_t t = 0; t < tones[zone].left.size(); ++t) {
            peak = std::max(
                {peak, std::fabs(tones[zone].left[t] * scale[zone]), std::fabs(tones[zone].right[t] * scale[zone])});
        }
    }
    // One factor for the whole set keeps the balance between zones: a peak of 1.2 gives 0.75 for
    // all of them, while a set peaking at 0.9 or less stays as it is.
    const double limit = peak > 0.9 ? 0.9 / peak : 1.0;

    std::atomic<bool> failed{false};
    // The first pass left the counter past the last zone; without the reset nothing would be
    // written.
    next = 0;
    auto writeAll = [&] {
        for (int zone = next++; zone < zoneCount; zone = next++) {
            // A failed zone does not stop the others; it only makes the program exit with 1 at the
            // end.
            if (!writeFlac(out / zoneFileName(zone), tones[zone], static_cast<float>(scale[zone] * limit))) {
                failed = true;
            }
        }
    };
    // Drops the threads already joined, so the final loop joins only the writers.
    workers.clear();
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back(writeAll);
    writeAll();
    for (auto& w : workers) w.join();
    if (failed) return 1;

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("reference piano samples: %d zones, peak %.3f, in %.1f s\n", zoneCount, peak * limit, seconds);
    return 0;
}
