#include "host/audio/system_audio.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <thread>

#include "host/core/log.h"
#include "host/core/test_support.h"

namespace zc {
namespace {

// A loopback capture fed by the test. A lent packet's memory is freed on release, so reading
// it afterwards is caught by the address sanitizer.
class FakeLoopback final : public LoopbackCapture {
public:
    struct Packet {
        std::vector<float> samples;  // stereo float
        uint32_t flags = 0;
    };
    std::mutex m;
    std::deque<Packet> waiting;
    int failSizeQueries = 0;  // the next this many size queries are refused
    int failGets = 0;         // the next this many buffers are refused
    size_t released = 0;      // frames given back
    bool lentOut = false;

    void add(uint32_t frames, float v, uint32_t flags = 0) {
        std::lock_guard<std::mutex> g(m);
        waiting.push_back({std::vector<float>(size_t(frames) * 2, v), flags});
    }
    bool nextPacketSize(uint32_t& frames) override {
        std::lock_guard<std::mutex> g(m);
        if (failSizeQueries > 0) return failSizeQueries--, false;
        frames = waiting.empty() ? 0 : uint32_t(waiting.front().samples.size() / 2);
        return true;
    }
    bool getBuffer(LoopbackPacket& p) override {
        std::lock_guard<std::mutex> g(m);
        EXPECT_FALSE(lentOut) << "a second packet lent before the first was released";
        if (failGets > 0) return failGets--, false;
        if (waiting.empty()) return false;
        lent_ = std::make_unique<Packet>(std::move(waiting.front()));
        waiting.pop_front();
        p.data = reinterpret_cast<const uint8_t*>(lent_->samples.data());
        p.frames = uint32_t(lent_->samples.size() / 2);
        p.flags = lent_->flags;
        lentOut = true;
        return true;
    }
    void releaseBuffer(uint32_t frames) override {
        std::lock_guard<std::mutex> g(m);
        EXPECT_TRUE(lentOut);
        EXPECT_EQ(frames, lent_->samples.size() / 2);
        released += frames;
        lent_.reset();
        lentOut = false;
    }

private:
    std::unique_ptr<Packet> lent_;
};

std::vector<SharedBytes> drainQueue(MsgQueue& q) {
    std::vector<SharedBytes> out;
    while (auto m = q.poll()) out.push_back(*m);
    return out;
}

TEST(SystemAudio, DrainPublishesOneMessagePerPacketOnlyWhileViewersAreConnected) {
    struct Case { int32_t clients; size_t messages; } cases[] = {{0, 0}, {1, 3}, {2, 3}};
    for (auto c : cases) {
        SCOPED_TRACE(c.clients);
        Hub hub(256);
        auto q = hub.sub();
        std::atomic<int32_t> clients{c.clients};
        FakeLoopback cap;
        cap.add(480, 0.5f);
        cap.add(480, 0.5f, kPacketSilent);
        cap.add(96, -1.0f);
        PacketConverter conv({48000, 2, 32});
        EXPECT_EQ(drainAudio(cap, conv, hub, clients), 3u);
        EXPECT_EQ(cap.released, 480u + 480u + 96u);  // drained whether or not anyone listens
        auto msgs = drainQueue(*q);
        ASSERT_EQ(msgs.size(), c.messages);
        if (c.messages) {
            const size_t sizes[] = {480, 480, 96};
            for (size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(msgs[i]->size(), 5 + 4 * sizes[i]);
                EXPECT_EQ((*msgs[i])[0], 'A');
                EXPECT_EQ(getU32(msgs[i]->data() + 1), 4 * sizes[i]);
            }
            EXPECT_EQ(msgs[0]->at(5), 0xff);  // 16383, little-endian
            EXPECT_EQ(msgs[0]->at(6), 0x3f);
            EXPECT_EQ(msgs[1]->at(5), 0);
        }
    }
}

TEST(SystemAudio, RefusedCallsEndOnlyTheCurrentDrain) {
    struct Case { const char* what; int failSize, failGet; size_t first; } cases[] = {
        {"size query refused", 1, 0, 0},
        {"buffer refused", 0, 1, 0},
        {"nothing refused", 0, 0, 2},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        Hub hub(256);
        auto q = hub.sub();
        std::atomic<int32_t> clients{1};
        FakeLoopback cap;
        cap.add(100, 0.1f);
        cap.add(100, 0.1f);
        cap.failSizeQueries = c.failSize;
        cap.failGets = c.failGet;
        PacketConverter conv({48000, 2, 32});
        EXPECT_EQ(drainAudio(cap, conv, hub, clients), c.first);
        EXPECT_EQ(drainAudio(cap, conv, hub, clients), 2 - c.first);  // the next cycle picks up
        EXPECT_EQ(drainQueue(*q).size(), 2u);
        EXPECT_EQ(cap.released, 200u);
    }
}

TEST(SystemAudio, CaptureKeepsPollingUntilStopped) {
    Hub hub(256);
    auto q = hub.sub();
    std::atomic<int32_t> clients{1};
    FakeLoopback cap;
    DoneSignal stop;
    std::thread t([&] { captureAudio(cap, {44100, 2, 32}, hub, clients, std::chrono::milliseconds(1), &stop); });
    size_t got = 0;
    for (int k = 0; k < 5; ++k) {
        cap.add(441, 0.2f);  // each packet is found by a later cycle than the one before
        if (q->pollFor(std::chrono::seconds(10))) ++got;
    }
    stop.close();
    t.join();
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(cap.released, 5u * 441u);
}

TEST(SystemAudio, GuardLogsTheFaultAndTheTaskEnds) {
    test::TempDir dir;
    ASSERT_TRUE(openLog(dir.path()));
    Hub hub(256);
    std::atomic<int32_t> clients{1};
    FakeLoopback cap;
    cap.add(10, 0.1f);
    bool ended = false;
    audioGuard([&] {
        captureAudio(cap, {0, 2, 32}, hub, clients, std::chrono::milliseconds(1));
        ended = true;  // never reached: the capture only leaves by the fault
    });
    closeLog();
    EXPECT_FALSE(ended);
    EXPECT_EQ(cap.released, 10u);  // the packet went back to the system before the task ended
    const std::string log = test::slurp(dir.file("host.log"));
    EXPECT_NE(log.find(" audio disabled: capture format reports 0 Hz\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace zc
