#include "host/video/publish.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/test_thread.h"
#include "host/core/state.h"
#include "host/picture/encode.h"

namespace zc {
namespace {

void pub(uint8_t id, bool key) {
    const uint8_t au[] = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, id};
    vPublish(au, sizeof au, key, false);
}

std::vector<uint8_t> ids(BoundedQueue<SharedBytes>& q) {
    std::vector<uint8_t> out;
    while (auto m = q.poll()) out.push_back((*m)->back());
    return out;
}

class Publish : public ::testing::Test {
protected:
    void SetUp() override {
        videoState.reset();
        HostState.reset();
    }
    void TearDown() override { videoState.reset(); }
};

TEST_F(Publish, FrameLayoutAndCounters) {
    auto sub = vSubscribe().sub;
    const uint64_t frames = framesPublished.load();
    const uint8_t au[] = {0, 0, 1, 0x46, 0x01, 0x50, 0, 0, 1, 0x2A, 0x01, 0x99};
    vPublish(au, sizeof au, true, true);
    vPublish(au, 3, false, false);
    auto m = sub->ch->poll();
    ASSERT_TRUE(m);
    Bytes want = {'V', 0, 0, 0, 13, 0x03};
    want.insert(want.end(), au, au + sizeof au);
    EXPECT_EQ(**m, want);
    m = sub->ch->poll();
    ASSERT_TRUE(m);
    EXPECT_EQ(**m, (Bytes{'V', 0, 0, 0, 4, 0x00, 0, 0, 1}));
    // Counted once per frame, header included, whatever the number of subscribers.
    vSubscribe();
    vPublish(au, 3, false, false);
    EXPECT_EQ(HostState.sentBytes.load(), int64_t(sizeof au + 6) + 9 + 9);
    EXPECT_EQ(framesPublished.load() - frames, 3u);
}

TEST_F(Publish, SlowSubscriberSkipsToTheNextKeyFrameWhileAnotherLosesNothing) {
    auto fast = vSubscribe().sub;
    auto slow = vSubscribe().sub;
    std::vector<uint8_t> fastGot, sent;
    auto send = [&](uint8_t id, bool key) {
        pub(id, key);
        sent.push_back(id);
        for (auto i : ids(*fast->ch)) fastGot.push_back(i);
    };
    send(1, true);
    for (uint8_t i = 2; i <= 10; i++) send(i, false);  // the slow queue holds 1..8; 9 and 10 are lost
    send(11, true);                                   // still full: not taken, still skipping
    EXPECT_EQ(ids(*slow->ch), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    send(12, false);  // room again, but it waits for a key frame
    send(13, true);
    send(14, false);
    EXPECT_EQ(ids(*slow->ch), (std::vector<uint8_t>{13, 14}));
    EXPECT_EQ(fastGot, sent);
}

// Frames numbered with 16 bits; a key frame every `group` frames, counting from 0.
void pubNumbered(uint16_t n, bool key) {
    const uint8_t au[] = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, uint8_t(n >> 8), uint8_t(n)};
    vPublish(au, sizeof au, key, false);
}
struct Got {
    uint16_t n;
    bool key;
};
std::vector<Got> drain(BoundedQueue<SharedBytes>& q) {
    std::vector<Got> out;
    while (auto m = q.poll()) {
        const Bytes& b = **m;
        out.push_back(Got{uint16_t(b[b.size() - 2] << 8 | b.back()), (b[5] & 1) != 0});
    }
    return out;
}
// What a decoder can use: the first frame is a key frame, and every frame follows the one
// before it, unless it is a key frame (a subscriber that fell behind starts again at one).
::testing::AssertionResult decodable(const std::vector<Got>& got) {
    for (size_t i = 0; i < got.size(); i++) {
        if (got[i].key) continue;
        if (i == 0) return ::testing::AssertionFailure() << "starts with frame " << got[0].n << ", not a key frame";
        if (got[i].n != uint16_t(got[i - 1].n + 1))
            return ::testing::AssertionFailure() << "frame " << got[i].n << " follows " << got[i - 1].n;
    }
    return ::testing::AssertionSuccess();
}

TEST_F(Publish, LateJoinerStartsCleanlyAtAKeyFrame) {
    pub(1, false);  // before any key frame nothing is kept
    EXPECT_EQ(vSubscribe().sub->ch->size(), 0u);
    videoState.reset();

    // Key frames at 0 and 30 (one second of frames); the viewer joins after frame `joinAfter`.
    struct Case {
        uint16_t joinAfter;
        uint16_t first;  // the first frame it gets
    } cases[] = {
        {0, 0},    // right after a key frame: that frame, then everything
        {5, 0},    // 5 frames after: the key frame and the five, in order
        {20, 30},  // 20 after: more than its queue holds, so nothing until the next key frame
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.joinAfter);
        videoState.reset();
        uint16_t n = 0;
        for (; n <= c.joinAfter; n++) pubNumbered(n, n % 30 == 0);
        VSubPtr sub = vSubscribe().sub;
        std::vector<Got> got = drain(*sub->ch);  // the viewer's send loop keeps up from here on
        for (; n < 40; n++) {
            pubNumbered(n, n % 30 == 0);
            for (Got g : drain(*sub->ch)) got.push_back(g);
        }
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front().n, c.first);
        EXPECT_TRUE(got.front().key);
        EXPECT_EQ(got.back().n, 39);
        EXPECT_EQ(got.size(), size_t(40 - c.first));
        EXPECT_TRUE(decodable(got));
        vUnsubscribe(sub);
    }
}

TEST_F(Publish, ViewersJoiningWhileFramesFlowGetADecodableStream) {
    std::atomic<bool> stop{false};
    test::ScopedThread publisher([&] {
        for (uint16_t n = 0; !stop; n++) {
            pubNumbered(n, n % 30 == 0);
            if (n % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }, [&] { stop = true; });
    for (int i = 0; i < 200; i++) {
        Wake w;
        VSubPtr sub = vSubscribe(&w).sub;
        std::vector<Got> got;
        while (got.size() < 40) {
            w.waitFor(std::chrono::milliseconds(50));
            for (Got g : drain(*sub->ch)) got.push_back(g);
        }
        vUnsubscribe(sub);
        for (Got g : drain(*sub->ch)) got.push_back(g);
        ASSERT_TRUE(decodable(got)) << "viewer " << i;
    }
    publisher.join();
}

TEST_F(Publish, UnsubscribedQueuesGetNothingAndActivityFollowsSubscribers) {
    EXPECT_FALSE(videoActive());
    auto a = vSubscribe().sub;
    EXPECT_TRUE(videoActive());
    vUnsubscribe(a);
    EXPECT_FALSE(videoActive());
    pub(1, true);
    EXPECT_EQ(a->ch->size(), 0u);
}

TEST_F(Publish, WakeIsPokedForEveryFrame) {
    Wake w;
    auto s = vSubscribe(&w).sub;
    EXPECT_FALSE(w.waitFor(std::chrono::milliseconds(0)));
    pub(1, true);
    EXPECT_TRUE(w.waitFor(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace zc
