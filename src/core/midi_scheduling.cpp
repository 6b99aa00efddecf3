#include "core/midi_scheduling.hpp"

#include <cmath>
#include <limits>

#include "core/host_command.hpp"

namespace quillora {

uint64_t delayNanoseconds(uint32_t frames, double sampleRate) noexcept {
    if (!std::isfinite(sampleRate) || sampleRate <= 0) return 0;
    // Division first: frames / rate is exact enough, and the product cannot overflow before rounding.
    const double nanoseconds = static_cast<double>(frames) / sampleRate * 1'000'000'000.0;
    if (!(nanoseconds > 0) || !std::isfinite(nanoseconds)) return 0;
    const double rounded = std::round(nanoseconds);  // halves away from zero
    constexpr double twoToThe64 = 18446744073709551616.0;
    if (rounded >= twoToThe64) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(rounded);
}

void throwInvalidMidiByteCount() {
    throw HostCommandError::invalid("bytes");
}

void scheduleMIDIEvent(std::span<const uint8_t> bytes, uint32_t offsetFrames, const MidiEventEntry& entry) {
    scheduleMIDIEvent<const MidiEventEntry&>(bytes, offsetFrames, entry);
}

}  // namespace quillora
