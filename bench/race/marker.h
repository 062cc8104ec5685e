// The timestamp block of the race: the activity driver paints it at the top-left of the screen
// whenever it changes something, and every client reads it back out of the picture it decoded.
// One row of 40 cells of 16 x 16 pixels (one JPEG block of 4:2:0 each, so a lossy encoder at any
// usual quality keeps them black or white): 24 bits of time in 100 µs ticks of the monotonic
// clock, then 16 check bits, so a smeared cell or a block sent half old and half new (servers
// that poll in tiles do that) is refused but for one case in 65536.
#pragma once
#include <cstdint>
#include <ctime>

namespace zc::race {

inline constexpr int kCell = 16;
inline constexpr int kMarkerBits = 40;
inline constexpr int kMarkerW = kCell * kMarkerBits;
inline constexpr int kMarkerH = kCell;
inline constexpr uint32_t kTickMask = 0xFFFFFF;  // 24 bits of 100 µs: wraps after 27 minutes

inline uint64_t monoNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

inline uint32_t ticksOf(uint64_t nanos) { return uint32_t(nanos / 100000u) & kTickMask; }

inline uint16_t markerCheck(uint32_t ticks) {
    return uint16_t((((ticks & kTickMask) + 0x5A17u) * 0x9E3779B1u) >> 16);
}

// Cells from the left carry the word from its most significant bit; 1 is white.
inline uint64_t markerWord(uint32_t ticks) {
    ticks &= kTickMask;
    return uint64_t(ticks) << 16 | markerCheck(ticks);
}

inline bool markerTicks(uint64_t word, uint32_t& ticks) {
    ticks = uint32_t(word >> 16) & kTickMask;
    return uint16_t(word & 0xFFFF) == markerCheck(ticks);
}

// Time from `ticks` to `nowNanos`, in nanoseconds, across the 24-bit wrap.
inline uint64_t ticksAge(uint32_t ticks, uint64_t nowNanos) {
    return uint64_t((ticksOf(nowNanos) - ticks) & kTickMask) * 100000u;
}

// Reads the block out of an RGB picture that shows a screen `screenW` pixels wide scaled to
// `w` pixels (the same factor both ways). False when the picture holds no valid block.
inline bool readMarker(const uint8_t* rgb, int w, int h, int screenW, uint32_t& ticks) {
    if (w <= 0 || h <= 0 || screenW <= 0) return false;
    uint64_t word = 0;
    for (int i = 0; i < kMarkerBits; i++) {
        const int x = int(int64_t(i * kCell + kCell / 2) * w / screenW);
        const int y = int(int64_t(kCell / 2) * w / screenW);
        if (x >= w || y >= h) return false;
        const uint8_t* p = rgb + (size_t(y) * w + x) * 3;
        const int luma = (p[0] * 2 + p[1] * 5 + p[2]) / 8;
        if (luma >= 128) word |= uint64_t(1) << (kMarkerBits - 1 - i);
    }
    return markerTicks(word, ticks);
}

}  // namespace zc::race
