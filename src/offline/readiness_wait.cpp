/*
 * Decides whether an instrument is ready by comparing what it renders with a note against what it
 * renders without one. Silent captures give the reference blocks and the amount by which the idle
 * instrument differs from itself; sweeps then play the probes and pass the set that sounded to a
 * tracker, until it is satisfied or the deadline passes. One render buffer is reused throughout,
 * so samples are copied out before the next render. Resets keep a ringing note out of the next
 * measurement.
 */
#include "offline/readiness_wait.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <new>
#include <unordered_set>

#include "core/errors.hpp"
#include "core/midi_scheduling.hpp"
#include "core/sample_readiness.hpp"

namespace quillora {

namespace {

using Clock = std::chrono::steady_clock;

// Render calls one baseline capture, or one probe's two blocks, may take in all.
constexpr int renderCallsPerCapture = 16;
constexpr auto pauseBetweenAttempts = std::chrono::milliseconds(400);
const MidiProbeNote defaultProbe{60, 100};

// In captures and probes these two statuses mean another attempt: the call gives no block but uses
// up one of the 16 allowed; other failures throw.
bool isRetryStatus(int32_t status) {
    return status == renderStatus::insufficientDataFromInputNode || status == renderStatus::cannotDoInCurrentContext;
}

void sendMidi(OfflineEngine& engine, uint8_t status, uint8_t data1, uint8_t data2) {
    const uint8_t bytes[3] = {status, data1, data2};
    scheduleMIDIEvent(std::span<const uint8_t>(bytes), 0, engine.midiEventBlock());
}

std::string sweepLine(int sweep, size_t sounded, size_t probes, int64_t verified, int starved, int quiet,
                      float threshold, float nondetFloor, double elapsedSeconds) {
    char line[320];
    const int length = std::snprintf(
        line, sizeof line,
        "QUILLORA_PROBE_SWEEP n=%d sounded=%d/%d verified=%d starved=%d quiet=%d threshold=%.6f nondetFloor=%.6f "
        "elapsed=%.0fs\n",
        sweep, static_cast<int>(sounded), static_cast<int>(probes), static_cast<int>(verified), starved, quiet,
        static_cast<double>(threshold), static_cast<double>(nondetFloor), elapsedSeconds);
    if (length < 0) return {};
    return std::string(line, static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length) : sizeof line - 1);
}

}  // namespace

std::optional<std::pair<std::vector<float>, std::vector<float>>> captureBaselineBlocks(OfflineEngine& engine,
                                                                                       RenderBuffer& buffer) {
    engine.unit().reset();
    std::vector<std::vector<float>> blocks;
    // Calls that end in a retry status use up the allowance too: 14 of them still leave room for
    // both blocks, 15 do not, and the result is nothing.
    for (int calls = 0; calls < renderCallsPerCapture && blocks.size() < 2; ++calls) {
        const int32_t status = engine.render(engine.maximumFrameCount(), buffer);
        if (status == renderStatus::success) {
            blocks.push_back(copyBlockSamples(buffer));
        } else if (!isRetryStatus(status)) {
            throwRenderStatus(status);
        }
    }
    if (blocks.size() != 2) return std::nullopt;
    return std::make_pair(std::move(blocks[0]), std::move(blocks[1]));
}

ReadinessOutcome waitUntilReady(OfflineEngine& engine, std::span<const MidiProbeNote> probeNotes, double timeout,
                                const RenderClock& clock, const std::function<void(std::string_view)>& diagnosticLine) {
    std::optional<RenderBuffer> buffer;
    try {
        buffer.emplace(engine.maximumFrameCount());
    } catch (const std::bad_alloc&) {
        return {};
    }

    // One deadline covers the captures, the sweeps and the pauses between them. It is checked
    // between steps, so a render call already running can overrun it.
    const Clock::time_point deadline = clock.now() + clockOffset(timeout);
    const std::vector<MidiProbeNote> probes = probeNotes.empty()
                                                  ? std::vector<MidiProbeNote>{defaultProbe}
                                                  : std::vector<MidiProbeNote>(probeNotes.begin(), probeNotes.end());
    SampleReadiness tracker(probes, readinessRequiredStablePasses, readinessConvergenceSweeps,
                            readinessMinVerifiedFraction);
    const Clock::time_point start = clock.now();

    // Two silent captures in a row, each from a reset instrument: how the idle instrument sounds, and
    // how much it differs from itself.
    std::pair<std::vector<float>, std::vector<float>> baseline;
    std::pair<std::vector<float>, std::vector<float>> second;
    for (;;) {
        if (clock.now() >= deadline) return {};
        if (auto a = captureBaselineBlocks(engine, *buffer)) {
            // Both captures must succeed in the same attempt; if the second one fails, the first
            // is dropped and the next attempt starts over.
            if (auto b = captureBaselineBlocks(engine, *buffer)) {
                baseline = std::move(*a);
                second = std::move(*b);
                break;
            }
        }
        clock.sleep(pauseBetweenAttempts);
    }
    const std::vector<float>* baselineBlocks[2] = {&baseline.first, &baseline.second};
    // Blocks are compared with the one at the same position and the larger difference counts:
    // 0.001 for the first pair and 0.003 for the second give 0.003. A difference of that size
    // occurs without a note, so it proves none.
    const float nondetFloor =
        std::max(sampleDiffPeak(baseline.first, second.first), sampleDiffPeak(baseline.second, second.second));
    if (!(clock.now() < deadline)) return {};
    const float threshold = probeSoundThreshold(nondetFloor);

    for (int sweep = 1;; ++sweep) {
        std::unordered_set<MidiProbeNote> sounded;
        int starved = 0;
        int quiet = 0;
        for (const MidiProbeNote& probe : probes) {
            // A sweep cut short by the deadline is dropped: it says nothing about the missing probes.
            if (clock.now() >= deadline) return {false, tracker.verifiedCount(), {}};
            // The baseline was also captured right after a reset, so both start from the same
            // state and the previous probe's release is not taken for sound.
            engine.unit().reset();
            sendMidi(engine, 0x90, probe.pitch, probe.velocity);

            float probePeak = 0;
            int calls = 0;
            int block = 0;
            bool probeStarved = true;
            for (;;) {
                const int32_t status = engine.render(engine.maximumFrameCount(), *buffer);
                ++calls;
                if (status == renderStatus::success) {
                    // The probe's first block is compared with the first baseline block and its
                    // second with the second; the larger of the two peaks is kept.
                    const float difference = sampleDiffPeak(copyBlockSamples(*buffer), *baselineBlocks[block]);
                    if (difference > probePeak) probePeak = difference;
                    if (block == 0 && calls < renderCallsPerCapture) {
                        block = 1;
                        probeStarved = false;
                        continue;
                    }
                    break;
                }
                if (!isRetryStatus(status)) throwRenderStatus(status);
                // A retry renders again without sending the note-on a second time. Once 16 calls
                // are spent the probe counts as starved, even if its first block came through.
                if (calls < renderCallsPerCapture) continue;
                probeStarved = true;
                break;
            }

            // Let the note release; only an outright error matters on this call.
            sendMidi(engine, 0x80, probe.pitch, 0);
            if (engine.render(engine.maximumFrameCount(), *buffer) == renderStatus::error) {
                throwRenderStatus(renderStatus::error);
            }

            // Sound is judged first, so a probe that ran out of calls after one audible block
            // still counts as sounded. The starved and quiet counts only feed the log line.
            if (probeSoundedByDifference(probePeak, nondetFloor)) {
                sounded.insert(probe);
            } else if (probeStarved) {
                ++starved;
            } else {
                ++quiet;
            }
        }

        const SampleReadiness::Decision decision = tracker.observe(sounded);
        const double elapsed = std::chrono::duration<double>(clock.now() - start).count();
        diagnosticLine(sweepLine(sweep, sounded.size(), probes.size(), tracker.verifiedCount(), starved, quiet,
                                 threshold, nondetFloor, elapsed));

        if (decision.isReady()) {
            // No probe note may ring into the render.
            engine.unit().reset();
            // Probes accepted as quiet are not counted as verified: 10 probes with 2 unverified
            // give 8.
            const auto verified = static_cast<int64_t>(probes.size() - decision.unverifiedProbes.size());
            return {true, verified, decision.unverifiedProbes};
        }
        clock.sleep(pauseBetweenAttempts);
        if (!(clock.now() < deadline)) return {false, tracker.verifiedCount(), {}};
    }
}

}  // namespace quillora
