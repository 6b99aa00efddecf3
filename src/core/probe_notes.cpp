/*
 * Turns MIDI messages into a sorted list of distinct note-on pairs, and decides from two sample
 * lists whether a probe was heard. Both `readinessProbeNotes` overloads fill a fresh table of
 * flags and read it out in index order, so duplicates collapse and no sort is needed.
 * `sampleDiffPeak` yields the kind of peak that `probeSoundedByDifference` weighs against a
 * threshold scaled from measured noise. Nothing is kept between calls.
 */
#include "core/probe_notes.hpp"

#include <algorithm>
#include <cmath>

namespace quillora {

namespace {

/// Distinct pairs, sorted by pitch then velocity: a pair's index pitch * 256 + velocity already sorts so.
class ProbeNoteSet {
public:
    void addIfNoteOn(const uint8_t* bytes, size_t count) {
        // The length test must come first, because the bytes after it are indexed unchecked. The
        // mask drops the channel, so 0x93 passes as 0x90.
        if (count < 3 || (bytes[0] & 0xF0) != 0x90 || bytes[2] == 0) return;
        // Pitch 60 at velocity 100 sets flag 15460; the highest index, 255 * 256 + 255 = 65535,
        // still fits the table.
        seen_[static_cast<size_t>(bytes[1]) * 256 + bytes[2]] = true;
    }

    std::vector<MidiProbeNote> sorted() const {
        std::vector<MidiProbeNote> notes;
        for (size_t index = 0; index < seen_.size(); ++index) {
            if (seen_[index]) notes.push_back({static_cast<uint8_t>(index / 256), static_cast<uint8_t>(index % 256)});
        }
        return notes;
    }

private:
    std::vector<bool> seen_ = std::vector<bool>(256 * 256, false);
};

}  // namespace

std::vector<MidiProbeNote> readinessProbeNotes(const std::vector<std::vector<uint8_t>>& messages) {
    ProbeNoteSet set;
    for (const auto& message : messages) set.addIfNoteOn(message.data(), message.size());
    return set.sorted();
}

std::vector<MidiProbeNote> readinessProbeNotes(std::span<const TimedMidiEvent> events) {
    ProbeNoteSet set;
    for (const auto& event : events) set.addIfNoteOn(event.bytes.data(), event.bytes.size());
    return set.sorted();
}

double scaledReadyTimeout(double base, int64_t probeCount) noexcept {
    const double scaled = base + readyTimeoutPerProbeSeconds * static_cast<double>(std::max<int64_t>(0, probeCount));
    // NaN fails the comparison, so a wait with a nonsensical base still ends at the cap.
    return scaled < readyTimeoutMaxSeconds ? scaled : readyTimeoutMaxSeconds;
}

float sampleDiffPeak(std::span<const float> a, std::span<const float> b) noexcept {
    const size_t common = std::min(a.size(), b.size());
    float peak = 0;
    for (size_t i = 0; i < common; ++i) {
        const float difference = std::fabs(a[i] - b[i]);
        if (difference >= peak) peak = difference;  // NaN never compares, so it never wins
    }
    // With equal lengths this is an empty span, so the second loop adds nothing.
    const std::span<const float> rest = a.size() > common ? a.subspan(common) : b.subspan(common);
    for (const float sample : rest) {
        const float level = std::fabs(sample);
        if (level >= peak) peak = level;
    }
    return peak;
}

float probeSoundThreshold(float nondetFloor) noexcept {
    const float scaled = nondetFloor * probeNondeterminismMargin;
    // A floor of 0.001 gives 0.004, while 0.00001 gives 0.00004 and is raised to 0.0001.
    return scaled > probeAbsoluteFloor ? scaled : probeAbsoluteFloor;
}

bool probeSoundedByDifference(float diffPeak, float nondetFloor) noexcept {
    return diffPeak > probeSoundThreshold(nondetFloor);
}

}  // namespace quillora
