#include "host/picture/delta.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>

#include <future>
#include <random>

#include "host/core/state.h"
#include "host/picture/encode.h"
#include "host/picture/test_pictures.h"

namespace zc {
namespace {

YccPtr picture(int32_t w, int32_t h, uint32_t seed) {
    auto p = std::make_shared<YccPicture>();
    p->width = w;
    p->height = h;
    std::mt19937 rng(seed);
    p->y.resize(size_t(w) * h);
    p->cb.resize(size_t(w / 2) * (h / 2));
    p->cr.resize(p->cb.size());
    for (auto* plane : {&p->y, &p->cb, &p->cr})
        for (auto& b : *plane) b = uint8_t(rng() % 64 + 96);
    return p;
}

struct Band {
    int y, h, w, jh;
};
// Reads a 'D' message back: its size fields and each band's place and decoded size.
std::vector<Band> parse(const Bytes& m, int& W, int& H) {
    std::vector<Band> out;
    EXPECT_EQ(m[0], 'D');
    EXPECT_EQ(getU32(&m[1]), m.size() - 5);
    W = getU16(&m[5]);
    H = getU16(&m[7]);
    size_t n = m[9], at = 10;
    tjhandle t = tjInitDecompress();
    for (size_t i = 0; i < n; i++) {
        Band b{getU16(&m[at]), getU16(&m[at + 2]), 0, 0};
        uint32_t len = getU32(&m[at + 4]);
        int sub = 0, cs = 0;
        EXPECT_EQ(tjDecompressHeader3(t, &m[at + 8], len, &b.w, &b.jh, &sub, &cs), 0);
        EXPECT_EQ(sub, TJSAMP_420);
        out.push_back(b);
        at += 8 + len;
    }
    tjDestroy(t);
    EXPECT_EQ(at, m.size());
    return out;
}

TEST(Delta, FirstDeltaHoldsEveryBand) {
    auto msg = buildDelta(static_cast<const YccPicture*>(nullptr), ShotFrame{1, picture(1600, 900, 1), 70});
    ASSERT_TRUE(msg);
    int W = 0, H = 0;
    auto bands = parse(*msg, W, H);
    EXPECT_EQ(W, 1600);
    EXPECT_EQ(H, 900);
    ASSERT_EQ(bands.size(), 15u);
    for (size_t i = 0; i < bands.size(); i++) {
        int h = i == 14 ? 4 : 64;
        EXPECT_EQ(bands[i].y, int(i * 64));
        EXPECT_EQ(bands[i].h, h);
        EXPECT_EQ(bands[i].w, 1600);
        EXPECT_EQ(bands[i].jh, h);
    }
}

TEST(Delta, OnlyChangedBandsAreSent) {
    YccPtr ref = picture(1600, 900, 2);
    struct Case {
        const char* what;
        std::function<void(YccPicture&)> change;
        std::vector<int> ys;
    } cases[] = {
        {"unchanged", [](YccPicture&) {}, {}},
        {"luma rows 64..127", [](YccPicture& p) { p.y[64 * 1600 + 5] ^= 1; p.y[127 * 1600 + 1599] ^= 1; }, {64}},
        {"Cb only", [](YccPicture& p) { p.cb[40 * 800 + 3] ^= 1; }, {64}},
        {"Cr only, last band", [](YccPicture& p) { p.cr[449 * 800 + 799] ^= 1; }, {896}},
        {"two bands", [](YccPicture& p) { p.y[0] ^= 1; p.y[300 * 1600] ^= 1; }, {0, 256}},
    };
    for (const auto& c : cases) {
        auto cur = std::make_shared<YccPicture>(*ref);
        c.change(*cur);
        auto msg = buildDelta(ref.get(), ShotFrame{2, cur, 70});
        std::vector<int> ys;
        if (msg) {
            int W, H;
            for (const Band& b : parse(*msg, W, H)) ys.push_back(b.y);
        }
        EXPECT_EQ(ys, c.ys) << c.what;
    }
}

TEST(Delta, SizeChangeMarksEveryBand) {
    YccPtr small = picture(1600, 900, 3);
    YccPtr big = picture(1920, 1080, 3);
    for (int32_t y = 0; y < 1080; y += 64) EXPECT_TRUE(bandDirty(small.get(), *big, y, std::min(y + 64, 1080)));
    auto msg = buildDelta(small.get(), ShotFrame{2, big, 70});
    ASSERT_TRUE(msg);
    int W, H;
    EXPECT_EQ(parse(*msg, W, H).size(), 17u);
    EXPECT_EQ(W, 1920);
}

std::vector<int> bandRows(const SharedBytes& msg) {
    std::vector<int> ys;
    if (msg) {
        int W, H;
        for (const Band& b : parse(*msg, W, H)) ys.push_back(b.y);
    }
    return ys;
}

// Frames of one capture run, each knowing which bands stayed equal since the one before: a
// delta against any earlier frame must send exactly the bands a byte comparison would.
TEST(Delta, ChainedFramesGiveTheSameBandsAsComparing) {
    const uint64_t chain = newChain();
    std::vector<ShotPtr> frames;
    auto add = [&](YccPtr p) {
        const ShotFrame* prev = frames.empty() ? nullptr : frames.back().get();
        uint64_t seq = frames.size() + 1;
        frames.push_back(std::make_shared<ShotFrame>(ShotFrame{seq, p, 70, chain, bandsSince(prev, *p, seq)}));
    };
    YccPtr a = picture(640, 320, 4);  // five bands
    auto b = std::make_shared<YccPicture>(*a);
    b->y[70 * 640] ^= 1;  // band 1
    auto c = std::make_shared<YccPicture>(*a);  // band 1 back as in a, band 4 changed
    c->cr[150 * 320] ^= 1;
    add(a);
    add(b);
    add(c);
    add(c);
    EXPECT_EQ(frames[1]->bandSince, (std::vector<uint64_t>{1, 2, 1, 1, 1}));
    EXPECT_EQ(frames[3]->bandSince, (std::vector<uint64_t>{1, 3, 1, 1, 3}));
    struct Case {
        size_t ref, cur;
        std::vector<int> ys;
    } cases[] = {{0, 1, {64}}, {0, 2, {256}}, {1, 2, {64, 256}}, {0, 3, {256}}, {2, 3, {}}};
    for (const auto& k : cases) {
        EXPECT_EQ(bandRows(buildDelta(frames[k.ref].get(), *frames[k.cur])), k.ys) << k.ref << " -> " << k.cur;
        EXPECT_EQ(bandRows(buildDelta(frames[k.ref]->ycc.get(), *frames[k.cur])), k.ys) << k.ref << " -> " << k.cur;
    }
}

// What a frame says of its bands is trusted only within its own run, and only forward.
TEST(Delta, BandKnowledgeOfAnotherRunIsNotUsed) {
    YccPtr a = picture(640, 128, 5), b = picture(640, 128, 6);
    const uint64_t run = newChain();
    ShotFrame ref{1, a, 70, run, {1, 1}};
    ShotFrame sameRun{2, b, 70, run, {1, 1}};         // claims nothing changed
    ShotFrame otherRun{2, b, 70, newChain(), {1, 1}};
    ShotFrame older{0, b, 70, run, {0, 0}};
    EXPECT_EQ(bandRows(buildDelta(&ref, sameRun)), std::vector<int>{});
    EXPECT_EQ(bandRows(buildDelta(&ref, otherRun)), (std::vector<int>{0, 64}));
    EXPECT_EQ(bandRows(buildDelta(&ref, older)), (std::vector<int>{0, 64}));
}

// The capture loop's one-pass conversion and band check must give the very picture and band
// knowledge of converting first and comparing afterwards, whatever the previous frame was.
TEST(Delta, ConvertAndCompareEqualsConvertingThenComparing) {
    const RgbaPicture base = noisePicture(640, 300, 7);  // five bands, the last one 44 rows
    RgbaPicture band2 = base;
    band2.px[(size_t(150) * 640 + 9) * 4] ^= 0x40;  // one pixel of band 2
    RgbaPicture lastRow = base;
    lastRow.px[(size_t(299) * 640 + 639) * 4] ^= 0x80;
    auto frameOf = [](const RgbaPicture& p, int64_t maxw, std::vector<uint64_t> since) {
        return std::make_shared<const ShotFrame>(ShotFrame{4, std::make_shared<const YccPicture>(toYCbCr(p, maxw, 1)),
                                                           70, 1, std::move(since)});
    };
    const std::vector<uint64_t> old{1, 2, 3, 4, 4};
    struct Case {
        const char* name;
        ShotPtr previous;
        const RgbaPicture& capture;
        int64_t maxw;
    } cases[] = {
        {"no previous frame", nullptr, base, 0},
        {"unchanged", frameOf(base, 0, old), base, 0},
        {"one band changed", frameOf(base, 0, old), band2, 0},
        {"last, short band changed", frameOf(base, 0, old), lastRow, 0},
        {"width limit changed", frameOf(base, 0, old), base, 320},
        {"scaled, unchanged", frameOf(base, 320, {1, 2, 3}), base, 320},
        {"knowledge of another length", frameOf(base, 0, {1, 2}), base, 0},
        {"previous without a picture", std::make_shared<const ShotFrame>(ShotFrame{4, nullptr, 70, 1, old}), base, 0},
    };
    for (const auto& c : cases) {
        const YccPicture want = toYCbCr(c.capture, c.maxw, 1);
        const std::vector<uint64_t> wantSince = bandsSince(c.previous.get(), want, 5);
        YccPicture got = toYCbCr(noisePicture(64, 32, 9), 0, 1);  // a recycled picture of another size
        EXPECT_EQ(convertAndCompare(c.capture, c.maxw, got, c.previous.get(), 5), wantSince) << c.name;
        EXPECT_EQ(got.width, want.width) << c.name;
        EXPECT_EQ(got.height, want.height) << c.name;
        EXPECT_TRUE(got.y == want.y && got.cb == want.cb && got.cr == want.cr) << c.name;
    }
    // What the cases above must tell apart.
    EXPECT_EQ(bandsSince(frameOf(base, 0, old).get(), toYCbCr(band2, 0, 1), 5), (std::vector<uint64_t>{1, 2, 5, 4, 4}));
    EXPECT_EQ(bandsSince(frameOf(base, 0, old).get(), toYCbCr(lastRow, 0, 1), 5), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
}

// A picture goes out again only once its last holder let it go.
TEST(Delta, RecycledPicturesAreNeverSharedWhileHeld) {
    auto recycler = std::make_unique<YccRecycler>();
    std::shared_ptr<YccPicture> a = recycler->take();
    a->width = 11;
    std::shared_ptr<YccPicture> b = recycler->take();
    EXPECT_NE(a.get(), b.get());
    YccPicture* const first = a.get();
    std::shared_ptr<const YccPicture> holder = a;  // a frame still being sent
    a.reset();
    EXPECT_NE(recycler->take().get(), first);
    holder.reset();
    std::shared_ptr<YccPicture> again = recycler->take();
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(again->width, 11);  // handed back as it was, to be converted over
    recycler.reset();             // pictures still held outlive it
    again->width = 12;
}

// A delta sender on its own frame store, writing into a list the test can wait on.
struct SenderRig {
    LatestFrame latest;
    AckQueue acks{16};
    DoneSignal done;
    std::mutex m;
    std::condition_variable cv;
    std::vector<Bytes> sent;
    std::vector<int> inFlight;  // every count of frames on their way, in order
    bool failWrites = false;
    std::future<void> task;

    void start(std::chrono::milliseconds giveUp) {
        Writer w = [this](const Bytes& msg) {
            std::lock_guard<std::mutex> g(m);
            if (failWrites) return false;
            sent.push_back(msg);
            cv.notify_all();
            return true;
        };
        DeltaTiming t;
        t.giveUp = giveUp;
        t.onInFlight = [this](int n) {
            std::lock_guard<std::mutex> g(m);
            inFlight.push_back(n);
        };
        task = std::async(std::launch::async, [this, w, t] { deltaSender(w, acks, done, latest, t); });
    }
    bool waitSent(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, limit, [&] { return sent.size() >= n; });
    }
    size_t count() {
        std::lock_guard<std::mutex> g(m);
        return sent.size();
    }
    void publish(uint64_t seq, uint32_t seed) { latest.publish(std::make_shared<ShotFrame>(ShotFrame{seq, picture(128, 128, seed), 50})); }
    bool ended(std::chrono::milliseconds limit) { return task.wait_for(limit) == std::future_status::ready; }
    ~SenderRig() {
        done.close();
        if (task.valid()) task.wait();
    }
};

TEST(DeltaSender, SendsChangesAndNothingForAnUnchangedScreen) {
    int64_t bytes0 = HostState.sentBytes;
    uint64_t frames0 = framesPublished;
    SenderRig r;
    r.start(std::chrono::hours(1));
    r.publish(1, 10);
    ASSERT_TRUE(r.waitSent(1));
    // Same picture under a new sequence number: compared, nothing sent.
    r.publish(2, 10);
    r.acks.offer(1);
    r.publish(3, 11);
    ASSERT_TRUE(r.waitSent(2));
    // The counters move after the write returns: stop the sender before reading them.
    r.done.close();
    ASSERT_TRUE(r.ended(std::chrono::seconds(20)));
    std::lock_guard<std::mutex> g(r.m);
    EXPECT_EQ(r.sent.size(), 2u);
    int W, H;
    EXPECT_EQ(parse(r.sent[1], W, H).size(), 2u);
    EXPECT_EQ(HostState.sentBytes - bytes0, int64_t(r.sent[0].size() + r.sent[1].size()));
    EXPECT_EQ(framesPublished - frames0, 2u);
}

TEST(DeltaSender, TwoUnacknowledgedFramesHoldTheNextUntilAnAck) {
    SenderRig r;
    r.start(std::chrono::hours(1));
    r.publish(1, 20);
    ASSERT_TRUE(r.waitSent(1));
    r.publish(2, 21);
    ASSERT_TRUE(r.waitSent(2));
    r.publish(3, 22);
    EXPECT_FALSE(r.waitSent(3, std::chrono::milliseconds(300)));
    r.acks.offer(1);
    ASSERT_TRUE(r.waitSent(3));
}

TEST(DeltaSender, GivesUpWaitingForAcks) {
    SenderRig r;
    r.start(std::chrono::milliseconds(200));
    for (uint32_t i = 1; i <= 3; i++) {
        r.publish(i, 30 + i);
        ASSERT_TRUE(r.waitSent(i)) << i;
    }
}

TEST(DeltaSender, LateAcknowledgementsOpenNoExtraRoom) {
    // Frames (F), timer expiries (the give-up time passing with two frames unacknowledged) and
    // 'R' tokens that arrive after the timer wrote their frames off. Each step waits for the
    // frame it publishes to be sent, so the sender's view is known at every point.
    SenderRig r;
    r.start(std::chrono::milliseconds(150));
    uint32_t seq = 0;
    auto frame = [&] {
        ++seq;
        r.publish(seq, 60 + seq);
        return r.waitSent(seq);
    };
    ASSERT_TRUE(frame());  // 1 on its way
    ASSERT_TRUE(frame());  // 2
    ASSERT_TRUE(frame());  // after an expiry: 1
    ASSERT_TRUE(frame());  // 2
    ASSERT_TRUE(frame());  // after an expiry: 1
    for (int i = 0; i < 4; i++) r.acks.offer(1);  // the four frames written off, acknowledged late
    ASSERT_TRUE(frame());  // 2
    ASSERT_TRUE(frame());  // the late tokens are taken: 0, then 1
    ASSERT_TRUE(frame());  // 2
    ASSERT_TRUE(frame());  // only after another expiry, like any third frame
    r.done.close();
    ASSERT_TRUE(r.ended(std::chrono::seconds(20)));

    std::lock_guard<std::mutex> g(r.m);
    EXPECT_EQ(r.sent.size(), 9u);
    ASSERT_FALSE(r.inFlight.empty());
    EXPECT_EQ(*std::min_element(r.inFlight.begin(), r.inFlight.end()), 0);
    EXPECT_EQ(*std::max_element(r.inFlight.begin(), r.inFlight.end()), 2);
    // At 0 four times: three expiries (frames 2, 4 and 8 each found two unacknowledged) and once
    // when the late tokens were taken; the two tokens beyond that left it there.
    EXPECT_EQ(std::count(r.inFlight.begin(), r.inFlight.end(), 0), 4) << ::testing::PrintToString(r.inFlight);
}

TEST(DeltaSender, StopsWithoutSendingWhenTheViewerLeavesWhileWaiting) {
    SenderRig r;
    r.start(std::chrono::hours(1));
    r.publish(1, 40);
    ASSERT_TRUE(r.waitSent(1));
    r.publish(2, 41);
    ASSERT_TRUE(r.waitSent(2));
    r.publish(3, 42);
    r.done.close();
    ASSERT_TRUE(r.ended(std::chrono::seconds(20)));
    EXPECT_EQ(r.count(), 2u);
}

TEST(DeltaSender, EndsWhenAWriteFails) {
    SenderRig r;
    r.failWrites = true;
    r.start(std::chrono::hours(1));
    r.publish(1, 50);
    ASSERT_TRUE(r.ended(std::chrono::seconds(20)));
    EXPECT_EQ(r.count(), 0u);
}

}  // namespace
}  // namespace zc
