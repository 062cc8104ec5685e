#include "host/link/hub.h"

#include <gtest/gtest.h>

#include <thread>

namespace zc {
namespace {

SharedBytes msg(int i) { return std::make_shared<const Bytes>(Bytes{uint8_t(i >> 8), uint8_t(i)}); }
int num(const SharedBytes& m) { return (*m)[0] << 8 | (*m)[1]; }

std::vector<int> drain(MsgQueue& q) {
    std::vector<int> out;
    while (auto m = q.poll()) out.push_back(num(*m));
    return out;
}

std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
}

TEST(Hub, FullQueueKeepsTheNewestInOrder) {
    struct Case {
        size_t size;
        int published;
        std::vector<int> held;
    } cases[] = {
        {0, 3, {1, 2}},               // picture hub: queues of 2
        {256, 300, range(44, 300)},   // aux hub
        {256, 256, range(0, 256)},
    };
    for (const Case& c : cases) {
        Hub hub(c.size);
        MsgQueuePtr q = hub.sub();
        for (int i = 0; i < c.published; ++i) hub.pub(msg(i));
        EXPECT_EQ(drain(*q), c.held) << "size " << c.size << " published " << c.published;
    }
}

TEST(Hub, SubscribersGetOnlyWhatIsPublishedWhileSubscribed) {
    Hub hub(4);
    hub.pub(msg(0));  // nobody listens
    MsgQueuePtr a = hub.sub();
    hub.pub(msg(1));
    MsgQueuePtr b = hub.sub();
    hub.pub(msg(2));
    hub.unsub(a);
    hub.unsub(a);                                // twice: no effect
    hub.unsub(std::make_shared<MsgQueue>(4));    // never subscribed: no effect
    hub.pub(msg(3));
    EXPECT_EQ(drain(*a), (std::vector<int>{1, 2}));  // what it had stays after unsub
    EXPECT_EQ(drain(*b), (std::vector<int>{2, 3}));
    EXPECT_EQ(hub.subscribers(), 1u);
}

TEST(Hub, StalledViewerLosesOnlyItsOwnOldestMessages) {
    Hub hub(256);
    MsgQueuePtr reading = hub.sub();
    MsgQueuePtr stalled = hub.sub();
    std::vector<int> got;
    std::vector<SharedBytes> sent;
    for (int i = 0; i < 1000; ++i) {
        sent.push_back(msg(i));
        hub.pub(sent.back());
        if (i % 100 == 99)
            for (int v : drain(*reading)) got.push_back(v);
    }
    EXPECT_EQ(got, range(0, 1000));
    // One shared buffer per message, not a copy per viewer.
    auto first = stalled->poll();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->get(), sent[744].get());
    EXPECT_EQ(drain(*stalled), range(745, 1000));
}

TEST(Hub, ProcessHubs) {
    MsgQueuePtr p = pictureHub().sub(), a = auxHub().sub();
    EXPECT_EQ(p->capacity(), 2u);
    EXPECT_EQ(a->capacity(), 256u);
    pictureHub().unsub(p);
    auxHub().unsub(a);
    EXPECT_NE(&pictureHub(), &auxHub());
}

TEST(Hub, WakesItsSubscriber) {
    Hub hub(2);
    Wake wake;
    MsgQueuePtr q = hub.sub(&wake);
    std::thread producer([&] { hub.pub(msg(7)); });
    EXPECT_TRUE(wake.waitFor(std::chrono::seconds(5)));
    producer.join();
    EXPECT_EQ(drain(*q), std::vector<int>{7});
}

}  // namespace
}  // namespace zc
