/*
 * Checks the arithmetic that times a MIDI event: a delay in frames turned into nanoseconds, and a
 * frame offset turned into the sample time passed to a scheduling entry. The entry is a callable,
 * so the tests put in lambdas that record or count the calls.
 */
#include "core/midi_scheduling.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/host_command.hpp"

namespace quillora {
namespace {

TEST(DelayNanoseconds, ConvertsFramesAtTheRateRoundingHalvesAway) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        uint32_t frames;
        double rate;
        uint64_t expected;
    };
    // The result is frames / rate * 1e9, so 441 frames at 44100 Hz give 10 ms. A rate that is
    // zero, negative or not finite gives no delay. A finite result too large for 64 bits is held
    // at UINT64_MAX, but an infinite one gives 0.
    const std::vector<Case> cases = {
        {48000, 48000, 1'000'000'000},
        {441, 44100, 10'000'000},
        {1, 44100, 22676},     // 22675.74
        {1, 3, 333'333'333},   // 333333333.33
        {1, 1.6e9, 1},         // 0.625
        {1, 1024, 976'563},    // 976562.5 exactly: halves go away from zero
        {3, 1024, 2'929'688},  // 2929687.5
        {1, 4e9, 0},           // 0.25
        {512, 48000, 10'666'667},
        {0, 48000, 0},
        {48000, 0, 0},
        {48000, -48000, 0},
        {48000, nan, 0},
        {48000, inf, 0},
        {48000, -inf, 0},
        {UINT32_MAX, 1, 4'294'967'295'000'000'000ull},
        {UINT32_MAX, 1e-10, UINT64_MAX},                             // 4.3e28 saturates
        {UINT32_MAX, std::numeric_limits<double>::denorm_min(), 0},  // infinite quotient
    };
    for (const Case& c : cases) {
        EXPECT_EQ(delayNanoseconds(c.frames, c.rate), c.expected) << c.frames << " frames at " << c.rate << " Hz";
    }
}

struct RecordedEvent {
    int64_t sampleTime;
    uint8_t cable;
    std::vector<uint8_t> bytes;
    bool operator==(const RecordedEvent&) const = default;
};

TEST(ScheduleMidiEvent, StampsTheOffsetIntoTheNextCycleOnCableZero) {
    std::vector<RecordedEvent> received;
    const MidiEventEntry entry = [&](int64_t time, uint8_t cable, int32_t length, const uint8_t* bytes) {
        // Copied here because the entry gets only a pointer and a length, and the comparison comes
        // after all the calls.
        received.push_back({time, cable, std::vector<uint8_t>(bytes, bytes + length)});
    };
    const std::vector<uint8_t> noteOn{0x90, 0x3C, 0x64};
    const std::vector<uint8_t> clock{0xF8};
    scheduleMIDIEvent(noteOn, 256, entry);
    scheduleMIDIEvent(clock, 0, entry);
    scheduleMIDIEvent(std::span<const uint8_t>(noteOn).first(2), UINT32_MAX, entry);

    // The time is -4294967296 plus the offset: 0 gives that base itself and UINT32_MAX gives -1,
    // so the sum stays negative for every 32-bit offset.
    EXPECT_EQ(received, (std::vector<RecordedEvent>{
                            {static_cast<int64_t>(0xFFFFFFFF00000100ull), 0, noteOn},
                            {-4294967296, 0, clock},
                            {-1, 0, {0x90, 0x3C}},
                        }));
}

TEST(ScheduleMidiEvent, RefusesByteCountsOutsideOneToThreeWithoutCallingTheEntry) {
    int calls = 0;
    auto entry = [&](int64_t, uint8_t, int32_t, const uint8_t*) { ++calls; };
    for (const std::vector<uint8_t>& bytes : {std::vector<uint8_t>{}, std::vector<uint8_t>{0x90, 60, 100, 0}}) {
        try {
            scheduleMIDIEvent(bytes, 0, entry);
            ADD_FAILURE() << bytes.size() << " bytes were scheduled";
        } catch (const HostCommandError& error) {
            EXPECT_EQ(error, HostCommandError::invalid("bytes"));
        }
        // The same refusal with the lambda wrapped explicitly; the copy still counts in the same
        // variable.
        EXPECT_THROW(scheduleMIDIEvent(bytes, 0, MidiEventEntry(entry)), HostCommandError);
    }
    // Covers all four calls above: the length is checked before the entry is used.
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace quillora
