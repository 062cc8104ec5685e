#include "host/core/diag.h"

#include <gtest/gtest.h>

#include <map>

namespace zc {
namespace {

struct World {
    std::map<int, uint64_t> counts;
    int64_t clients = 0;
    bool video = false, vr = false, driver = false, verified = true;
    std::string usb = "none/";
    uint64_t frames = 0;

    DiagSources sources() {
        DiagSources s;
        s.msgCount = [this](int t) { return counts.count(t) ? counts[t] : 0; };
        s.clients = [this] { return clients; };
        s.videoActive = [this] { return video; };
        s.vrEnabled = [this] { return vr; };
        s.driverConnected = [this] { return driver; };
        s.usb = [this] { return usb; };
        s.verified = [this] { return verified; };
        s.framesPublished = [this] { return frames; };
        return s;
    }
};

TEST(Diag, CountsOfThePeriodInTypeOrderWithTheStatus) {
    World w;
    DiagTicker t;
    DiagSources s = w.sources();
    EXPECT_EQ(t.tick(s), "diag: msgs/5s: | clients=0 video=0 vrEnabled=0 driver=0 usb=none/ verified=1 fps=0");
    w.clients = 1;
    w.counts['P'] = 5;
    w.counts['M'] = 250;
    w.frames = 300;
    w.video = w.vr = w.driver = true;
    EXPECT_EQ(t.tick(s), "diag: msgs/5s: M=250 P=5 | clients=1 video=1 vrEnabled=1 driver=1 usb=none/ verified=1 fps=300");
    // Only the difference since the last tick counts; the status alone changing is enough.
    w.counts['P'] = 6;
    EXPECT_EQ(t.tick(s), "diag: msgs/5s: P=1 | clients=1 video=1 vrEnabled=1 driver=1 usb=none/ verified=1 fps=300");
    w.counts[0xE9] = 1;  // a type above 127 shows as its character, UTF-8 encoded
    EXPECT_EQ(t.tick(s), "diag: msgs/5s: \xc3\xa9=1 | clients=1 video=1 vrEnabled=1 driver=1 usb=none/ verified=1 fps=300");
}

TEST(Diag, IdleHostLogsOnlyWhenItsStateChanges) {
    World w;
    DiagTicker t;
    DiagSources s = w.sources();
    ASSERT_TRUE(t.tick(s));
    EXPECT_FALSE(t.tick(s));
    EXPECT_FALSE(t.tick(s));
    w.usb = "ready/1WMHH000000000";
    EXPECT_EQ(t.tick(s),
              "diag: msgs/5s: | clients=0 video=0 vrEnabled=0 driver=0 usb=ready/1WMHH000000000 verified=1 fps=0");
    EXPECT_FALSE(t.tick(s));
    w.verified = false;
    EXPECT_TRUE(t.tick(s));
    EXPECT_FALSE(t.tick(s));
}

TEST(Diag, CaptureRateShowsTheHostIdlingAndLogsWhenItChanges) {
    World w;
    DiagTicker t;
    DiagSources s = w.sources();
    double rate = 60;
    s.captureRate = [&rate] { return rate; };
    EXPECT_EQ(t.tick(s), "diag: msgs/5s: | clients=0 video=0 vrEnabled=0 driver=0 usb=none/ verified=1 fps=0 capture=60/s");
    EXPECT_FALSE(t.tick(s));
    rate = 5;
    EXPECT_EQ(t.tick(s), "diag: msgs/5s: | clients=0 video=0 vrEnabled=0 driver=0 usb=none/ verified=1 fps=0 capture=5/s");
    rate = 1.43;
    EXPECT_EQ(t.tick(s), "diag: msgs/5s: | clients=0 video=0 vrEnabled=0 driver=0 usb=none/ verified=1 fps=0 capture=1.43/s");
    EXPECT_FALSE(t.tick(s));
}

TEST(Diag, DroppedMicrophoneSoundIsCountedAndLogsWhenItGrows) {
    World w;
    DiagTicker t;
    DiagSources s = w.sources();
    uint64_t dropped = 0;
    s.micDroppedMs = [&dropped] { return dropped; };
    EXPECT_EQ(t.tick(s), "diag: msgs/5s: | clients=0 video=0 vrEnabled=0 driver=0 usb=none/ verified=1 fps=0 micDropped=0ms");
    EXPECT_FALSE(t.tick(s));
    dropped = 880;
    EXPECT_EQ(t.tick(s), "diag: msgs/5s: | clients=0 video=0 vrEnabled=0 driver=0 usb=none/ verified=1 fps=0 micDropped=880ms");
    EXPECT_FALSE(t.tick(s));
}

TEST(Diag, RefinementCostIsShownAndLogsWhenItGrows) {
    World w;
    DiagTicker t;
    DiagSources s = w.sources();
    DiagSources::Refined r;
    s.refined = [&r] { return r; };
    EXPECT_EQ(t.tick(s), "diag: msgs/5s: | clients=0 video=0 vrEnabled=0 driver=0 usb=none/ verified=1 fps=0 refined=0bands/0pictures/0B");
    EXPECT_FALSE(t.tick(s));
    r = {15, 1, 812345};
    EXPECT_EQ(t.tick(s), "diag: msgs/5s: | clients=0 video=0 vrEnabled=0 driver=0 usb=none/ verified=1 fps=0 refined=15bands/1pictures/812345B");
    EXPECT_FALSE(t.tick(s));
}

}  // namespace
}  // namespace zc
