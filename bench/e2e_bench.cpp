// The picture path end to end on this machine: the real capture loop with a grabber that
// returns a changing 1920x1080 desktop, conversion, encoding, the hub or the delta sender, a
// viewer's writer and a loopback TCP connection to a reading viewer. Reports the time from
// the grab's return to the viewer's reading the last byte of the frame showing that grab.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/net.h"
#include "desktop_fixture.h"
#include "host/core/state.h"
#include "host/link/hub.h"
#include "host/picture/capture.h"
#include "host/picture/delta.h"

namespace zc {
namespace {

constexpr int kW = 1920, kH = 1080, kMarkBits = 16, kMarkSize = 32;

// Each picture carries its grab number in a row of black and white blocks at the top left,
// big enough to survive JPEG; everything else is the fixed desktop.
class NumberedScreen : public Grabber {
public:
    NumberedScreen() : base_(makeDesktop(kW, kH)) {}
    Grab grab(int64_t) override {
        auto p = std::make_shared<RgbaPicture>(base_);
        uint32_t n = ++count_ & 0xFFFF;
        for (int b = 0; b < kMarkBits; b++) {
            uint8_t v = (n >> b) & 1 ? 255 : 0;
            for (int y = 0; y < kMarkSize; y++)
                std::memset(&p->px[(size_t(y) * kW + b * kMarkSize) * 4], v, kMarkSize * 4);
        }
        std::lock_guard<std::mutex> g(m_);
        returned_[n] = monoNow();
        return Grab{std::move(p), {}};
    }
    MonoTime returnedAt(uint32_t n) {
        std::lock_guard<std::mutex> g(m_);
        return returned_[n];
    }

private:
    RgbaPicture base_;
    uint32_t count_ = 0;
    std::mutex m_;
    std::vector<MonoTime> returned_ = std::vector<MonoTime>(65536);
};

// Reads the grab number back from a decoded grey picture whose top rows hold the marks.
uint32_t markOf(const uint8_t* jpeg, size_t n) {
    tjhandle t = tjInitDecompress();
    int w = 0, h = 0, s = 0, c = 0;
    uint32_t out = 0;
    if (tjDecompressHeader3(t, jpeg, (unsigned long)n, &w, &h, &s, &c) == 0) {
        std::vector<uint8_t> g(size_t(w) * h);
        tjDecompress2(t, jpeg, (unsigned long)n, g.data(), w, 0, h, TJPF_GRAY, 0);
        for (int b = 0; b < kMarkBits; b++)
            if (g[size_t(kMarkSize / 2) * w + b * kMarkSize + kMarkSize / 2] > 128) out |= 1u << b;
    }
    tjDestroy(t);
    return out;
}

struct Arrival {
    MonoTime at;
    Bytes msg;
};

void BM_EndToEnd(benchmark::State& s) {
    const bool delta = s.range(0) == 1;
    std::vector<double> lat;
    for (auto _ : s) {
        {
            std::lock_guard<std::mutex> g(HostState.lock);
            HostState.settings = Settings{0, 70, 1920, 60, false};
        }
        HostState.clients = 1;
        (delta ? deltaViewers : pictureViewers) = 1;

        TcpListener lis = TcpListener::listen("127.0.0.1", 0);
        TcpConn viewerSide = TcpConn::connect("127.0.0.1", lis.port(), Millis(2000));
        TcpConn hostSide = lis.accept();
        hostSide.setNoDelay(true);
        std::mutex writeLock;
        Writer writer = [&](const Bytes& m) {
            std::lock_guard<std::mutex> g(writeLock);
            return hostSide.writeAll(m.data(), m.size(), Millis(5000));
        };

        Hub hub(2);
        HostStateRecord results;
        std::atomic<uint64_t> frames{0};
        PictureOutput out(hub, results, frames);
        EncodeQueue queue(1);
        LatestFrame latest;
        AckQueue acks(16);
        DoneSignal done;
        std::atomic<bool> stop{false};
        NumberedScreen screen;

        std::vector<Arrival> got;
        std::thread reader([&] {
            uint8_t head[5];
            while (viewerSide.readExactly(head, 5, Millis(3000))) {
                Arrival a;
                a.msg.resize(getU32(head + 1));
                if (!viewerSide.readExactly(a.msg.data(), a.msg.size(), Millis(3000))) break;
                a.at = monoNow();
                if (head[0] == 'D') acks.offer(1);  // the viewer acknowledges each delta
                got.push_back(std::move(a));
            }
        });
        std::thread sender;
        if (delta) {
            sender = std::thread([&] { deltaSender(writer, acks, done, latest); });
        } else {
            sender = std::thread([&] {
                Wake wake;
                auto q = hub.sub(&wake);
                while (!stop) {
                    if (auto m = q->poll()) {
                        if (!writer(**m)) break;
                    } else {
                        wake.waitFor(std::chrono::milliseconds(50));
                    }
                }
                hub.unsub(q);
            });
        }
        std::thread loop([&] { captureLoop(screen, CaptureOutputs{queue, out, latest}, &stop); });
        std::this_thread::sleep_for(std::chrono::seconds(6));
        stop = true;
        done.close();
        loop.join();
        sender.join();
        hostSide.shutdownBoth();
        reader.join();
        (delta ? deltaViewers : pictureViewers) = 0;
        HostState.clients = 0;

        // Skip the first second (start-up of the workers and the connection).
        for (size_t i = 0; i < got.size(); i++) {
            const Bytes& m = got[i].msg;
            uint32_t n = 0;
            if (delta) {
                if (m.size() < 13 || getU16(&m[5]) != 0) continue;  // first band must be the top one
                n = markOf(&m[13], getU32(&m[9]));
            } else {
                n = markOf(m.data(), m.size());
            }
            if (n < 60) continue;
            lat.push_back(std::chrono::duration<double, std::milli>(got[i].at - screen.returnedAt(n)).count());
        }
    }
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double p) { return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, size_t(p * lat.size()))]; };
    s.counters["p50_ms"] = pct(0.50);
    s.counters["p99_ms"] = pct(0.99);
    s.counters["frames"] = double(lat.size());
}

BENCHMARK(BM_EndToEnd)->ArgName("delta")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zc

BENCHMARK_MAIN();
