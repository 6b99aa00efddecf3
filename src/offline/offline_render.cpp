#include "offline/offline_render.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <new>

#include "core/errors.hpp"
#include "core/midi_scheduling.hpp"
#include "core/probe_notes.hpp"
#include "core/render_guards.hpp"
#include "core/sample_readiness.hpp"
#include "offline/offline_engine.hpp"
#include "offline/readiness_wait.hpp"
#include "offline/render_buffer.hpp"
#include "platform/wav/audio_file.hpp"

namespace quillora {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double maxStallSeconds = 20;
constexpr auto stallRetryPause = std::chrono::milliseconds(2);
// 2^63: the first double outside the signed 64-bit range.
constexpr double int64Limit = 9223372036854775808.0;

std::string framesRenderedTail(int64_t rendered, int64_t total) {
    return " (" + std::to_string(rendered) + "/" + std::to_string(total) + " frames rendered)";
}

std::string formatSeconds(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// Where inside a block of `frames` frames that starts at frame `blockStart` an event at `seconds` lands:
// its own frame, truncated, held inside the block.
uint32_t eventOffset(double seconds, double sampleRate, int64_t blockStart, uint32_t frames) {
    const double offset = std::trunc(seconds * sampleRate) - static_cast<double>(blockStart);
    const double last = static_cast<double>(frames - 1);
    if (!(offset > 0)) return 0;
    return offset < last ? static_cast<uint32_t>(offset) : frames - 1;
}

bool isNoteOn(const TimedMidiEvent& event) {
    return (event.bytes[0] >> 4) == 0x9 && event.bytes[2] != 0;
}

}  // namespace

OfflineRenderReport renderOffline(const OfflineRenderOptions& options, const OfflineRenderServices& services) {
    const RenderClock& clock = services.clock;

    // Options that cannot render fail before anything is read, loaded or waited for.
    if (const auto error = renderOptionsError(options)) throw PianoHostError::io(*error);

    const std::vector<TimedMidiEvent> events = services.readMidi(options.midiPath);
    if (events.empty()) throw PianoHostError::io("No MIDI events found in " + options.midiPath);

    std::unique_ptr<Instrument> instrument = services.instantiate(options.plugin);
    if (!instrument) throw PianoHostError::instantiate("the plug-in returned no instance");
    services.loadState(options.statePath, *instrument);
    if (options.preset) {
        if (const auto prepared = instrument->preparePreset(*options.preset)) instrument->applyPreset(*prepared);
    }
    if (!options.parameterSettings.empty()) {
        const std::vector<ParameterDescription> parameters = instrument->parameters();
        for (const auto& [name, value] : options.parameterSettings) {
            const ParameterDescription* parameter = findParameter(parameters, name);
            if (parameter == nullptr) throw PianoHostError::io(unknownParameterMessage(name));
            if (const auto error = parameterValueError(*parameter, value)) throw PianoHostError::io(*error);
            // Taken at the start of the first render call, before any frame.
            if (!instrument->scheduleParameterChange(parameter->index, static_cast<float>(value))) {
                throw PianoHostError::io("Could not set the parameter " + name + ": too many changes at once");
            }
        }
    }
    const std::unique_ptr<OfflineEngine> engine = makeOfflineEngine(std::move(instrument), options.sampleRate);
    const double sampleRate = engine->sampleRate();
    // The instrument's own rate, taken when no rate was given, must suit the format as well.
    if (const auto error = audioFileRateError(options.outputFormat, sampleRate)) throw PianoHostError::io(*error);

    // The planned length, checked before any waiting or writing so that absurd options fail at once.
    double duration = (options.tailSeconds > 0 ? options.tailSeconds : 0.0) + events.back().seconds;
    if (options.maxSeconds && !std::isnan(*options.maxSeconds)) duration = std::min(duration, *options.maxSeconds);
    const double totalFramesExact = std::trunc(duration * sampleRate);
    if (!(totalFramesExact >= -int64Limit && totalFramesExact < int64Limit)) {
        throw PianoHostError::io("Render length out of range: " + formatSeconds(duration) + " s at " +
                                 formatSampleRate(sampleRate) + " Hz is not a countable number of frames");
    }
    const auto totalFrames = static_cast<int64_t>(totalFramesExact);
    // A file that cannot fit on its file system would fill the disk and fail hours later. An encoded
    // file is judged by a bound above its uncompressed size: its real size is not known in advance.
    if (const auto free = freeBytesForAudioFile(options.outputPath)) {
        const uint64_t needed = audioFileBoundBytes(options.outputFormat, totalFrames);
        if (needed > *free) {
            throw PianoHostError::io("Not enough free space for " + options.outputPath + ": " +
                                     formatSeconds(duration) + " s at " + formatSampleRate(sampleRate) + " Hz need " +
                                     std::to_string(needed) + " bytes, " + std::to_string(*free) + " bytes are free");
        }
    }

    if (options.plugin.streamsSamples) {
        const std::vector<MidiProbeNote> probes = readinessProbeNotes(std::span<const TimedMidiEvent>(events));
        const auto probeCount = static_cast<int64_t>(probes.size());
        // A negative base counts as no base at all: the probes' own allowance remains.
        const double timeout = scaledReadyTimeout(std::max(options.readyTimeout, 0.0), probeCount);
        const ReadinessOutcome outcome = waitUntilReady(*engine, probes, timeout, clock, services.diagnosticLine);
        const int64_t totalProbes = std::max<int64_t>(probeCount, 1);
        if (!outcome.ready) {
            throw ReadinessTimeoutError(options.plugin.name, timeout, outcome.verifiedProbes, totalProbes);
        }
        if (!outcome.unverifiedProbes.empty()) {
            services.diagnosticLine(
                readinessConvergenceLogLine(options.plugin.name, totalProbes, outcome.unverifiedProbes) + "\n");
        }
    }

    std::unique_ptr<AudioFile> file = makeAudioFile(options.outputPath, options.outputFormat, sampleRate, totalFrames);
    std::optional<RenderBuffer> buffer;
    try {
        buffer.emplace(engine->maximumFrameCount());
    } catch (const std::bad_alloc&) {
        throw PianoHostError::io("Could not allocate offline render buffer");
    }
    const float gain = linearGain(options.gainDb);

    const Clock::time_point start = clock.now();
    const double wallLimit = offlineRenderWallLimit(duration);
    RenderProgressGuard progress(maxStallSeconds, start + clockOffset(wallLimit));
    RenderSilenceGuard silence(renderAudibleFloor, renderDeadNoteBudget);
    float peak = 0;
    int64_t renderedFrames = 0;
    size_t nextEvent = 0;

    // An instrument takes only so many messages per render call; a block with more is rendered in
    // pieces, each ending at the frame of the first message that did not fit, so that every
    // message still reaches the instrument at its own frame. More messages than that at one frame
    // make pieces of zero frames.
    const size_t eventsPerCall = std::max<size_t>(engine->midiEventsPerRender(), 1);
    uint64_t nonFiniteSamples = 0;
    const auto reportNonFinite = [&] {
        if (nonFiniteSamples > 0) services.diagnosticLine(nonFiniteSamplesLine(nonFiniteSamples));
    };

    try {
        while (renderedFrames < totalFrames) {
            const auto frames =
                static_cast<uint32_t>(std::min<int64_t>(totalFrames - renderedFrames, engine->maximumFrameCount()));
            const double blockEnd = static_cast<double>(renderedFrames + frames) / sampleRate;
            int64_t noteOns = 0;
            uint32_t filled = 0;
            bool firstPiece = true;

            while (firstPiece || filled < frames) {
                firstPiece = false;
                bool delivered = false;
                uint32_t pieceEnd = frames;
                for (;;) {
                    if (progress.deadlineBreached(clock.now())) {
                        throw PianoHostError::io("Offline render exceeded " +
                                                 std::to_string(static_cast<int64_t>(wallLimit)) + " s" +
                                                 framesRenderedTail(renderedFrames, totalFrames));
                    }
                    // Every event before the block's end goes in at its own frame; an event exactly at
                    // the end belongs to the next block. Events survive a stalled attempt and are never
                    // sent twice.
                    if (!delivered) {
                        delivered = true;
                        size_t count = 0;
                        for (; nextEvent < events.size() && events[nextEvent].seconds < blockEnd; ++nextEvent) {
                            const TimedMidiEvent& event = events[nextEvent];
                            const uint32_t offset =
                                std::max(eventOffset(event.seconds, sampleRate, renderedFrames, frames), filled);
                            if (count == eventsPerCall) {
                                pieceEnd = offset;
                                break;
                            }
                            scheduleMIDIEvent(std::span<const uint8_t>(event.bytes), offset - filled,
                                              engine->midiEventBlock());
                            ++count;
                            if (isNoteOn(event)) ++noteOns;
                        }
                    }

                    const uint32_t pieceFrames = pieceEnd - filled;
                    const int32_t status = engine->render(filled, pieceFrames, *buffer);
                    if (status == renderStatus::success && (buffer->frameLength > filled || pieceFrames == 0)) break;
                    if (status != renderStatus::success && status != renderStatus::insufficientDataFromInputNode &&
                        status != renderStatus::cannotDoInCurrentContext) {
                        throwRenderStatus(status);
                    }
                    const RenderProgressGuard::Verdict verdict = progress.recordStall(clock.now());
                    if (verdict.isAbort()) {
                        throw PianoHostError::io("Offline render stalled: " + verdict.reason +
                                                 framesRenderedTail(renderedFrames, totalFrames));
                    }
                    clock.sleep(stallRetryPause);
                }
                filled = buffer->frameLength;
            }

            applyGain(gain, *buffer);
            // A NaN or infinity would reach the file as full scale: it is written as silence.
            nonFiniteSamples += silenceNonFiniteSamples(*buffer);
            const float blockPeak = bufferPeak(*buffer);
            if (peak <= blockPeak) peak = blockPeak;
            file->writeBlock(buffer->frames(0), buffer->frames(1));
            renderedFrames += buffer->frameLength;
            progress.recordProgress();
            const RenderSilenceGuard::Verdict verdict = silence.observe(noteOns, blockPeak);
            if (verdict.isAbort()) {
                throw PianoHostError::io("Offline render went silent: " + verdict.reason +
                                         framesRenderedTail(renderedFrames, totalFrames));
            }
        }
    } catch (...) {
        reportNonFinite();
        throw;
    }
    reportNonFinite();

    OfflineRenderReport report{
        .plugin = options.plugin.id,
        .seconds = duration,
        .wallSeconds = std::chrono::duration<double>(clock.now() - start).count(),
        .peakDb = peakDecibels(peak),
        .eventCount = static_cast<int64_t>(events.size()),
        .outputPath = options.outputPath,
    };
    // The file is complete before anyone hears of it; the instrument is released only afterwards.
    file->finish();
    if (services.rendered) services.rendered(report);
    return report;
}

}  // namespace quillora
