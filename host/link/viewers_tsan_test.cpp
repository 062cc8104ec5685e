// Viewers joining and leaving while every producer publishes; meant for the thread sanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/link/test_rig.h"

namespace zc {
namespace {

using namespace std::chrono_literals;

TEST(ViewersUnderLoad, JoinLeaveWhileProducersPublish) {
    test::LogCapture log;
    // The PIN set here is the one every hello below sends, and `filesVerified` is set before any
    // viewer connects.
    HostState.reset();
    HostState.pin = "123456";
    filesVerified = true;
    ViewerServices svc;
    std::atomic<uint16_t> rumble{0};
    std::atomic<int> uploads{0};
    svc.monitorCount = [] { return size_t(2); };
    svc.padRumble = [&] { return rumble.load(); };
    svc.saveHeadsetLog = [&](const std::string&, const Bytes&) { uploads++; };
    // Every 5 ms until done is signalled, it drains all pending acks and writes one 'D' frame. A
    // failed write means the viewer is gone, so it returns without waiting for done.
    svc.deltaSender = [](const Writer& w, std::shared_ptr<AckQueue> acks, std::shared_ptr<DoneSignal> done) {
        while (!done->waitFor(5ms)) {
            while (acks->poll()) {
            }
            if (!w(*frameMessage('D', "d", 1))) return;
        }
    };
    PinLockout lockout;
    ViewerEnv env{&svc, &lockout, {}};

    std::atomic<bool> stop{false};
    std::vector<std::thread> producers;
    // Publishes a picture frame each millisecond and swaps `lastPicture` under `HostState.lock`,
    // so both stay busy while viewers come and go.
    producers.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            pictureHub().pub(frameMessage('F', "jpeg", 4));
            {
                std::lock_guard<std::mutex> g(HostState.lock);
                HostState.lastPicture = std::make_shared<const Bytes>(Bytes{uint8_t(i)});
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    producers.emplace_back([&] {
        while (!stop) {
            auxHub().pub(frameMessage('A', "pcm", 3));
            std::this_thread::sleep_for(1ms);
        }
    });
    // Changes every 3 ms; `padRumble` above reads the same atomic from whichever thread calls it.
    producers.emplace_back([&] {
        for (uint16_t v = 0; !stop; ++v) {
            rumble = v;
            std::this_thread::sleep_for(3ms);
        }
    });

    std::atomic<int> served{0};
    std::vector<std::thread> viewers;
    // 8 viewers of 20 rounds each make the 160 sessions that `served` and `uploads` are checked
    // against.
    for (int n = 0; n < 8; ++n) {
        viewers.emplace_back([&, n] {
            for (int round = 0; round < 20; ++round) {
                test::Viewer v(env);
                // Versions cycle from 0 to 3; for example, viewer 5 in round 2 sends version 3.
                uint8_t version = uint8_t((n + round) % 4);
                v.send(test::helloBytes(version, "123456"));
                if (v.read(3).size() != 3) continue;
                // By `fixedSize`, 'P' and 'R' carry no payload, 'L' has a 4-byte length and then
                // "hi", 'S' has six bytes and 'N' has four.
                v.send({'P', 'R', 'L', 0, 0, 0, 2, 'h', 'i', 'S', 0, 50, 0x05, 0, 30, 0, 'N', 1, 2, 3, 4});
                // Read until the echo shows everything was handled, then leave (half of the
                // viewers without reading what is still coming).
                for (int i = 0; i < 1000; ++i) {
                    // A type of 0 or the 1000-frame cap also ends the loop.
                    uint8_t type = v.frame(5000ms).first;
                    if (type == 'N' || type == 0) break;
                }
                if (round % 2) v.conn.shutdownBoth();
                served++;
            }
        });
    }
    for (auto& t : viewers) t.join();
    // Producers stop only after every viewer has finished, so publishing goes on through every
    // join and leave.
    stop = true;
    for (auto& t : producers) t.join();

    EXPECT_EQ(served, 160);
    EXPECT_EQ(uploads, 160);
    // With all sessions over, the client count, the viewer counts and both hubs' subscriber lists
    // must be back to zero.
    EXPECT_EQ(HostState.clients, 0);
    EXPECT_EQ(pictureViewers + deltaViewers + videoViewers, 0);
    EXPECT_EQ(pictureHub().subscribers(), 0u);
    EXPECT_EQ(auxHub().subscribers(), 0u);
}

}  // namespace
}  // namespace zc
