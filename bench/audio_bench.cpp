// System sound conversion on one core: 10 ms packets of stereo float, as the playback device
// delivers them, turned into 48 kHz 16-bit 'A' messages. Reported as seconds of sound converted
// per second of CPU time (multiples of real time), beside a plain copy of the same packets.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "host/audio/convert.h"

using namespace zc;

namespace {

std::vector<float> packet(uint32_t rate) {
    const uint32_t n = rate / 100;
    std::vector<float> v(size_t(n) * 2);
    for (uint32_t i = 0; i < n; ++i) {
        v[2 * i] = float(0.6 * std::sin(2 * M_PI * 440.0 * i / rate));
        v[2 * i + 1] = float(0.6 * std::sin(2 * M_PI * 660.0 * i / rate));
    }
    return v;
}

void BM_AudioConvert(benchmark::State& st) {
    const uint32_t rate = uint32_t(st.range(0));
    const auto in = packet(rate);
    const uint32_t n = uint32_t(in.size() / 2);
    PacketConverter conv({rate, 2, 32});
    int64_t frames = 0;
    for (auto _ : st) {
        SharedBytes msg = conv.convert(reinterpret_cast<const uint8_t*>(in.data()), n, 0);
        benchmark::DoNotOptimize(msg->data());
        frames += n;
    }
    st.counters["x_realtime"] = benchmark::Counter(double(frames) / rate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AudioConvert)->Arg(48000)->Arg(44100);

// The reference: copying each packet into a fresh message of the output's size.
void BM_AudioCopyReference(benchmark::State& st) {
    const uint32_t rate = uint32_t(st.range(0));
    const auto in = packet(rate);
    const size_t outBytes = 5 + 4 * 480;
    int64_t frames = 0;
    for (auto _ : st) {
        auto msg = std::make_shared<Bytes>(outBytes);
        std::memcpy(msg->data() + 5, in.data(), std::min(outBytes - 5, in.size() * sizeof(float)));
        benchmark::DoNotOptimize(msg->data());
        frames += int64_t(in.size() / 2);
    }
    st.counters["x_realtime"] = benchmark::Counter(double(frames) / rate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AudioCopyReference)->Arg(48000)->Arg(44100);

}  // namespace

BENCHMARK_MAIN();
