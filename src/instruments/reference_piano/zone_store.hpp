// Sample zones of one piano instance: published lock-free to the render thread, loaded in the background.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zone_layout.hpp"

namespace quillora::refpiano {

/// One decoded sample: interleaved stereo frames with silent padding around them, so that
/// interpolation may read one frame before the start and three after the end.
struct ZoneSample {
    static constexpr size_t padBefore = 1;
    static constexpr size_t padAfter = 3;
    std::vector<float> storage;
    uint32_t frameCount = 0;
    double sampleRate = 0;
    const float* frames() const noexcept { return storage.data() + 2 * padBefore; }
};

/// Decodes a sample file (mono or stereo, any rate) into a zone sample. On failure returns null and
/// says why in `error`. Loader thread.
std::unique_ptr<ZoneSample> decodeZoneSample(const std::filesystem::path& path, std::string& error);

/// The order in which zones load when nothing is asked for: outward from middle C, the middle
/// velocity layer of each range first.
std::array<int, zoneCount> defaultLoadOrder();

/// The published zones and the requests for them.
class ZoneStore {
public:
    ZoneStore();

    /// The zone's sample once loaded, else null. Render thread; lock-free.
    const ZoneSample* published(int zone) const noexcept { return slots_[zone].sample.load(std::memory_order_acquire); }
    /// Asks for a zone ahead of the others; the first request of a zone fixes its rank. Render
    /// thread; lock-free, never allocates.
    void request(int zone) noexcept;
    /// Zones loaded so far. Any thread.
    int loadedCount() const noexcept { return loaded_.load(std::memory_order_acquire); }

    /// The zone to load next: the earliest requested zone not yet loaded, else the first in the
    /// default order; -1 when every zone is loaded or failed. Loader thread.
    int nextZone() const noexcept;
    /// Makes a decoded zone visible to the render thread. Loader thread.
    void publish(int zone, std::unique_ptr<ZoneSample> sample) noexcept;
    /// Gives up on a zone whose file could not be read; its notes stay silent. Loader thread.
    void markFailed(int zone) noexcept;

private:
    struct Slot {
        std::atomic<const ZoneSample*> sample{nullptr};
        std::atomic<uint32_t> requestRank{0};
        std::atomic<bool> failed{false};
        std::unique_ptr<ZoneSample> owned;
    };
    std::array<Slot, zoneCount> slots_;
    std::array<int, zoneCount> order_;
    std::atomic<uint32_t> requestCounter_{0};
    std::atomic<int> loaded_{0};
};

/// Loads zone samples from a folder on its own thread, within a zone-count limit and a speed limit.
/// Created and destroyed on the control thread; destruction stops and joins the thread (a zone being
/// decoded at that moment is finished first).
class SampleLoader {
public:
    SampleLoader(ZoneStore& store, std::filesystem::path sampleFolder);
    ~SampleLoader();
    SampleLoader(const SampleLoader&) = delete;
    SampleLoader& operator=(const SampleLoader&) = delete;

    /// Lets loading begin; until then the thread only waits. Control thread; idempotent.
    void start();
    /// Changes the limits; they apply to the zones not loaded yet. A speed of 0 or less loads
    /// nothing more. Control thread.
    void setLimits(int maxLoadedZones, double zonesPerSecond);

private:
    using Clock = std::chrono::steady_clock;
    void run();

    ZoneStore& store_;
    std::filesystem::path folder_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    bool stopping_ = false;
    uint64_t generation_ = 0;
    int maxLoaded_ = zoneCount;
    double zonesPerSecond_ = 0;
    bool anyLoadStarted_ = false;
    Clock::time_point lastLoadStart_{};
    std::thread thread_;
};

}  // namespace quillora::refpiano
