#include "offline/offline_engine.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>

#include "core/errors.hpp"

namespace quillora {

void throwRenderStatus(int32_t status) {
    if (status == renderStatus::error) throw PianoHostError::io("The Audio Unit returned an offline-render error");
    throw PianoHostError::io("Unknown offline-render status");
}

std::string formatSampleRate(double rate) {
    char text[64];
    const double magnitude = std::fabs(rate);
    // Plain decimals in the everyday range, exponent form beyond it (1e+16, 1e-05), as a double prints.
    const bool plain = std::isfinite(rate) && (rate == 0 || (magnitude >= 1e-4 && magnitude < 0x1p53));
    const auto result = plain ? std::to_chars(text, text + sizeof text, rate, std::chars_format::fixed)
                              : std::to_chars(text, text + sizeof text, rate);
    std::string formatted(text, result.ptr);
    if (formatted.find_first_of(".eni") == std::string::npos) formatted += ".0";
    return formatted;
}

double chooseOfflineSampleRate(std::optional<double> requested, double instrumentRate) {
    const double rate = requested ? *requested : (instrumentRate > 0 ? instrumentRate : 48000.0);
    if (!(std::isfinite(rate) && rate > 0 && rate <= maximumOfflineSampleRate)) {
        throw PianoHostError::io("Could not create a " + formatSampleRate(rate) + " Hz stereo format");
    }
    return rate;
}

OfflineEngine::OfflineEngine(std::unique_ptr<Instrument> unit, double sampleRate)
    : unit_(std::move(unit)), sampleRate_(sampleRate) {
    Instrument* instrument = unit_.get();
    midiEventBlock_ = [instrument](int64_t sampleTime, uint8_t cable, int32_t length, const uint8_t* bytes) {
        instrument->scheduleMidiEvent(sampleTime, cable, length, bytes);
    };
}

OfflineEngine::~OfflineEngine() {
    try {
        unit_->deallocateRenderResources();
    } catch (...) {
        // Tearing down after a finished or failed render: nothing left to report to.
    }
}

std::unique_ptr<OfflineEngine> makeOfflineEngine(std::unique_ptr<Instrument> unit, std::optional<double> sampleRate) {
    if (!unit) throw PianoHostError::io("The Audio Unit did not provide a MIDI scheduling block");
    const double rate = chooseOfflineSampleRate(sampleRate, unit->outputFormat().sampleRate);

    unit->setOfflineRender(true);
    try {
        unit->allocateRenderResources(rate, maximumRenderFrames);
    } catch (const std::exception& error) {
        throw PianoHostError::io("Could not start offline rendering: " + describeError(error));
    }
    // From here on the engine owns the instrument and deallocates its resources when destroyed.
    std::unique_ptr<OfflineEngine> engine(new OfflineEngine(std::move(unit), rate));

    try {
        engine->downmix_ =
            std::make_unique<StereoDownmix>(engine->unit_->outputFormat().channelCount, maximumRenderFrames);
    } catch (const PianoHostError& error) {
        throw PianoHostError::io("Could not start offline rendering: " + error.errorDescription());
    }
    return engine;
}

int32_t OfflineEngine::render(uint32_t startFrame, uint32_t frameCount, RenderBuffer& buffer) {
    startFrame = std::min({startFrame, buffer.frameCapacity(), maximumRenderFrames});
    const uint32_t frames =
        std::min({frameCount, buffer.frameCapacity() - startFrame, maximumRenderFrames - startFrame});
    buffer.frameLength = startFrame;

    // The instrument renders into its own channels at the same place in the block; the downmix (an
    // instrument without outputs still runs and takes its MIDI, but sounds silent) fills the buffer.
    const RenderResult result = unit_->render(frames, downmix_->channelsAt(startFrame));
    if (result.status != renderStatus::success) return result.status;
    const uint32_t rendered = std::min(result.frames, frames);
    downmix_->mix(startFrame, rendered, buffer.channel(0) + startFrame, buffer.channel(1) + startFrame);
    buffer.frameLength = startFrame + rendered;
    return renderStatus::success;
}

}  // namespace quillora
