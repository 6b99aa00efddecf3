/*
 * Checks how a callback-style instantiation request is turned into a blocking call that returns an
 * instrument or throws PianoHostError. The tests pass awaitInstantiation a request that calls its
 * completion from another thread, with an instance, an error text, both or neither.
 * MarkerInstrument makes no sound and records its own destruction, which shows whether an unwanted
 * instance is released. Threads that outlive the request are joined before the tests read what
 * they wrote.
 */
#include "platform/lv2/instantiation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/errors.hpp"

namespace quillora {
namespace {

/// Stands in for an instrument where only its identity and lifetime matter.
class MarkerInstrument : public Instrument {
public:
    // `destroyed` may be null. Otherwise the flag must outlive the instrument, which does not own
    // it.
    explicit MarkerInstrument(std::atomic<bool>* destroyed = nullptr) : destroyed_(destroyed) {}
    ~MarkerInstrument() override {
        // The flag is atomic because the last owner may let go of the instrument on a worker
        // thread.
        if (destroyed_) destroyed_->store(true);
    }
    std::optional<PlistDictionary> fullState() override { return std::nullopt; }
    void setFullState(const PlistDictionary&) override {}
    void scheduleMidiEvent(int64_t, uint8_t, int32_t, const uint8_t*) noexcept override {}
    uint64_t droppedMidiEvents() const noexcept override { return 0; }
    AudioFormat outputFormat() const override { return {}; }
    void setOfflineRender(bool) override {}
    void allocateRenderResources(double, uint32_t) override {}
    void deallocateRenderResources() override {}
    void reset() override {}
    RenderResult render(uint32_t, float* const*) override { return {renderStatus::error, 0}; }

private:
    std::atomic<bool>* destroyed_;
};

// Returns the message of the expected failure, or "no error" if an instance arrives, so a test can
// compare one string for both outcomes. Such an instance is destroyed at once.
std::string failureOf(const std::function<void(InstantiationCompletion)>& request,
                      std::chrono::milliseconds timeout = instantiationTimeout) {
    try {
        awaitInstantiation(request, timeout);
    } catch (const PianoHostError& error) {
        EXPECT_EQ(error.kind(), PianoHostError::Kind::instantiate);
        return error.errorDescription();
    }
    return "no error";
}

TEST(AwaitInstantiation, ReturnsTheInstanceDeliveredOnAnotherThread) {
    Instrument* delivered = nullptr;
    std::thread worker;
    auto instrument = awaitInstantiation([&](InstantiationCompletion completion) {
        // The completion is captured by copy because the request's parameter is gone once the
        // request returns, possibly before the thread runs.
        worker = std::thread([&delivered, completion] {
            auto instance = std::make_unique<MarkerInstrument>();
            // The address is noted before the move, which leaves `instance` null.
            delivered = instance.get();
            completion(std::move(instance), std::nullopt);
        });
    });
    // A std::thread must be joined before it is destroyed, or the program terminates. The join
    // also makes the worker's write to `delivered` visible here.
    worker.join();
    EXPECT_EQ(instrument.get(), delivered);
}

TEST(AwaitInstantiation, ReportsTheFailureCases) {
    std::atomic<bool> dropped{false};
    EXPECT_EQ(failureOf([&](InstantiationCompletion completion) {
                  std::thread([&dropped, completion] {
                      // The error takes precedence over the instance delivered with it.
                      completion(std::make_unique<MarkerInstrument>(&dropped), "the plug-in crashed");
                  }).join();
              }),
              "Audio Unit instantiation failed: the plug-in crashed");
    EXPECT_TRUE(dropped.load()) << "an instance delivered with an error is dropped";

    EXPECT_EQ(failureOf([](InstantiationCompletion completion) {
                  // Neither an instance nor an error still has to end in an exception, not in a
                  // null pointer for the caller. Joining inside the request means the completion
                  // has run before any waiting starts.
                  std::thread([completion] { completion(nullptr, std::nullopt); }).join();
              }),
              "Audio Unit instantiation failed: returned no Audio Unit");

    // Only the first completion counts.
    EXPECT_EQ(failureOf([](InstantiationCompletion completion) {
                  // The second call offers a usable instance, which must not replace the error
                  // already recorded.
                  std::thread([completion] {
                      completion(nullptr, "first");
                      completion(std::make_unique<MarkerInstrument>(), std::nullopt);
                  }).join();
              }),
              "Audio Unit instantiation failed: first");
}

TEST(AwaitInstantiation, TimesOutAndDestroysALateInstance) {
    std::atomic<bool> destroyed{false};
    std::thread late;
    EXPECT_EQ(failureOf(
                  [&](InstantiationCompletion completion) {
                      // The request returns at once and the wait gives up after 20 ms, while the
                      // instance comes after 200 ms. The completion must therefore still be
                      // callable once awaitInstantiation has thrown.
                      late = std::thread([&destroyed, completion] {
                          std::this_thread::sleep_for(std::chrono::milliseconds(200));
                          completion(std::make_unique<MarkerInstrument>(&destroyed), std::nullopt);
                      });
                  },
                  std::chrono::milliseconds(20)),
              "Audio Unit instantiation failed: timed out");
    // Without the join the flag could be read before the late instance is delivered and dropped.
    late.join();
    EXPECT_TRUE(destroyed.load());
}

}  // namespace
}  // namespace quillora
