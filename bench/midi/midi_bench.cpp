// Times parseStandardMidiFile on a generated ~1 MB file and measures its peak heap use.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/standard_midi_file.hpp"

namespace {

// Heap accounting: every allocation carries its size in a 16-byte prefix.
size_t liveBytes = 0;
size_t peakBytes = 0;

void* countedAllocate(size_t size) {
    auto* block = static_cast<unsigned char*>(std::malloc(size + 16));
    if (!block) throw std::bad_alloc();
    *reinterpret_cast<size_t*>(block) = size;
    liveBytes += size;
    peakBytes = std::max(peakBytes, liveBytes);
    return block + 16;
}

void countedFree(void* pointer) {
    if (!pointer) return;
    auto* block = static_cast<unsigned char*>(pointer) - 16;
    liveBytes -= *reinterpret_cast<size_t*>(block);
    std::free(block);
}

using Bytes = std::vector<uint8_t>;

double threadCpuMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

void putVariableLength(Bytes& out, uint32_t value) {
    uint8_t groups[4];
    int n = 0;
    do {
        groups[n++] = value & 0x7F;
        value >>= 7;
    } while (value);
    while (n > 1) out.push_back(0x80 | groups[--n]);
    out.push_back(groups[0]);
}

void putChunk(Bytes& out, const char* id, const Bytes& body) {
    out.insert(out.end(), id, id + 4);
    const auto n = static_cast<uint32_t>(body.size());
    out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    out.insert(out.end(), body.begin(), body.end());
}

/// A format 1 file of about `targetBytes`: a tempo track changing tempo every bar, then eight
/// tracks of overlapping notes written with running status (velocity-0 note-ons as note-offs),
/// with a controller or pitch bend now and then.
Bytes generateFile(size_t targetBytes) {
    constexpr int trackCount = 8;
    std::mt19937 random(42);
    Bytes file{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, trackCount + 1, 0x01, 0xE0};

    Bytes tempoTrack;
    for (int bar = 0; bar < 20000; ++bar) {
        putVariableLength(tempoTrack, bar == 0 ? 0 : 1920);
        const uint32_t tempo = 400000 + random() % 400000;
        tempoTrack.insert(tempoTrack.end(),
                          {0xFF, 0x51, 0x03, uint8_t(tempo >> 16), uint8_t(tempo >> 8), uint8_t(tempo)});
    }
    tempoTrack.insert(tempoTrack.end(), {0x00, 0xFF, 0x2F, 0x00});
    putChunk(file, "MTrk", tempoTrack);

    const size_t perTrack = (targetBytes - file.size()) / trackCount;
    for (int t = 0; t < trackCount; ++t) {
        Bytes body;
        const uint8_t channel = static_cast<uint8_t>(t);
        body.insert(body.end(), {0x00, uint8_t(0x90 | channel), 60, 100});
        while (body.size() + 16 < perTrack) {
            const uint8_t key = 36 + random() % 60;
            putVariableLength(body, random() % 240);
            body.insert(body.end(), {key, uint8_t(1 + random() % 126)});
            putVariableLength(body, random() % 480);
            body.insert(body.end(), {key, 0});
            if (random() % 16 == 0) {
                // A controller, then back to notes: the status byte is written again.
                body.insert(body.end(), {0x00, uint8_t(0xB0 | channel), 64, uint8_t(random() % 128)});
                body.insert(body.end(), {0x00, uint8_t(0x90 | channel), key, 0});
            }
        }
        body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});
        putChunk(file, "MTrk", body);
    }
    return file;
}

}  // namespace

// Every replaceable form, so that no allocation bypasses the count (sanitizers intercept the
// nothrow forms separately).
void* operator new(size_t size) {
    return countedAllocate(size);
}
void* operator new[](size_t size) {
    return countedAllocate(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return countedAllocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* pointer) noexcept {
    countedFree(pointer);
}
void operator delete[](void* pointer) noexcept {
    countedFree(pointer);
}
void operator delete(void* pointer, size_t) noexcept {
    countedFree(pointer);
}
void operator delete[](void* pointer, size_t) noexcept {
    countedFree(pointer);
}
void operator delete(void* pointer, const std::nothrow_t&) noexcept {
    countedFree(pointer);
}
void operator delete[](void* pointer, const std::nothrow_t&) noexcept {
    countedFree(pointer);
}

int main() {
    // Keep freed memory in the process, so that after the first parse the figures show the
    // parser's own work rather than the kernel handing out fresh pages.
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);

    const Bytes file = generateFile(1 << 20);
    constexpr int runs = 41;
    std::vector<double> milliseconds;
    std::vector<double> cpuMilliseconds;
    size_t events = 0;
    size_t peakAbove = 0;
    for (int i = 0; i < runs; ++i) {
        const size_t before = liveBytes;
        peakBytes = liveBytes;
        const double cpuStart = threadCpuMilliseconds();
        const auto start = std::chrono::steady_clock::now();
        const auto parsed = quillora::parseStandardMidiFile(file);
        const auto end = std::chrono::steady_clock::now();
        cpuMilliseconds.push_back(threadCpuMilliseconds() - cpuStart);
        milliseconds.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        events = parsed.size();
        peakAbove = peakBytes - before;
    }
    std::printf("midi file: %zu bytes, 9 tracks, %zu events\n", file.size(), events);
    std::printf("first parse (fresh memory, as in a render): %.2f ms wall, %.2f ms thread CPU\n", milliseconds[0],
                cpuMilliseconds[0]);
    // Thread CPU time: what the parse costs even when other processes share the cores.
    milliseconds.erase(milliseconds.begin());
    cpuMilliseconds.erase(cpuMilliseconds.begin());
    std::sort(milliseconds.begin(), milliseconds.end());
    std::sort(cpuMilliseconds.begin(), cpuMilliseconds.end());
    const size_t warm = milliseconds.size();
    std::printf(
        "later parses: median %.2f ms (min %.2f) wall, median %.2f ms (min %.2f) thread CPU over %zu runs"
        " (target < 20 ms)\n",
        milliseconds[warm / 2], milliseconds.front(), cpuMilliseconds[warm / 2], cpuMilliseconds.front(), warm);
    std::printf("peak heap during a parse: %.1f MB = %.1f x file size (result alone %.1f x)\n", peakAbove / 1e6,
                double(peakAbove) / file.size(), double(events * sizeof(quillora::TimedMidiEvent)) / file.size());
    return 0;
}
