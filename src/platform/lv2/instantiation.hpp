// Waiting, bounded, for an instantiation request that completes once on another thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/instrument.hpp"

namespace quillora {

/// Called by the request exactly once, on any thread but the waiting one, with an instance, an
/// error description, both, or neither. Calls after the first are ignored.
using InstantiationCompletion = std::function<void(std::unique_ptr<Instrument>, std::optional<std::string>)>;

inline constexpr std::chrono::milliseconds instantiationTimeout{60'000};

/// Starts `request` with a completion and waits for it, at most `timeout`. Raises
/// `PianoHostError::instantiate` with the reported error (an error wins over an instance reported
/// with it), with "returned no Audio Unit" when neither came, or with "timed out". An instance
/// that arrives after the time-out is destroyed on the thread that delivers it. Control thread.
std::unique_ptr<Instrument> awaitInstantiation(const std::function<void(InstantiationCompletion)>& request,
                                               std::chrono::milliseconds timeout = instantiationTimeout);

}  // namespace quillora
