#include "platform/lv2/instantiation.hpp"

#include <condition_variable>
#include <mutex>

#include "core/errors.hpp"

namespace quillora {
namespace {

/// Shared by the waiting caller and the completion; outlives whichever lets go last.
struct ResultBox {
    std::mutex mutex;
    std::condition_variable completed;
    bool done = false;
    std::unique_ptr<Instrument> instrument;
    std::optional<std::string> error;
};

}  // namespace

std::unique_ptr<Instrument> awaitInstantiation(const std::function<void(InstantiationCompletion)>& request,
                                               std::chrono::milliseconds timeout) {
    auto box = std::make_shared<ResultBox>();
    request([box](std::unique_ptr<Instrument> instrument, std::optional<std::string> error) {
        std::unique_lock lock(box->mutex);
        if (box->done) return;  // completes once; a late instance dies here, outside the lock below
        box->instrument = std::move(instrument);
        box->error = std::move(error);
        box->done = true;
        lock.unlock();
        box->completed.notify_all();
    });

    std::unique_lock lock(box->mutex);
    if (!box->completed.wait_for(lock, timeout, [&] { return box->done; })) {
        box->done = true;  // a completion that still comes finds the box closed
        throw PianoHostError::instantiate("timed out");
    }
    if (box->error) throw PianoHostError::instantiate(*box->error);
    if (!box->instrument) throw PianoHostError::instantiate("returned no Audio Unit");
    return std::move(box->instrument);
}

}  // namespace quillora
