/*
 * Decodes piano samples on a background thread and hands them to the render thread through atomic
 * pointers. The render side leaves ranked requests in the store; the loader's loop asks the store
 * for the next zone, decodes its file and then publishes it or marks it failed. The mutex guards
 * the loader's start flag, limits and stop flag, while the store's slots rely on atomics alone.
 * Loading needs both a call to start and a positive speed, and the store must outlive the loader.
 */
#include "zone_store.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cstdlib>

#include "piano_settings.hpp"

namespace quillora::refpiano {
namespace {

/// Samples longer than this are refused: the piano's own are three seconds.
constexpr sf_count_t maximumSampleFrames = 48000 * 60;

}  // namespace

std::unique_ptr<ZoneSample> decodeZoneSample(const std::filesystem::path& path, std::string& error) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    // Without a file handle, libsndfile reports the reason for a failed open through a null
    // argument.
    if (file == nullptr) {
        error = "cannot open " + path.string() + ": " + sf_strerror(nullptr);
        return nullptr;
    }
    std::unique_ptr<ZoneSample> sample;
    if (info.channels < 1 || info.channels > 2 || info.frames <= 0 || info.frames > maximumSampleFrames ||
        info.samplerate < 8000 || info.samplerate > 384000) {
        error = path.string() + ": not a mono or stereo sample of a usable length and rate";
    } else {
        std::vector<float> decoded(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
        const sf_count_t read = sf_readf_float(file, decoded.data(), info.frames);
        if (read <= 0) {
            error = path.string() + ": " + sf_strerror(file);
        } else {
            sample = std::make_unique<ZoneSample>();
            // The count comes from the frames actually read, so a file that ends early gives a
            // shorter sample rather than a tail of zeros.
            sample->frameCount = static_cast<uint32_t>(read);
            sample->sampleRate = info.samplerate;
            const size_t frames = static_cast<size_t>(read);
            // Zero fill makes the padding silent. Three frames of audio take 2 * (1 + 3 + 3) = 14
            // floats, with the first real frame at index 2.
            sample->storage.assign(2 * (ZoneSample::padBefore + frames + ZoneSample::padAfter), 0.0f);
            float* out = sample->storage.data() + 2 * ZoneSample::padBefore;
            for (size_t t = 0; t < frames; ++t) {
                const float left = decoded[t * static_cast<size_t>(info.channels)];
                out[2 * t] = left;
                // A mono file plays the same signal on both sides.
                out[2 * t + 1] = info.channels == 2 ? decoded[2 * t + 1] : left;
            }
        }
    }
    sf_close(file);
    return sample;
}

std::array<int, zoneCount> defaultLoadOrder() {
    std::array<int, keyRangeCount> ranges{};
    for (int r = 0; r < keyRangeCount; ++r) ranges[r] = r;
    const int middle = rangeOfKey(60);
    // A stable sort puts the lower range first at equal distance. Key 60 lies in range 13, so
    // ranges go 13, 12, 14, 11, 15 and the zones begin 40, 41, 39, 37.
    std::stable_sort(ranges.begin(), ranges.end(),
                     [middle](int a, int b) { return std::abs(a - middle) < std::abs(b - middle); });
    static constexpr int layerOrder[velocityLayerCount] = {1, 2, 0};
    std::array<int, zoneCount> order{};
    size_t i = 0;
    for (int range : ranges) {
        for (int layer : layerOrder) order[i++] = zoneIndex(range, layer);
    }
    return order;
}

ZoneStore::ZoneStore() : order_(defaultLoadOrder()) {}

void ZoneStore::request(int zone) noexcept {
    if (zone < 0 || zone >= zoneCount) return;
    Slot& slot = slots_[zone];
    if (slot.requestRank.load(std::memory_order_relaxed) != 0) return;
    // Ranks start at 1 because 0 means not requested.
    const uint32_t rank = requestCounter_.fetch_add(1, std::memory_order_relaxed) + 1;
    uint32_t expected = 0;
    // If another request has set a rank meanwhile, the exchange fails and that rank stays. The
    // unused number leaves a harmless gap, since ranks are only compared.
    slot.requestRank.compare_exchange_strong(expected, rank, std::memory_order_release, std::memory_order_relaxed);
}

int ZoneStore::nextZone() const noexcept {
    auto pending = [this](int zone) {
        return slots_[zone].sample.load(std::memory_order_relaxed) == nullptr &&
               !slots_[zone].failed.load(std::memory_order_relaxed);
    };
    int best = -1;
    uint32_t bestRank = 0;
    for (int zone = 0; zone < zoneCount; ++zone) {
        const uint32_t rank = slots_[zone].requestRank.load(std::memory_order_acquire);
        if (rank != 0 && pending(zone) && (best < 0 || rank < bestRank)) {
            best = zone;
            bestRank = rank;
        }
    }
    if (best >= 0) return best;
    for (int zone : order_) {
        if (pending(zone)) return zone;
    }
    return -1;
}

void ZoneStore::publish(int zone, std::unique_ptr<ZoneSample> sample) noexcept {
    Slot& slot = slots_[zone];
    // Ownership is settled before the release store, so a reader that acquires the pointer sees a
    // complete sample. Voices keep raw pointers into it, so a zone must not be published twice:
    // replacing the owner would free a sample still playing.
    slot.owned = std::move(sample);
    slot.sample.store(slot.owned.get(), std::memory_order_release);
    loaded_.fetch_add(1, std::memory_order_acq_rel);
}

void ZoneStore::markFailed(int zone) noexcept {
    slots_[zone].failed.store(true, std::memory_order_relaxed);
}

SampleLoader::SampleLoader(ZoneStore& store, std::filesystem::path sampleFolder)
    : store_(store), folder_(std::move(sampleFolder)) {
    thread_ = std::thread([this] { run(); });
}

SampleLoader::~SampleLoader() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // Joining here keeps the mutex, the condition and the folder path alive until the loop has
    // left them.
    thread_.join();
}

void SampleLoader::start() {
    {
        std::lock_guard lock(mutex_);
        if (started_) return;
        started_ = true;
        ++generation_;
    }
    changed_.notify_all();
}

void SampleLoader::setLimits(int maxLoadedZones, double zonesPerSecond) {
    {
        std::lock_guard lock(mutex_);
        maxLoaded_ = maxLoadedZones;
        zonesPerSecond_ = zonesPerSecond;
        ++generation_;
    }
    changed_.notify_all();
}

void SampleLoader::run() {
    std::unique_lock lock(mutex_);
    auto waitForChange = [this, &lock] {
        // Comparing generations under the lock filters out spurious wakeups and catches a change
        // made before the wait begins.
        const uint64_t seen = generation_;
        changed_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    };
    while (!stopping_) {
        if (!started_ || zonesPerSecond_ <= 0 || store_.loadedCount() >= maxLoaded_) {
            waitForChange();
            continue;
        }
        if (anyLoadStarted_ && zonesPerSecond_ < unlimitedLoadZonesPerSecond) {
            // The pause runs from start to start: at 4 zones per second it is 250 ms, and a decode
            // that took longer is followed at once. The check above has already ruled out division
            // by zero.
            const auto interval =
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / zonesPerSecond_));
            const auto allowed = lastLoadStart_ + interval;
            if (Clock::now() < allowed) {
                const uint64_t seen = generation_;
                changed_.wait_until(lock, allowed, [&] { return stopping_ || generation_ != seen; });
                continue;  // limits may have changed meanwhile: decide again
            }
        }
        // Choosing after the pause lets a request that arrived during it go first.
        const int zone = store_.nextZone();
        if (zone < 0) {
            waitForChange();
            continue;
        }
        anyLoadStarted_ = true;
        lastLoadStart_ = Clock::now();
        // Decoding runs unlocked so that start, setLimits and the destructor's stop signal need
        // not wait for file reading.
        lock.unlock();
        std::string error;
        auto sample = decodeZoneSample(folder_ / zoneFileName(zone), error);
        lock.lock();
        if (sample) {
            store_.publish(zone, std::move(sample));
        } else {
            // Without this mark the same unreadable zone would be picked again and again. Failed
            // zones don't count towards the loaded limit.
            store_.markFailed(zone);
        }
    }
}

}  // namespace quillora::refpiano
