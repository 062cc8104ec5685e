// Access unit cutting: throughput on a recorded 1080p H.264 stream fed in 64 KiB reads, against
// a plain 64 KiB copy of the same bytes in the same run; and how long a unit waits, with the
// ffmpeg stand-in streaming at 60 frames per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/process.h"
#include "host/video/access_units.h"
#include "host/video/args.h"
#include "host/video/publish.h"
#include "host/video/video_state.h"

using namespace zc;

namespace {

// 1080p at the rate the host would ask for (quality 70, 60 fps, no width limit), recorded once.
const Bytes& stream1080() {
    static Bytes data = [] {
        const std::string file = joinPath(tempDir(), "zc-bench-1080p.h264");
        if (!fileExists(file)) {
            runProgram({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=1920x1080:rate=60", "-frames:v", "240", "-pix_fmt", "yuv420p", "-c:v",
                        "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-b:v", "37050k", "-maxrate",
                        "37050k", "-bufsize", "1851k", "-g", "60", "-bf", "0", "-bsf:v",
                        "h264_metadata=aud=insert,dump_extra=freq=keyframe", "-f", "h264", file},
                       Millis(300000));
        }
        Bytes b;
        readFile(file, b);
        return b;
    }();
    return data;
}

constexpr size_t kRead = 64 * 1024;

void BM_CopyReference(benchmark::State& st) {
    const Bytes& s = stream1080();
    std::vector<uint8_t> dst(s.size());
    for (auto _ : st) {
        for (size_t at = 0; at < s.size(); at += kRead) {
            size_t n = std::min(kRead, s.size() - at);
            std::memcpy(dst.data() + at, s.data() + at, n);
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(int64_t(st.iterations() * s.size()));
}
BENCHMARK(BM_CopyReference)->Unit(benchmark::kMillisecond);

void BM_ReadAUs(benchmark::State& st) {
    const Bytes& s = stream1080();
    size_t units = 0;
    for (auto _ : st) {
        size_t at = 0;
        readAUs(
            [&](void* buf, size_t n) {
                size_t k = std::min(n, s.size() - at);
                std::memcpy(buf, s.data() + at, k);
                at += k;
                return k;
            },
            false, [&](Bytes&& f, bool) { units++; benchmark::DoNotOptimize(f.data()); });
    }
    st.SetBytesProcessed(int64_t(st.iterations() * s.size()));
    st.counters["units"] = double(units) / double(st.iterations());
    st.counters["MB"] = double(s.size()) / 1e6;
}
BENCHMARK(BM_ReadAUs)->Unit(benchmark::kMillisecond);

// The stand-in streams 60 fps; for each unit: how long after the bytes that completed it (the
// next unit's first NAL unit beginning) it had been published to a viewer's queue, and how long
// after its own last byte.
void BM_PublishLatency60(benchmark::State& st) {
    const std::string standin = std::string(ZC_TOP_DIR) + "/tools/ffmpeg-standin/ffmpeg-standin.sh";
    videoState.reset();
    std::vector<std::string> argv = buildArgs(0, 60, 30875, 1280, false, "libx264", 0);
    // The test encoder in place of the GPU one.
    auto it = std::find(argv.begin(), argv.end(), "-c:v");
    argv.insert(it + 2, {"-preset", "ultrafast", "-tune", "zerolatency"});
    argv.insert(argv.begin(), standin);
    std::vector<double> afterCompleting, afterLastByte;
    for (auto _ : st) {
        auto p = Process::start(argv);
        if (!p) {
            st.SkipWithError("stand-in did not start");
            return;
        }
        struct Arrival {
            size_t end;
            MonoTime at;
        };
        std::vector<Arrival> reads;
        size_t total = 0, published = 0;
        const MonoTime stopAt = monoNow() + std::chrono::seconds(5);
        auto viewer = vSubscribe().sub;
        AuCutter cut(false, [&](Bytes&& f, bool key) {
            published += f.size() - kVFrameHeader;
            vPublishFrame(std::move(f), key, false);
            viewer->ch->poll();  // the viewer keeps up
            const MonoTime now = monoNow();
            // The read that brought the unit's last byte.
            auto last = std::lower_bound(reads.begin(), reads.end(), published,
                                         [](const Arrival& a, size_t v) { return a.end < v; });
            if (last != reads.end())
                afterLastByte.push_back(std::chrono::duration<double, std::micro>(now - last->at).count());
            afterCompleting.push_back(std::chrono::duration<double, std::micro>(now - reads.back().at).count());
        });
        std::vector<uint8_t> chunk(kRead);
        while (monoNow() < stopAt) {
            size_t n = p->readStdout(chunk.data(), chunk.size());
            if (n == 0) break;
            total += n;
            reads.push_back({total, monoNow()});
            cut.feed(chunk.data(), n);
        }
        p->kill();
        p->wait(kForever);
        vUnsubscribe(viewer);
    }
    auto pct = [](std::vector<double> v, double q) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        return v[size_t(q * double(v.size() - 1))];
    };
    st.counters["units"] = double(afterCompleting.size());
    st.counters["published_us_p50"] = pct(afterCompleting, 0.5);
    st.counters["published_us_p99"] = pct(afterCompleting, 0.99);
    st.counters["wait_ms_p50"] = pct(afterLastByte, 0.5) / 1000;
    st.counters["wait_ms_p99"] = pct(afterLastByte, 0.99) / 1000;
}
BENCHMARK(BM_PublishLatency60)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
