// The picture path against libjpeg-turbo on the same desktop-like pictures, measured in the
// same run: scripts/run-bench turns the times into ratios.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "desktop_fixture.h"
#include "host/core/state.h"
#include "host/link/hub.h"
#include "host/picture/delta.h"
#include "host/picture/encode.h"
#include "host/picture/jpeg.h"
#include "host/picture/ycc.h"

namespace zc {
namespace {

constexpr int kQuality = 70;

const RgbaPicture& desktop(int w, int h) {
    static std::map<std::pair<int, int>, RgbaPicture> cache;
    auto key = std::make_pair(w, h);
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, makeDesktop(w, h)).first;
    return it->second;
}

// The grabber's own byte order, as tjCompress2 would be handed it.
Bytes bgra(const RgbaPicture& p) {
    Bytes out = p.px;
    for (size_t i = 0; i < out.size(); i += 4) std::swap(out[i], out[i + 2]);
    return out;
}

int widthOf(const benchmark::State& s) { return int(s.range(0)); }
int heightOf(const benchmark::State& s) { return int(s.range(1)); }

void BM_TjCompress2(benchmark::State& s) {
    const RgbaPicture& pic = desktop(widthOf(s), heightOf(s));
    Bytes src = bgra(pic);
    tjhandle t = tjInitCompress();
    unsigned long cap = tjBufSize(pic.width, pic.height, TJSAMP_420);
    unsigned char* buf = tjAlloc(int(cap));
    unsigned long size = 0;
    for (auto _ : s) {
        size = cap;
        tjCompress2(t, src.data(), pic.width, 0, pic.height, TJPF_BGRX, &buf, &size, TJSAMP_420, kQuality,
                    TJFLAG_NOREALLOC);
        benchmark::DoNotOptimize(buf[0]);
    }
    s.counters["bytes"] = double(size);
    tjFree(buf);
    tjDestroy(t);
}

void BM_EncodeFromPlanes(benchmark::State& s) {
    YccPicture ycc = toYCbCr(desktop(widthOf(s), heightOf(s)), 0, 1);
    JpegEncoder enc;
    size_t n = 0;
    for (auto _ : s) benchmark::DoNotOptimize(n = enc.encode(viewOf(ycc), kQuality));
    s.counters["bytes"] = double(n);
}

void BM_ToYCbCr1(benchmark::State& s) {
    const RgbaPicture& pic = desktop(widthOf(s), heightOf(s));
    int64_t maxw = s.range(2);
    for (auto _ : s) {
        YccPicture y = toYCbCr(pic, maxw, 1);
        benchmark::DoNotOptimize(y.y.data());
    }
}

void BM_ConvertEncode1(benchmark::State& s) {
    const RgbaPicture& pic = desktop(widthOf(s), heightOf(s));
    int64_t maxw = s.range(2);
    JpegEncoder enc;
    for (auto _ : s) {
        YccPicture y = toYCbCr(pic, maxw, 1);
        benchmark::DoNotOptimize(enc.encode(viewOf(y), kQuality));
    }
}

// The whole picture path as the host runs it: jobs into the one-slot queue, the host's number
// of encode workers, row tasks, in-order publication on a hub. Counts published frames.
void BM_PicturePath(benchmark::State& s) {
    auto pic = std::make_shared<const RgbaPicture>(desktop(widthOf(s), heightOf(s)));
    int64_t maxw = s.range(2);
    Hub hub(2);
    auto viewer = hub.sub();
    HostStateRecord st;
    std::atomic<uint64_t> frames{0};
    PictureOutput out(hub, st, frames);
    EncodeQueue q(1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < encodeWorkerCount(std::thread::hardware_concurrency()); i++)
        workers.emplace_back([&] { encodeWorker(q, out, &stop); });
    uint64_t seq = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : s) {
        // The capture loop never waits; here the producer keeps the slot filled to find the
        // sustained rate.
        ++seq;
        while (!q.offer(EncJob{seq, pic, maxw, kQuality, false})) std::this_thread::sleep_for(std::chrono::microseconds(200));
        viewer->clear();
    }
    uint64_t published = frames;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    for (auto& w : workers) w.join();
    // Frames per second of wall time (the workers' time is not the benchmark thread's).
    s.counters["published_fps"] = double(published) / secs;
    s.counters["jobs_fps"] = double(seq) / secs;
}

YccPicture bandPicture(uint8_t bump, int32_t changedRow) {
    YccPicture y = toYCbCr(desktop(1920, 1080), 0, 1);
    if (changedRow >= 0) y.y[size_t(changedRow) * y.width + 100] += bump;
    return y;
}

void BM_DeltaUnchanged(benchmark::State& s) {
    auto ref = std::make_shared<YccPicture>(bandPicture(0, -1));
    ShotFrame f{2, std::make_shared<YccPicture>(*ref), kQuality};
    for (auto _ : s) benchmark::DoNotOptimize(buildDelta(ref.get(), f));
}

void BM_MemcmpPlanes(benchmark::State& s) {
    YccPicture a = bandPicture(0, -1), b = a;
    for (auto _ : s) {
        int r = std::memcmp(a.y.data(), b.y.data(), a.y.size()) | std::memcmp(a.cb.data(), b.cb.data(), a.cb.size()) |
                std::memcmp(a.cr.data(), b.cr.data(), a.cr.size());
        benchmark::DoNotOptimize(r);
    }
}

void BM_DeltaOneBand(benchmark::State& s) {
    auto ref = std::make_shared<YccPicture>(bandPicture(0, -1));
    ShotFrame f{2, std::make_shared<YccPicture>(bandPicture(40, 500)), kQuality};
    for (auto _ : s) benchmark::DoNotOptimize(buildDelta(ref.get(), f));
}

void BM_EncodeOneBand(benchmark::State& s) {
    YccPicture y = bandPicture(40, 500);
    JpegEncoder enc;
    for (auto _ : s) benchmark::DoNotOptimize(enc.encode(rowsOf(y, 448, 64), kQuality));
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Args({1920, 1080, 0})->Args({1600, 900, 0});
}
void sizesAndScaled(benchmark::internal::Benchmark* b) {
    b->Args({1920, 1080, 0})->Args({1600, 900, 0})->Args({1920, 1080, 1600});
}

BENCHMARK(BM_TjCompress2)->Apply(sizes)->Unit(benchmark::kMillisecond);
// Two compressions at once: what these two cores give when nothing else is shared.
BENCHMARK(BM_TjCompress2)->Args({1920, 1080, 0})->Threads(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeFromPlanes)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToYCbCr1)->Apply(sizesAndScaled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertEncode1)->Apply(sizesAndScaled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PicturePath)->Apply(sizesAndScaled)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DeltaUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcmpPlanes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeltaOneBand)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EncodeOneBand)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zc

BENCHMARK_MAIN();
