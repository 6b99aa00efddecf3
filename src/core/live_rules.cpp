/*
 * Holds the decisions of live playing as functions that keep no state, so each answer depends on
 * the arguments alone. The output rules share one classification of the requested name: absent,
 * blank or naming a device. For a named device, the caller carries the presence from one change to
 * the next, and that stored value decides both the notice to print and whether the output
 * restarts. Whether a re-route drops delayed MIDI is decided separately.
 */
#include "core/live_rules.hpp"

#include <cmath>

namespace quillora {

double clampedVolumePercent(double percent) noexcept {
    // Not-a-number fails both range comparisons, so without the explicit test it would be returned
    // unchanged.
    if (std::isnan(percent) || percent < 0) return 0;
    if (percent > 100) return 100;
    return percent;
}

float volumeGain(double clampedPercent) noexcept {
    // The range is not checked here: squaring would turn -50 into 0.25, the same gain as 50, so
    // clamp first. A percent of 30 gives about 0.09.
    const float g = static_cast<float>(clampedPercent / 100.0);
    return g * g;
}

bool isCancellingController(std::span<const uint8_t> bytes) noexcept {
    if (bytes.size() < 2) return false;
    if ((bytes[0] & 0xF0) != 0xB0) return false;
    return bytes[1] == 123 || bytes[1] == 120;
}

bool namesNoDevice(const std::optional<std::string>& name) {
    return !name || isBlankDeviceName(*name);
}

std::optional<uint32_t> findNamedOutputDevice(const std::vector<AudioOutputDevice>& devices,
                                              const std::optional<std::string>& name) {
    // This test also guards the dereference below, since an absent name counts as naming no
    // device.
    if (namesNoDevice(name)) return std::nullopt;
    return matchOutputDevice(devices, *name);
}

OutputRequestKind outputRequestKind(const std::optional<std::string>& name) {
    if (!name) return OutputRequestKind::followDefault;
    if (isBlankDeviceName(*name)) return OutputRequestKind::defaultAsIs;
    return OutputRequestKind::named;
}

NamedOutputPresence requestedOutputPresence(bool found) noexcept {
    return found ? NamedOutputPresence::present : NamedOutputPresence::absent;
}

NamedOutputStep nextOutputPresence(NamedOutputPresence previous, bool found) noexcept {
    switch (previous) {
        case NamedOutputPresence::present:
            if (found) return {NamedOutputPresence::present, NamedOutputNotice::none};
            // Only a name that was present can become gone; one never found stays absent without a
            // notice, however often it is resolved.
            return {NamedOutputPresence::gone, NamedOutputNotice::gone};
        case NamedOutputPresence::gone:
            if (found) return {NamedOutputPresence::present, NamedOutputNotice::back};
            return {NamedOutputPresence::gone, NamedOutputNotice::none};
        case NamedOutputPresence::absent:
            if (found) return {NamedOutputPresence::present, NamedOutputNotice::appeared};
            return {NamedOutputPresence::absent, NamedOutputNotice::none};
    }
    return {previous, NamedOutputNotice::none};
}

std::string namedOutputNoticeLine(NamedOutputNotice notice, std::string_view name) {
    const char* tail = nullptr;
    switch (notice) {
        case NamedOutputNotice::none:
            return {};
        case NamedOutputNotice::gone:
            tail = "\" is gone; playing on the default output until it returns\n";
            break;
        case NamedOutputNotice::back:
            tail = "\" is back; playing on it again\n";
            break;
        case NamedOutputNotice::appeared:
            tail = "\" is there now; playing on it\n";
            break;
    }
    std::string line = "output device \"";
    for (const char c : name) {
        // Where char is signed, the bytes of a UTF-8 name above 0x7F are negative and would pass
        // the test below 0x20; the cast keeps them intact.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            line += "\xEF\xBF\xBD";
        } else {
            line += c;
        }
    }
    return line + tail;
}

bool restartsAfterAudioSystemChange(OutputRequestKind kind, NamedOutputPresence previous, bool foundNow,
                                    uint32_t current, uint32_t resolvedNow, bool stopped) noexcept {
    // Tested before the kind, so that a stopped stream restarts even for a request that otherwise
    // never does.
    if (stopped) return true;
    switch (kind) {
        case OutputRequestKind::followDefault:
            return resolvedNow != current;
        case OutputRequestKind::defaultAsIs:
            return false;
        case OutputRequestKind::named:
            if (foundNow) return resolvedNow != current;
            // Here `previous` must be the presence from before this change. Present and now
            // missing restarts once; when the next change finds it still missing, `previous` is
            // gone and the output is left alone.
            return previous == NamedOutputPresence::present;
    }
    return false;
}

bool reroutingCancelsDelayedMidi(bool stopped, bool moved, std::optional<std::chrono::nanoseconds> sinceServerReturn) noexcept {
    if (stopped || !moved) return false;
    // With no server return to measure from, a move cancels. Otherwise the bound is inclusive:
    // 4999 ms after the return keeps the delayed MIDI, 5000 ms cancels it.
    return !sinceServerReturn || *sinceServerReturn >= serverReturnSettling;
}

}  // namespace quillora
