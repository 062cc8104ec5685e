#include "host/video/publish.h"

#include <gtest/gtest.h>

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

std::vector<uint8_t> ids(const std::vector<SharedBytes>& v) {
    std::vector<uint8_t> out;
    for (const auto& m : v) out.push_back(m->back());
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

TEST_F(Publish, LateJoinerStartsFromTheLastKeyFrame) {
    pub(1, false);  // before any key frame nothing is kept
    EXPECT_TRUE(vSubscribe().start.empty());
    pub(2, true);
    pub(3, false);
    pub(4, false);
    EXPECT_EQ(ids(vSubscribe().start), (std::vector<uint8_t>{2, 3, 4}));
    pub(5, true);
    auto late = vSubscribe();
    EXPECT_EQ(ids(late.start), (std::vector<uint8_t>{5}));
    pub(6, false);
    EXPECT_EQ(ids(*late.sub->ch), (std::vector<uint8_t>{6}));  // nothing twice, nothing missed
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
