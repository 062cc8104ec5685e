// The picture path end to end (see e2e_path.cpp), shared by the benchmarks of each screen.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "host/picture/grab.h"

namespace zc {

// Each picture carries its grab number in a row of black and white blocks at the top left,
// big enough to survive JPEG: bit b is the block at x = b x kMarkSize, white for 1.
inline constexpr int kW = 1920, kH = 1080, kMarkBits = 16, kMarkSize = 32;

// A 1920x1080 screen whose every grab differs from the last and carries its number (mod 65536).
class MarkedScreen : public Grabber {
public:
    // Where the latency of the picture numbered n starts.
    virtual MonoTime measuredFrom(uint32_t n) = 0;
};

// One iteration: six seconds of the capture loop on a fresh screen with one viewer (band deltas
// when range 0 is 1, pictures otherwise; range 1 the width limit). Reports the latencies from
// measuredFrom to the viewer's having the last byte (p50_ms, p99_ms, frames) and each stage's
// share (stage_<name>_p50, _p99).
void runEndToEnd(benchmark::State& s, const std::function<std::unique_ptr<MarkedScreen>()>& makeScreen);

}  // namespace zc
