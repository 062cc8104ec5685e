// The picture path against libjpeg-turbo on the same desktop-like pictures, measured in the
// same run: scripts/run-bench turns the times into ratios.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstring>
#if defined(__SSE2__)
#include <immintrin.h>
#endif
#include <map>
#include <thread>

#include "desktop_fixture.h"
#include "host/core/state.h"
#include "host/link/hub.h"
#include "host/picture/delta.h"
#include "host/picture/encode.h"
#include "host/picture/grab.h"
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

int widthOf(const benchmark::State& s) { return int(s.range(0)); }
int heightOf(const benchmark::State& s) { return int(s.range(1)); }

void BM_TjCompress2(benchmark::State& s) {
    const RgbaPicture& pic = desktop(widthOf(s), heightOf(s));
    Bytes src = bgraOf(pic);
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

// The reference for the area-averaged shrink: the conversion as it was before it, nearest
// neighbour (each destination pixel the source pixel at i x src / dst, truncated), with the
// same row code and the same gathering of a few pixels right before converting them.
std::vector<uint32_t> nearestColumns(int32_t srcW, int32_t dstW) {
    std::vector<uint32_t> cols(static_cast<size_t>(dstW));
    for (int32_t i = 0; i < dstW; i++) cols[size_t(i)] = uint32_t(4 * (int64_t(srcW) * i / dstW));
    return cols;
}

void gatherPlain(const uint8_t* row, size_t, const uint32_t* map, int32_t n, uint8_t* out) {
    for (int32_t i = 0; i < n; i++) std::memcpy(out + 4 * i, row + map[i], 4);
}

#if defined(__SSE2__)
// Eight pixels a step from within sixteen source pixels: two loads and two permutes.
__attribute__((target("avx2"))) void gatherAvx2(const uint8_t* row, size_t rowBytes, const uint32_t* map, int32_t n,
                                                uint8_t* out) {
    const __m256i seven = _mm256_set1_epi32(7);
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint32_t first = map[i];
        if (map[i + 7] - first >= 64 || first + 64 > rowBytes) {
            gatherPlain(row, rowBytes, map + i, 8, out + 4 * i);
            continue;
        }
        const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(map + i));
        const __m256i idx = _mm256_srli_epi32(_mm256_sub_epi32(at, _mm256_set1_epi32(int32_t(first))), 2);
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + first));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + first + 32));
        const __m256i px = _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(lo, idx),
                                              _mm256_permutevar8x32_epi32(hi, idx), _mm256_cmpgt_epi32(idx, seven));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i), px);
    }
    gatherPlain(row, rowBytes, map + i, n - i, out + 4 * i);
}
#endif

YccPicture nearestYCbCr(const RgbaPicture& pic, int64_t maxw) {
    using Gather = void (*)(const uint8_t*, size_t, const uint32_t*, int32_t, uint8_t*);
#if defined(__SSE2__)
    static const Gather gather = __builtin_cpu_supports("avx2") ? gatherAvx2 : gatherPlain;
#else
    static const Gather gather = gatherPlain;
#endif
    const auto [dstW, dstH] = outputSize(pic.width, pic.height, maxw);
    YccPicture ycc;
    ycc.width = dstW;
    ycc.height = dstH;
    ycc.y.resize(size_t(dstW) * dstH);
    ycc.cb.resize(size_t(dstW / 2) * (dstH / 2));
    ycc.cr.resize(ycc.cb.size());
    const std::vector<uint32_t> map = nearestColumns(pic.width, dstW);
    const size_t stride = size_t(pic.width) * 4;
    constexpr int32_t kChunk = 256;
    alignas(32) uint8_t g0[kChunk * 4], g1[kChunk * 4];
    for (int32_t y = 0; y < dstH; y += 2) {
        const uint8_t* r0 = pic.px.data() + size_t(int64_t(pic.height) * y / dstH) * stride;
        const uint8_t* r1 = pic.px.data() + size_t(int64_t(pic.height) * (y + 1) / dstH) * stride;
        for (int32_t x = 0; x < dstW; x += kChunk) {
            const int32_t n = std::min(kChunk, dstW - x);
            gather(r0, stride, map.data() + x, n, g0);
            gather(r1, stride, map.data() + x, n, g1);
            convertRowPair(g0, g1, n, ycc.y.data() + size_t(y) * dstW + x, ycc.y.data() + size_t(y + 1) * dstW + x,
                           ycc.cb.data() + size_t(y / 2) * (dstW / 2) + x / 2,
                           ycc.cr.data() + size_t(y / 2) * (dstW / 2) + x / 2);
        }
    }
    return ycc;
}

void BM_NearestYCbCr1(benchmark::State& s) {
    const RgbaPicture& pic = desktop(widthOf(s), heightOf(s));
    int64_t maxw = s.range(2);
    for (auto _ : s) {
        YccPicture y = nearestYCbCr(pic, maxw);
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

// The whole picture path as the host runs it (jobs into the one-slot queue, the host's number
// of encode workers, row tasks and strips on the picture task pool, in-order publication on a
// hub) against single-threaded tjCompress2 of the same picture. The machine is a shared
// virtual one whose speed drifts, so the two are measured in alternating quarter seconds and
// compared over the same stretch of time.
void BM_PicturePath(benchmark::State& s) {
    using Clock = std::chrono::steady_clock;
    const RgbaPicture& pic = desktop(widthOf(s), heightOf(s));
    auto shared = std::make_shared<const RgbaPicture>(pic);
    const int64_t maxw = s.range(2);
    const Bytes src = bgraOf(pic);
    tjhandle t = tjInitCompress();
    unsigned long cap = tjBufSize(pic.width, pic.height, TJSAMP_420);
    unsigned char* buf = tjAlloc(int(cap));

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

    const auto window = std::chrono::milliseconds(250);
    uint64_t seq = 0, pathFrames = 0, tjFrames = 0;
    double pathSecs = 0, tjSecs = 0;
    for (auto _ : s) {
        for (int round = 0; round < 8; round++) {
            Clock::time_point t0 = Clock::now(), end = t0 + window;
            while (Clock::now() < end) {
                unsigned long size = cap;
                tjCompress2(t, src.data(), pic.width, 0, pic.height, TJPF_BGRX, &buf, &size, TJSAMP_420, kQuality,
                            TJFLAG_NOREALLOC);
                tjFrames++;
            }
            tjSecs += std::chrono::duration<double>(Clock::now() - t0).count();

            // The capture loop never waits; here the producer keeps the slot filled to find
            // the sustained rate. The pictures still being encoded when the window closes are
            // waited for and counted with that time: cutting them off would throw away up to
            // two pictures' work a window, which tjCompress2 above never loses.
            const uint64_t before = frames;
            t0 = Clock::now();
            end = t0 + window;
            while (Clock::now() < end) {
                if (q.offer(EncJob{seq + 1, shared, maxw, kQuality, false})) seq++;
                else std::this_thread::sleep_for(std::chrono::milliseconds(1));
                viewer->clear();
            }
            while (out.lastEncodedSeq() < seq) std::this_thread::sleep_for(std::chrono::microseconds(100));
            pathFrames += frames - before;
            pathSecs += std::chrono::duration<double>(Clock::now() - t0).count();
            viewer->clear();
        }
    }
    stop = true;
    for (auto& w : workers) w.join();
    tjFree(buf);
    tjDestroy(t);
    s.counters["path_fps"] = double(pathFrames) / pathSecs;
    s.counters["tj_fps"] = double(tjFrames) / tjSecs;
    s.counters["ratio"] = (double(pathFrames) / pathSecs) / (double(tjFrames) / tjSecs);
}

YccPicture bandPicture(uint8_t bump, int32_t changedRow) {
    YccPicture y = toYCbCr(desktop(1920, 1080), 0, 1);
    if (changedRow >= 0) y.y[size_t(changedRow) * y.width + 100] += bump;
    return y;
}

// Frames compared byte for byte (no knowledge from the capture loop).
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

void BM_DeltaOneBandCompared(benchmark::State& s) {
    auto ref = std::make_shared<YccPicture>(bandPicture(0, -1));
    ShotFrame f{2, std::make_shared<YccPicture>(bandPicture(40, 500)), kQuality};
    for (auto _ : s) benchmark::DoNotOptimize(buildDelta(ref.get(), f));
}

// Two frames as the capture loop publishes them: the second knows which bands it changed.
struct Chained {
    ShotPtr ref, cur;
    Chained() {
        const uint64_t chain = newChain();
        auto a = std::make_shared<const YccPicture>(bandPicture(0, -1));
        auto b = std::make_shared<const YccPicture>(bandPicture(40, 500));
        ref = std::make_shared<const ShotFrame>(ShotFrame{1, a, kQuality, chain, bandsSince(nullptr, *a, 1)});
        cur = std::make_shared<const ShotFrame>(ShotFrame{2, b, kQuality, chain, bandsSince(ref.get(), *b, 2)});
    }
};

void BM_DeltaOneBand(benchmark::State& s) {
    Chained c;
    for (auto _ : s) benchmark::DoNotOptimize(buildDelta(c.ref.get(), *c.cur));
}

// What the capture loop pays once per converted capture for that knowledge.
void BM_BandsSince(benchmark::State& s) {
    Chained c;
    for (auto _ : s) benchmark::DoNotOptimize(bandsSince(c.ref.get(), *c.cur->ycc, 3));
}

// A screen grab past the screen-to-bitmap copy: the copy out of the bitmap, the black test and
// the byte swap, into the memory of a released picture as the capture loop lets its go.
void BM_Grab(benchmark::State& s) {
    const RgbaPicture& pic = desktop(1920, 1080);
    const Bytes screen = bgraOf(pic);
    setMonitorsForTest({Rect{0, 0, pic.width, pic.height}});
    MethodGrabber grabber(
        [&](const Rect&, int, Bytes buffer) {
            buffer.assign(screen.begin(), screen.end());
            return RawGrab{std::move(buffer), pic.width, pic.height, {}};
        },
        [](std::string_view) {});
    for (auto _ : s) benchmark::DoNotOptimize(grabber.grab(0).pic->px[0]);
}

void BM_CopyPicture(benchmark::State& s) {
    const Bytes screen = bgraOf(desktop(1920, 1080));
    Bytes copy(screen.size());
    for (auto _ : s) {
        copy.assign(screen.begin(), screen.end());
        benchmark::DoNotOptimize(copy[0]);
    }
}

// The capture loop's part and the delta sender's for a 200 x 40 change inside band 7 of a 1080p
// capture whose grab reported it: the band converted and compared, the rest copied from the
// last frame, and the delta holding that band built.
void BM_DamageToDelta(benchmark::State& s) {
    const RgbaPicture& before = desktop(1920, 1080);
    RgbaPicture after = before;
    const PixelRect r{100, 460, 300, 500};
    for (int32_t y = r.y0; y < r.y1; y++)
        for (int32_t x = r.x0; x < r.x1; x++) after.px[(size_t(y) * 1920 + size_t(x)) * 4 + 1] ^= 0x55;
    Damage damage = Damage::nothing();
    damage.add(r);
    const uint64_t chain = newChain();
    auto first = std::make_shared<YccPicture>();
    auto since = convertAndCompare(before, 0, *first, nullptr, 1);
    const ShotPtr ref = std::make_shared<const ShotFrame>(ShotFrame{1, first, kQuality, chain, since});
    uint64_t seq = 2;
    auto out = std::make_shared<YccPicture>();
    size_t bands = 0;
    for (auto _ : s) {
        auto sinceNow = convertAndCompare(after, 0, *out, ref.get(), seq, damage);
        const ShotFrame f{seq++, out, kQuality, chain, std::move(sinceNow)};
        SharedBytes m = buildDelta(ref.get(), f);
        bands = m ? (*m)[9] : 0;
        benchmark::DoNotOptimize(m);
    }
    if (bands != 1) s.SkipWithError("the delta does not hold the one band");
}

void BM_EncodeOneBand(benchmark::State& s) {
    YccPicture y = bandPicture(40, 500);
    JpegEncoder enc;
    for (auto _ : s) benchmark::DoNotOptimize(enc.encode(rowsOf(y, 448, 64), kQuality));
}

// The whole-picture job of a 1080p capture as a damage-tracking host runs it, CPU of the whole
// process (the strips run on the picture task pool): captures alternate between two pictures
// that differ in one 64-row band, and the capture loop's record says so (changed:1); or every
// capture is new to the record (changed:0, a fresh capture, through the same strip cache); or
// the job has no cache at all (changed:2, a polling backend's job).
void BM_WholePictureJob(benchmark::State& s) {
    const int changed = int(s.range(0));
    auto a = std::make_shared<const RgbaPicture>(desktop(1920, 1080));
    auto other = std::make_shared<RgbaPicture>(*a);
    for (size_t i = size_t(448) * 1920 * 4; i < size_t(512) * 1920 * 4; i++) other->px[i] ^= 0x5a;
    RgbaPtr b = other;
    Damage band = Damage::nothing();
    band.add({0, 448, 1920, 512});
    Hub hub(2);
    HostStateRecord st;
    std::atomic<uint64_t> frames{0};
    PictureOutput out(hub, st, frames);
    auto reuse = changed == 2 ? nullptr : std::make_shared<WholePictureReuse>();
    YccPicture ycc;
    uint64_t seq = 0;
    for (auto _ : s) {
        ++seq;
        if (reuse) reuse->damage.add(seq, changed == 1 && seq > 1 ? band : Damage::everything());
        encodeJob(EncJob{seq, seq % 2 ? a : b, 0, kQuality, false, false, reuse}, ycc, out);
    }
    if (frames != seq) s.SkipWithError("a picture was not published");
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
BENCHMARK(BM_NearestYCbCr1)->Args({1920, 1080, 1600})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertEncode1)->Apply(sizesAndScaled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PicturePath)->Apply(sizesAndScaled)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WholePictureJob)->ArgName("changed")->Arg(1)->Arg(0)->Arg(2)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeltaUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcmpPlanes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeltaOneBandCompared)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DeltaOneBand)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BandsSince)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EncodeOneBand)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DamageToDelta)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Grab)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyPicture)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zc

BENCHMARK_MAIN();
