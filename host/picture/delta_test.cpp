#include "host/picture/delta.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>

#include <future>
#include <random>

#include "host/core/state.h"
#include "host/picture/jpeg.h"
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

    // Refinement is out of the way unless a test asks for it.
    void start(std::chrono::milliseconds giveUp, std::chrono::milliseconds still = std::chrono::hours(1)) {
        Writer w = [this](const Bytes& msg) {
            std::lock_guard<std::mutex> g(m);
            if (failWrites) return false;
            sent.push_back(msg);
            cv.notify_all();
            return true;
        };
        DeltaTiming t;
        t.giveUp = giveUp;
        t.still = still;
        // No periodic look: publications and the viewer's going must wake the sender themselves,
        // or the tests below wait in vain.
        t.idleLook = std::chrono::hours(1);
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


// The band's JPEG as a sender's 'D' frame carries it, for a band of `pic` at quality `q`: encoded
// whole, whichever of its tiles the sender encoded again.
Bytes bandJpeg(const YccPicture& pic, int32_t y, int q) {
    BandPieces scratch;
    return encodeTiledBand(rowsOf(pic, y, std::min(kBandRows, pic.height - y)), q, nullptr, scratch);
}

// Each band of a 'D' frame: its row and its JPEG bytes.
std::vector<std::pair<int, Bytes>> bandsOf(const Bytes& m) {
    std::vector<std::pair<int, Bytes>> out;
    size_t n = m[9], at = 10;
    for (size_t i = 0; i < n; i++) {
        const uint32_t len = getU32(&m[at + 4]);
        out.emplace_back(getU16(&m[at]), Bytes(m.begin() + long(at + 8), m.begin() + long(at + 8 + len)));
        at += 8 + len;
    }
    return out;
}

// The sender's decisions on scripted time: what goes when, at which quality, against the
// two-frame window. Each row moves the clock to `t` ms, does its action, takes one step and
// says what must have gone: nothing, or the bands (rows) of `pic` at quality `q`.
TEST(DeltaSend, StillBandsAreRefinedOnceAfterTheSpellAndNeverBeforeAChange) {
    using R = DeltaSend::Result;
    using std::chrono::milliseconds;
    const int64_t bands0 = HostState.refinedBands, bytes0 = HostState.refinedBytes, sent0 = HostState.sentBytes;
    // Three bands; each later picture changes the band named.
    YccPtr a = picture(128, 192, 70);
    auto change = [](const YccPtr& p, int32_t y) {
        auto c = std::make_shared<YccPicture>(*p);
        c->y[size_t(y) * 128 + 7] ^= 0x20;
        return YccPtr(c);
    };
    YccPtr b = change(a, 64), c = change(b, 64), d = change(c, 0), e = change(d, 128);

    LatestFrame latest;
    AckQueue acks(16);
    DoneSignal done;
    std::vector<Bytes> sent;
    int rq = 90;
    DeltaTiming timing;
    timing.giveUp = milliseconds(1500);
    timing.still = milliseconds(150);
    timing.refineQuality = [&rq] { return rq; };
    DeltaSend send([&](const Bytes& m) { sent.push_back(m); return true; }, latest, timing);
    const MonoTime t0 = MonoTime{} + std::chrono::hours(1);
    uint64_t seq = 0;
    auto publish = [&](YccPtr p) { return [&, p] { latest.publish(std::make_shared<ShotFrame>(ShotFrame{++seq, p, 50})); }; };
    auto ack = [&](int n) { return [&, n] { for (int i = 0; i < n; i++) acks.offer(1); }; };
    const std::function<void()> none = [] {};

    struct Row {
        int t;
        std::function<void()> act;
        R want;
        YccPtr pic;  // the picture the bands must come from
        std::vector<int> ys;
        int q;
        int inFlight;
        const char* why;
    } rows[] = {
        {0, publish(a), R::Sent, a, {0, 64, 128}, 50, 1, "the first frame: every band at the quality setting"},
        {10, none, R::Nothing, nullptr, {}, 0, 1, "still, but not for the spell yet"},
        {100, publish(b), R::Sent, b, {64}, 50, 2, "a change: only its band"},
        {149, none, R::Nothing, nullptr, {}, 0, 2, "bands 0 and 128 one ms short of the spell"},
        {150, none, R::Full, nullptr, {}, 0, 2, "due, but two frames are unacknowledged"},
        {160, ack(1), R::Refined, a, {0, 128}, 90, 2, "an acknowledgement makes room: the still bands once more"},
        {200, ack(1), R::Nothing, nullptr, {}, 0, 2, "band 64 went at 100: not due before 250 (the token waits)"},
        {240, publish(c), R::Sent, c, {64}, 50, 2, "band 64 changes again during its spell"},
        {250, ack(2), R::Nothing, nullptr, {}, 0, 2, "the change restarted its spell: not due before 390"},
        {300, publish(c), R::Nothing, nullptr, {}, 0, 0, "a new frame of the same picture: no change, nothing due"},
        {389, none, R::Nothing, nullptr, {}, 0, 0, "one ms short"},
        {390, publish(d), R::Sent, d, {0}, 50, 1, "band 64 is due, but a change waits: the change goes first"},
        {390, none, R::Refined, c, {64}, 90, 2, "then the refinement, from the picture the viewer has"},
        {540, none, R::Full, nullptr, {}, 0, 2, "band 0 due, the window full"},
        {2039, none, R::Full, nullptr, {}, 0, 2, "no token: one ms short of giving up"},
        {2040, none, R::Refined, d, {0}, 90, 1, "after the give-up time the frames are written off"},
        {5000, none, R::Nothing, nullptr, {}, 0, 1, "every band refined: nothing more, however long it stays"},
        {5000, publish(d), R::Nothing, nullptr, {}, 0, 1, "nor for a new frame of the same picture"},
    };
    size_t before = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.t) + " ms: " + r.why);
        r.act();
        EXPECT_EQ(send.step(t0 + milliseconds(r.t), acks, done), r.want);
        EXPECT_EQ(send.inFlight(), r.inFlight);
        ASSERT_EQ(sent.size(), before + (r.pic ? 1 : 0));
        if (!r.pic) continue;
        before = sent.size();
        std::vector<std::pair<int, Bytes>> want;
        for (int y : r.ys) want.emplace_back(y, bandJpeg(*r.pic, y, r.q));
        EXPECT_TRUE(bandsOf(sent.back()) == want);
    }
    // Refined: 0 and 128, 64, 0.
    EXPECT_EQ(HostState.refinedBands - bands0, 4);
    ASSERT_EQ(sent.size(), 7u);
    const int64_t refinedBytes = int64_t(sent[2].size() + sent[5].size() + sent[6].size());
    EXPECT_EQ(HostState.refinedBytes - bytes0, refinedBytes);
    int64_t all = 0;
    for (const Bytes& m : sent) all += int64_t(m.size());
    EXPECT_EQ(HostState.sentBytes - sent0, all);

    // A refinement quality at or below the quality setting re-sends nothing.
    rq = 50;
    ASSERT_EQ(send.step(t0 + milliseconds(6000), acks, done), R::Nothing);
    latest.publish(std::make_shared<ShotFrame>(ShotFrame{++seq, e, 50}));
    ASSERT_EQ(send.step(t0 + milliseconds(6000), acks, done), R::Sent);
    EXPECT_EQ(send.step(t0 + milliseconds(9000), acks, done), R::Nothing);
    EXPECT_EQ(send.wakeBy(), MonoTime::max());
}

// The sender task on the monotonic clock: a screen that stops is re-sent once at the
// refinement quality, then nothing more.
TEST(DeltaSender, RefinesAStillScreenOnceThenSendsNothing) {
    SenderRig r;
    r.start(std::chrono::hours(1), std::chrono::milliseconds(150));
    r.publish(1, 80);
    ASSERT_TRUE(r.waitSent(2)) << "the still screen's refinement";
    r.acks.offer(1);
    r.acks.offer(1);
    r.publish(2, 80);  // the same picture again
    EXPECT_FALSE(r.waitSent(3, std::chrono::milliseconds(500)));
    std::lock_guard<std::mutex> g(r.m);
    EXPECT_GT(r.sent[1].size(), r.sent[0].size()) << "at a higher quality";
}

}  // namespace
}  // namespace zc
