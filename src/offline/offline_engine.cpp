#include "offline/offline_engine.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>

#include "core/errors.hpp"

namespace quillora {

namespace {

// More output channels than any piano has; guards the scratch allocation against a bogus count.
constexpr uint32_t maximumInstrumentChannels = 64;

}  // namespace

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

    const uint32_t channels = engine->unit_->outputFormat().channelCount;
    if (channels > maximumInstrumentChannels) {
        throw PianoHostError::io("Could not start offline rendering: the instrument reports " +
                                 std::to_string(channels) + " output channels");
    }
    engine->instrumentChannels_ = channels;
    if (channels > 2) {
        engine->scratch_.assign(static_cast<size_t>(channels) * maximumRenderFrames, 0.0f);
        for (uint32_t c = 0; c < channels; ++c) {
            engine->channelPointers_.push_back(engine->scratch_.data() + static_cast<size_t>(c) * maximumRenderFrames);
        }
    }
    return engine;
}

int32_t OfflineEngine::render(uint32_t startFrame, uint32_t frameCount, RenderBuffer& buffer) {
    startFrame = std::min({startFrame, buffer.frameCapacity(), maximumRenderFrames});
    const uint32_t frames =
        std::min({frameCount, buffer.frameCapacity() - startFrame, maximumRenderFrames - startFrame});
    buffer.frameLength = startFrame;
    float* left = buffer.channel(0) + startFrame;
    float* right = buffer.channel(1) + startFrame;
    float* stereo[2] = {left, right};

    // One and two channels render straight into the buffer; more go through the scratch channels.
    float* const* targets = instrumentChannels_ > 2 ? channelPointers_.data() : stereo;
    const RenderResult result = unit_->render(frames, targets);
    if (result.status != renderStatus::success) return result.status;
    const uint32_t rendered = std::min(result.frames, frames);

    switch (instrumentChannels_) {
        case 0:
            // No output bus: the instrument still ran (and took its MIDI), but sounds silent.
            std::fill_n(left, rendered, 0.0f);
            std::fill_n(right, rendered, 0.0f);
            break;
        case 1:
            std::memcpy(right, left, rendered * sizeof(float));
            break;
        case 2:
            break;
        default: {
            // Down-mix: even channels (0, 2, ...) to the left, odd ones to the right, scaled by 2/n so
            // that n equal channels keep the level of one stereo pair.
            const float scale = 2.0f / static_cast<float>(instrumentChannels_);
            std::fill_n(left, rendered, 0.0f);
            std::fill_n(right, rendered, 0.0f);
            for (uint32_t c = 0; c < instrumentChannels_; ++c) {
                float* target = (c % 2 == 0) ? left : right;
                const float* source = channelPointers_[c];
                for (uint32_t i = 0; i < rendered; ++i) target[i] += source[i] * scale;
            }
            break;
        }
    }
    buffer.frameLength = startFrame + rendered;
    return renderStatus::success;
}

}  // namespace quillora
