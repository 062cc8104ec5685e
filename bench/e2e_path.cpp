// The picture path end to end on this machine, for any screen whose grabs carry their number:
// the real capture loop, conversion, encoding, the hub or the delta sender, a viewer's writer
// and a loopback TCP connection to a reading viewer.
#include "e2e_path.h"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/net.h"
#include "host/core/state.h"
#include "host/link/hub.h"
#include "host/picture/capture.h"
#include "host/picture/delta.h"
#include "host/picture/jpeg.h"
#include "host/picture/trace.h"

namespace zc {
namespace {

// Reads the grab number back from a decoded grey picture whose top rows hold the marks.
uint32_t markOf(const uint8_t* jpeg, size_t n) {
    tjhandle t = tjInitDecompress();
    int w = 0, h = 0, s = 0, c = 0;
    uint32_t out = 0;
    if (tjDecompressHeader3(t, jpeg, (unsigned long)n, &w, &h, &s, &c) == 0) {
        std::vector<uint8_t> g(size_t(w) * h);
        tjDecompress2(t, jpeg, (unsigned long)n, g.data(), w, 0, h, TJPF_GRAY, 0);
        // A picture limited to a smaller width has its blocks scaled by the same factor.
        const double scale = double(w) / kW;
        const size_t y = size_t(kMarkSize / 2 * scale);
        for (int b = 0; b < kMarkBits; b++)
            if (g[y * w + size_t((b * kMarkSize + kMarkSize / 2) * scale)] > 128) out |= 1u << b;
    }
    tjDestroy(t);
    return out;
}

struct Arrival {
    MonoTime at;
    Bytes msg;
};

// The path's own marks of each picture, by capture sequence number. Every grab of the
// numbered screen differs from the last, so every grab is used and its seq is its number.
constexpr size_t kRecords = 65536, kMaxStrips = 16;
struct StageRecord {
    MonoTime taken{}, conv0{}, conv1{}, joined{}, published{}, delta0{}, delta1{};
    std::array<MonoTime, kMaxStrips> strip0{}, stripConv{}, strip1{};
    uint32_t strips = 0;
};
class StageSink : public PictureTraceSink {
public:
    void mark(uint64_t seq, PictureStage st, uint32_t i) override {
        const MonoTime now = monoNow();
        std::lock_guard<std::mutex> g(m_);
        StageRecord& r = recs_[seq % kRecords];
        switch (st) {
            case PictureStage::JobTaken: r.taken = now; break;
            case PictureStage::ConvStart: r.conv0 = now; break;
            case PictureStage::ConvEnd: r.conv1 = now; break;
            case PictureStage::StripStart:
                if (i < kMaxStrips) r.strip0[i] = now, r.strips = std::max(r.strips, i + 1);
                break;
            case PictureStage::StripConverted:
                if (i < kMaxStrips) r.stripConv[i] = now;
                break;
            case PictureStage::StripEnd:
                if (i < kMaxStrips) r.strip1[i] = now;
                break;
            case PictureStage::Joined: r.joined = now; break;
            case PictureStage::Published: r.published = now; break;
            case PictureStage::DeltaStart: r.delta0 = now; break;
            case PictureStage::DeltaEnd: r.delta1 = now; break;
        }
    }
    StageRecord get(uint32_t seq) {
        std::lock_guard<std::mutex> g(m_);
        return recs_[seq % kRecords];
    }

private:
    std::mutex m_;
    std::vector<StageRecord> recs_ = std::vector<StageRecord>(kRecords);
};

// Stage name -> milliseconds of every measured picture (strips: every strip).
using Stages = std::map<std::string, std::vector<double>>;
double msBetween(MonoTime a, MonoTime b) { return std::chrono::duration<double, std::milli>(b - a).count(); }
bool isSet(MonoTime t) { return t != MonoTime{}; }

void addStages(Stages& st, bool delta, MonoTime grabbed, const StageRecord& r, MonoTime write0, MonoTime write1,
               MonoTime arrived) {
    auto add = [&](const char* name, MonoTime a, MonoTime b) {
        if (isSet(a) && isSet(b)) st[name].push_back(msBetween(a, b));
    };
    if (!delta) add("worker_takes", grabbed, r.taken);  // for deltas, only the preview jobs
    add("convert_start", grabbed, r.conv0);
    add("convert", r.conv0, r.conv1);
    MonoTime ready;  // when the message was complete
    if (delta) {
        add("to_sender", r.conv1, r.delta0);
        add("build_delta", r.delta0, r.delta1);
        ready = r.delta1;
    } else {
        MonoTime first{}, last{};
        for (uint32_t i = 0; i < r.strips; i++) {
            if (!isSet(r.strip0[i]) || !isSet(r.strip1[i])) continue;
            add("strip", r.strip0[i], r.strip1[i]);
            add("strip_convert", r.strip0[i], r.stripConv[i]);
            add("strip_encode", r.stripConv[i], r.strip1[i]);
            if (!isSet(first) || r.strip0[i] < first) first = r.strip0[i];
            if (!isSet(last) || r.strip1[i] > last) last = r.strip1[i];
        }
        add("worker_wait", isSet(r.conv1) ? r.conv1 : r.taken, first);  // to the first strip begun
        add("strips_all", first, last);
        add("join", last, r.joined);
        add("publish", r.joined, r.published);
        ready = r.published;
    }
    add("viewer_queue", ready, write0);
    add("socket_write", write0, write1);
    add("read", write1, arrived);
}

}  // namespace

void runEndToEnd(benchmark::State& s, const std::function<std::unique_ptr<MarkedScreen>()>& makeScreen) {
    const bool delta = s.range(0) == 1;
    const int64_t maxw = s.range(1);
    std::vector<double> lat;
    Stages stages;
    for (auto _ : s) {
        {
            std::lock_guard<std::mutex> g(HostState.lock);
            HostState.settings = Settings{0, 70, maxw, 60, false};
        }
        HostState.clients = 1;
        (delta ? deltaViewers : pictureViewers) = 1;

        TcpListener lis = TcpListener::listen("127.0.0.1", 0);
        TcpConn viewerSide = TcpConn::connect("127.0.0.1", lis.port(), Millis(2000));
        TcpConn hostSide = lis.accept();
        hostSide.setNoDelay(true);
        std::mutex writeLock;
        std::vector<std::pair<MonoTime, MonoTime>> writes;  // in the order the viewer reads them
        Writer writer = [&](const Bytes& m) {
            std::lock_guard<std::mutex> g(writeLock);
            const MonoTime t0 = monoNow();
            const bool ok = hostSide.writeAll(m.data(), m.size(), Millis(5000));
            writes.emplace_back(t0, monoNow());
            return ok;
        };
        StageSink sink;
        pictureTraceSink = &sink;

        Hub hub(2);
        HostStateRecord results;
        std::atomic<uint64_t> frames{0};
        PictureOutput out(hub, results, frames);
        EncodeQueue queue(1);
        LatestFrame latest;
        AckQueue acks(16);
        DoneSignal done;
        std::atomic<bool> stop{false};
        std::unique_ptr<MarkedScreen> screen = makeScreen();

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
        std::thread loop([&] { captureLoop(*screen, CaptureOutputs{queue, out, latest}, &stop); });
        std::this_thread::sleep_for(std::chrono::seconds(6));
        stop = true;
        done.close();
        loop.join();
        sender.join();
        hostSide.shutdownBoth();
        reader.join();
        pictureTraceSink = nullptr;  // every thread that marks has been joined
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
            const MonoTime grabbed = screen->measuredFrom(n);
            lat.push_back(msBetween(grabbed, got[i].at));
            if (i < writes.size())
                addStages(stages, delta, grabbed, sink.get(n), writes[i].first, writes[i].second, got[i].at);
        }
    }
    auto pct = [](std::vector<double>& v, double p) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[std::min(v.size() - 1, size_t(p * v.size()))];
    };
    s.counters["p50_ms"] = pct(lat, 0.50);
    s.counters["p99_ms"] = pct(lat, 0.99);
    s.counters["frames"] = double(lat.size());
    // ratios.py prints these as the breakdown beside the total.
    for (auto& [name, v] : stages) {
        s.counters["stage_" + name + "_p50"] = pct(v, 0.50);
        s.counters["stage_" + name + "_p99"] = pct(v, 0.99);
    }
}


}  // namespace zc
