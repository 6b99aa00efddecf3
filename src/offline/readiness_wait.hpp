// Waiting until a sample-streaming instrument demonstrably sounds every probe note.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/probe_notes.hpp"
#include "offline/offline_engine.hpp"
#include "offline/render_buffer.hpp"
#include "offline/render_clock.hpp"
#include "platform/files/descriptor_io.hpp"

namespace quillora {

/// How one readiness wait ended.
struct ReadinessOutcome {
    bool ready = false;
    /// Ready: probes minus the unverified ones. Not ready: the tracker's count after the last
    /// complete sweep (0 when none completed).
    int64_t verifiedProbes = 0;
    /// Ready: probes accepted as quiet by design (possibly none). Not ready: empty.
    std::vector<MidiProbeNote> unverifiedProbes;
    bool operator==(const ReadinessOutcome&) const = default;
};

/// Renders two blocks from a freshly reset instrument, in at most 16 render calls. Returns the two
/// channel-major blocks, or nothing when fewer than two rendered. Raises `PianoHostError` io for
/// status -1 or an undefined status; the instrument's own exceptions pass through. Render thread.
std::optional<std::pair<std::vector<float>, std::vector<float>>> captureBaselineBlocks(OfflineEngine& engine,
                                                                                       RenderBuffer& buffer);

/// Plays each probe note (pitch 60, velocity 100 when none is given) from a reset instrument in
/// sweeps until the instrument is ready or `timeout` seconds have passed, writing one
/// QUILLORA_PROBE_SWEEP line per complete sweep to `diagnosticLine`. Hands the instrument back reset
/// when ready. Running out of time is an outcome, not an error; errors are those of
/// `captureBaselineBlocks`. Render thread; blocks it for the 0.4 s pauses between attempts.
ReadinessOutcome waitUntilReady(OfflineEngine& engine, std::span<const MidiProbeNote> probeNotes, double timeout,
                                const RenderClock& clock = RenderClock::steady(),
                                const std::function<void(std::string_view)>& diagnosticLine = writeStandardErrorLine);

}  // namespace quillora
