// How the reference piano's sample zones cover the keyboard: key ranges, velocity layers, file names.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace quillora::refpiano {

/// Lowest and highest key of the 88-key keyboard (A0, C8).
inline constexpr int lowestKey = 21;
inline constexpr int highestKey = 108;
/// One sampled root every this many semitones; a zone serves its root and the key either side.
inline constexpr int keysPerRange = 3;
inline constexpr int keyRangeCount = (highestKey - lowestKey) / keysPerRange + 1;
inline constexpr int velocityLayerCount = 3;
inline constexpr int zoneCount = keyRangeCount * velocityLayerCount;

/// The velocity each layer was sampled at, softest first.
inline constexpr std::array<int, velocityLayerCount> layerNominalVelocity{40, 80, 118};
/// The highest velocity each layer serves.
inline constexpr std::array<int, velocityLayerCount> layerTopVelocity{52, 94, 127};

/// Sample rate and length of the generated sample files.
inline constexpr int sampleFileRate = 48000;
inline constexpr double sampleFileSeconds = 3.0;

static_assert((highestKey - lowestKey) % keysPerRange == 0, "ranges must end on the top key");

constexpr int rootKeyOfRange(int range) noexcept {
    return lowestKey + range * keysPerRange;
}

/// The range whose root is nearest to `key`; keys off the keyboard map to the outermost ranges.
constexpr int rangeOfKey(int key) noexcept {
    if (key <= lowestKey) return 0;
    if (key >= highestKey) return keyRangeCount - 1;
    return (key - lowestKey + keysPerRange / 2) / keysPerRange;
}

constexpr int layerOfVelocity(int velocity) noexcept {
    for (int layer = 0; layer < velocityLayerCount; ++layer) {
        if (velocity <= layerTopVelocity[layer]) return layer;
    }
    return velocityLayerCount - 1;
}

constexpr int zoneIndex(int range, int layer) noexcept {
    return range * velocityLayerCount + layer;
}
constexpr int rangeOfZone(int zone) noexcept {
    return zone / velocityLayerCount;
}
constexpr int layerOfZone(int zone) noexcept {
    return zone % velocityLayerCount;
}
constexpr int zoneOfNote(int key, int velocity) noexcept {
    return zoneIndex(rangeOfKey(key), layerOfVelocity(velocity));
}

/// File name of a zone's sample inside the bundle's samples/ folder, e.g. "key060_vel1.flac".
inline std::string zoneFileName(int zone) {
    const int key = rootKeyOfRange(rangeOfZone(zone));
    std::string name = "key000_vel0.flac";
    name[3] = static_cast<char>('0' + key / 100);
    name[4] = static_cast<char>('0' + key / 10 % 10);
    name[5] = static_cast<char>('0' + key % 10);
    name[10] = static_cast<char>('0' + layerOfZone(zone));
    return name;
}

}  // namespace quillora::refpiano
