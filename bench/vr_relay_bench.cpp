// The driver link's relay: 'F' messages of 100 KB pushed by a driver over loopback as fast as
// it can, forwarded as 'X' to the viewer that owns VR through that viewer's writer; against a
// plain relay that reads the same bytes from one socket and writes them to another. Both count
// the CPU time of the whole process (pusher, relay and the viewer's reader alike) per byte
// that reaches the viewer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/bytes.h"
#include "base/net.h"
#include "host/link/viewer.h"
#include "host/vr/driver_link.h"
#include "host/vr/vr_state.h"

using namespace zc;

namespace {

constexpr size_t kAccessUnit = 100 * 1000;
constexpr int kPerIteration = 100;  // about 10 MB

Bytes frameMsg() {
    Bytes p(29 + kAccessUnit, 0x5A);
    p[0] = 1;
    return *frameMessage('F', p.data(), p.size());
}

// The viewer's end: reads and counts everything until its connection closes.
class ViewerEnd {
public:
    explicit ViewerEnd(TcpConn c) : conn_(std::move(c)) {
        thread_ = std::thread([this] {
            std::vector<uint8_t> buf(256 * 1024);
            for (;;) {
                size_t n = conn_.readSome(buf.data(), buf.size(), kForever);
                if (n == 0) break;
                std::lock_guard<std::mutex> g(m_);
                got_ += n;
                cv_.notify_all();
            }
        });
    }
    ~ViewerEnd() {
        conn_.shutdownBoth();
        thread_.join();
    }
    void waitFor(uint64_t total) {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return got_ >= total; });
    }

private:
    TcpConn conn_;
    std::mutex m_;
    std::condition_variable cv_;
    uint64_t got_ = 0;
    std::thread thread_;
};

struct Pair {
    TcpConn a, b;
    Pair() {
        TcpListener l = TcpListener::listen("127.0.0.1", 0);
        a = TcpConn::connect("127.0.0.1", l.port(), Millis(2000));
        b = l.accept();
    }
};

void pushAndWait(benchmark::State& st, TcpConn& driver, ViewerEnd& viewer) {
    const Bytes msg = frameMsg();
    uint64_t expected = 0;
    for (auto _ : st) {
        for (int i = 0; i < kPerIteration; ++i) driver.writeAll(msg.data(), msg.size(), kForever);
        expected += uint64_t(kPerIteration) * msg.size();
        viewer.waitFor(expected);
    }
    st.SetBytesProcessed(int64_t(expected));
}

void BM_VrRelay(benchmark::State& st) {
    Pair toViewer;
    auto vc = std::make_shared<ViewerConn>(std::move(toViewer.b), Millis(5000));
    ViewerEnd viewer(std::move(toViewer.a));
    VrServer server;
    if (!server.start("127.0.0.1", 0)) {
        st.SkipWithError("cannot listen");
        return;
    }
    {
        std::lock_guard<std::mutex> g(VRState.lock);
        VRState.ownerWriter = [vc](const Bytes& m) { return vc->write(m); };
        VRState.owner = 1;
        VRState.hasOwner = true;
    }
    TcpConn driver = TcpConn::connect("127.0.0.1", server.port(), Millis(2000));
    while (!vrDriverConnected()) std::this_thread::yield();
    pushAndWait(st, driver, viewer);
    driver.close();
    server.stop();
    VRState.resetRequest();
    vc->shutdown();
}
BENCHMARK(BM_VrRelay)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_PlainRelay(benchmark::State& st) {
    Pair toViewer, fromDriver;
    ViewerEnd viewer(std::move(toViewer.a));
    TcpConn out = std::move(toViewer.b);
    TcpConn in = std::move(fromDriver.b);
    std::thread relay([&] {
        std::vector<uint8_t> buf(64 * 1024);
        for (;;) {
            size_t n = in.readSome(buf.data(), buf.size(), kForever);
            if (n == 0 || !out.writeAll(buf.data(), n, kForever)) break;
        }
    });
    pushAndWait(st, fromDriver.a, viewer);
    fromDriver.a.close();
    relay.join();
    out.shutdownBoth();
}
BENCHMARK(BM_PlainRelay)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
