#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "base/bytes.h"
#include "base/net.h"
#include "vrdriver/devices.h"
#include "vrdriver/driver_state.h"
#include "vrdriver/fake_steamvr_test.h"
#include "vrdriver/link.h"
#include "vrdriver/link_parser.h"
#include "vrdriver/vr_host.h"

namespace zc::vrd {
namespace {

using test::FakeSteamVR;
using test::LogFile;

LinkMessage enableMsg(int enable, int fps, int hevc, int refresh, uint32_t kbps) {
    uint8_t p[8] = {uint8_t(enable), uint8_t(fps), uint8_t(hevc), uint8_t(refresh),
                    uint8_t(kbps >> 24), uint8_t(kbps >> 16), uint8_t(kbps >> 8), uint8_t(kbps)};
    return linkFrame('E', p, 8);
}

LinkMessage trackMsg(const TrackPacket& t, size_t extra = 0) {
    std::vector<uint8_t> p(kTrackPacketSize + extra, 0xEE);
    encodeTrackPacket(t, p.data());
    return linkFrame('Q', p.data(), p.size());
}

void feedAll(LinkParser& parser, const LinkMessage& m) {
    parser.feed(m.data(), m.size(), handleHostFrame);
}

TEST(EnableMessage, EachCaseSetsCodecRateGenerationKeyAndLog) {
    struct Case {
        const char* what;
        bool encOn;
        int hevc;
        int kbps;
        LinkMessage msg;
        bool wantEncOn;
        int wantHevc;
        int wantKbps;
        uint32_t wantGenStep;
        const char* wantLog;  // nullptr: no line
    };
    const Case cases[] = {
        {"viewer left: off, fps 72, hevc, kbps 0 keeps the rate", true, 1, 80000, enableMsg(0, 72, 1, 0, 0), false, 1,
         80000, 1, "enable=0 72 fps hevc=1 0 kbps"},
        {"refresh-only while encoding: only a key frame", true, 1, 80000, enableMsg(1, 90, 0, 1, 20000), true, 1, 80000,
         0, nullptr},
        {"refresh-only while not encoding works as an enable", false, 1, 80000, enableMsg(1, 90, 0, 1, 20000), true, 0,
         20000, 1, "enable=1 90 fps hevc=0 20000 kbps"},
        {"same codec and rate while encoding: no reopen", true, 1, 30000, enableMsg(1, 90, 1, 0, 30000), true, 1, 30000,
         0, "enable=1 90 fps hevc=1 30000 kbps"},
        {"same codec, new rate while encoding: reopen", true, 1, 30000, enableMsg(1, 90, 1, 0, 40000), true, 1, 40000, 1,
         "enable=1 90 fps hevc=1 40000 kbps"},
        {"codec change while encoding: reopen", true, 1, 30000, enableMsg(1, 90, 0, 0, 30000), true, 0, 30000, 1,
         "enable=1 90 fps hevc=0 30000 kbps"},
        {"rate below range keeps the old one, logged as received", false, 0, 30000, enableMsg(1, 60, 7, 0, 4999), true,
         1, 30000, 1, "enable=1 60 fps hevc=7 4999 kbps"},
        {"rate above range", false, 1, 30000, enableMsg(1, 90, 1, 0, 400001), true, 1, 30000, 1,
         "enable=1 90 fps hevc=1 400001 kbps"},
        {"range ends are accepted", false, 1, 30000, enableMsg(1, 90, 1, 0, 400000), true, 1, 400000, 1,
         "enable=1 90 fps hevc=1 400000 kbps"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogFile log;
        g_encOn = c.encOn;
        g_hevc = c.hevc;
        g_kbps = c.kbps;
        g_needKey = false;
        uint32_t gen = g_cfgGen.load();
        LinkParser parser;
        feedAll(parser, c.msg);
        EXPECT_EQ(g_encOn.load(), c.wantEncOn);
        EXPECT_EQ(g_hevc.load(), c.wantHevc);
        EXPECT_EQ(g_kbps.load(), c.wantKbps);
        EXPECT_EQ(g_cfgGen.load() - gen, c.wantGenStep);
        EXPECT_TRUE(g_needKey.load());
        std::vector<std::string> want;
        if (c.wantLog) want.push_back(c.wantLog);
        EXPECT_EQ(log.lines(), want);
    }
    g_encOn = false;
}

// A headset at index 0 and two active controllers, against the recording SteamVR.
struct Tracking : ::testing::Test {
    FakeSteamVR vr;
    void SetUp() override {
        clearInterfaceCache();
        setDriverContext(&vr);
        resetEyeDistance();
        g_hmd.Activate(0);
    }
    void TearDown() override {
        g_hmd.Deactivate();
        g_ctrl[0].Deactivate();
        g_ctrl[1].Deactivate();
        clearInterfaceCache();
    }
};

TEST_F(Tracking, EyeDistanceFollowsChangesAboveHalfAMillimetreWithinRange) {
    struct Step {
        float ipd;
        bool applied;
    };
    const Step steps[] = {{0.064f, true}, {0.0643f, false}, {0.095f, false}, {0.04f, false},
                          {0.090f, false}, {0.0646f, true},  {0.0700f, true}};
    LinkParser parser;
    size_t calls = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.ipd);
        TrackPacket t;
        t.ipd = s.ipd;
        feedAll(parser, trackMsg(t));
        if (s.applied) calls++;
        ASSERT_EQ(vr.eyeToHead.size(), calls);
        if (s.applied) {
            auto& [l, r] = vr.eyeToHead.back();
            EXPECT_FLOAT_EQ(l.m[0][3], -s.ipd / 2);
            EXPECT_FLOAT_EQ(r.m[0][3], s.ipd / 2);
            for (int i = 0; i < 3; i++)
                for (int j = 0; j < 3; j++) EXPECT_EQ(l.m[i][j], i == j ? 1.0f : 0.0f);
            EXPECT_EQ(l.m[1][3], 0.0f);
            EXPECT_EQ(r.m[2][3], 0.0f);
        }
    }
}

TEST_F(Tracking, HeadPoseIsPushedOnlyWhileTheHeadsetIsActive) {
    TrackPacket t;
    t.pos[0] = 0.5f, t.pos[1] = 1.7f, t.pos[2] = -0.25f;
    t.rot[0] = 0.1f, t.rot[1] = 0.2f, t.rot[2] = 0.3f, t.rot[3] = 0.9f;
    LinkParser parser;
    feedAll(parser, trackMsg(t));
    ASSERT_EQ(vr.poses.size(), 1u);
    const vr::DriverPose_t& p = vr.poses[0].second;
    EXPECT_EQ(vr.poses[0].first, 0u);
    EXPECT_EQ(p.vecPosition[0], double(0.5f));
    EXPECT_EQ(p.vecPosition[1], double(1.7f));
    EXPECT_EQ(p.qRotation.w, double(0.9f));
    EXPECT_EQ(p.qRotation.x, double(0.1f));
    EXPECT_EQ(p.qRotation.z, double(0.3f));
    EXPECT_EQ(p.qWorldFromDriverRotation.w, 1.0);
    EXPECT_EQ(p.qDriverFromHeadRotation.w, 1.0);
    EXPECT_EQ(p.result, vr::TrackingResult_Running_OK);
    EXPECT_TRUE(p.poseIsValid);
    EXPECT_TRUE(p.deviceIsConnected);
    EXPECT_FALSE(p.willDriftInYaw);
    EXPECT_FALSE(p.shouldApplyHeadModel);

    size_t eyes = vr.eyeToHead.size();
    EXPECT_EQ(eyes, 1u);  // the first record's 0.063

    g_hmd.Deactivate();
    t.ipd = 0.07f;
    feedAll(parser, trackMsg(t));
    EXPECT_EQ(vr.poses.size(), 1u);
    EXPECT_EQ(vr.eyeToHead.size(), eyes);
}

TEST(LinkParserTest, FramesSplitJoinedOversizedAndShort) {
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> receives;
        std::vector<std::string> want;  // "type length"
        size_t leftOver;
    };
    auto cat = [](std::initializer_list<LinkMessage> ms) {
        std::vector<uint8_t> out;
        for (auto& m : ms) out.insert(out.end(), m.begin(), m.end());
        return out;
    };
    std::vector<uint8_t> q200(200, 1), q10(10, 1), k3(3, 7);
    LinkMessage big = {'F', 0x00, 0x40, 0x00, 0x01};  // 4 MiB + 1 announced
    LinkMessage atLimit = {'F', 0x00, 0x40, 0x00, 0x00};
    LinkMessage two = cat({linkFrame('K', k3.data(), 3), linkFrame('Q', q200.data(), 200)});
    LinkMessage one = linkFrame('Q', q200.data(), 200);
    const Case cases[] = {
        {"two frames in one receive", {two}, {"K 3", "Q 200"}, 0},
        {"one frame over three receives",
         {{one.begin(), one.begin() + 3}, {one.begin() + 3, one.begin() + 100}, {one.begin() + 100, one.end()}},
         {"Q 200"},
         0},
        {"a frame over 4 MiB drops everything buffered, frames behind it too",
         {cat({big, linkFrame('K', k3.data(), 3)}), linkFrame('K', nullptr, 0)},
         {"K 0"},
         0},
        {"exactly 4 MiB is waited for", {atLimit}, {}, 5},
        {"empty payload", {linkFrame('Z', nullptr, 0)}, {"Z 0"}, 0},
        {"a short tracking frame is still a frame", {linkFrame('Q', q10.data(), 10)}, {"Q 10"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LinkParser p;
        std::vector<std::string> got;
        for (auto& r : c.receives)
            p.feed(r.data(), r.size(), [&](uint8_t type, const uint8_t*, uint32_t len) {
                got.push_back(std::string(1, char(type)) + " " + std::to_string(len));
            });
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(p.buffered(), c.leftOver);
    }
}

TEST_F(Tracking, LongTrackingFrameUsesItsFirst129BytesAndShortOnesAreSkipped) {
    LinkParser parser;
    TrackPacket t;
    t.pos[0] = 3.0f;
    feedAll(parser, trackMsg(t, 200 - kTrackPacketSize));
    ASSERT_EQ(vr.poses.size(), 1u);
    EXPECT_EQ(vr.poses[0].second.vecPosition[0], 3.0);
    EXPECT_EQ(trackSnapshot().pos[0], 3.0f);

    std::vector<uint8_t> shortQ(128, 0);
    feedAll(parser, linkFrame('Q', shortQ.data(), shortQ.size()));
    uint8_t shortE[7] = {1, 90, 1, 0, 0, 0, 0};
    bool enc = g_encOn.load();
    uint32_t gen = g_cfgGen.load();
    feedAll(parser, linkFrame('E', shortE, 7));
    EXPECT_EQ(vr.poses.size(), 1u);
    EXPECT_EQ(g_encOn.load(), enc);
    EXPECT_EQ(g_cfgGen.load(), gen);
    // ...and what follows them is read as usual.
    g_needKey = false;
    feedAll(parser, linkFrame('K', nullptr, 0));
    EXPECT_TRUE(g_needKey.load());
}

TEST(SendQueue, EightMessagesDropTheFirstAndADroppedFrameAsksForAKeyFrame) {
    struct Case {
        char first;
        bool wantKey;
    };
    for (Case c : {Case{'F', true}, Case{'h', false}}) {
        SCOPED_TRACE(c.first);
        clearSendQueue();
        g_needKey = false;
        uint8_t p[1] = {0};
        queueSend(linkFrame(uint8_t(c.first), p, 1));
        for (int i = 1; i < 8; i++) {
            p[0] = uint8_t(i);
            queueSend(linkFrame(i % 2 ? 'h' : 'F', p, 1));
        }
        auto q = sendQueueSnapshot();
        ASSERT_EQ(q.size(), 7u);
        for (int i = 0; i < 7; i++) EXPECT_EQ(q[size_t(i)][5], i + 1);
        EXPECT_EQ(g_needKey.load(), c.wantKey);
    }
    clearSendQueue();
}

// The two link threads against a real listener on a free port.
struct LinkThreads : ::testing::Test {
    FakeSteamVR vr;
    LogFile log;
    std::thread net, send;
    void SetUp() override {
        clearInterfaceCache();
        setDriverContext(&vr);
    }
    void start(uint16_t port) {
        g_run = true;
        net = std::thread(netThread, port);
        send = std::thread(sendThread);
    }
    void stop() {
        stopLinkThreads();
        if (net.joinable()) net.join();
        if (send.joinable()) send.join();
    }
    void TearDown() override {
        stop();
        clearInterfaceCache();
        clearSendQueue();
    }
    static bool waitFor(const std::function<bool()>& f) {
        for (int i = 0; i < 1000; i++) {
            if (f()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST_F(LinkThreads, ConnectsActsOnTheHostSendsQueuedMessagesAndNoticesTheEnd) {
    TcpListener listener = TcpListener::listen("127.0.0.1", 0);
    ASSERT_TRUE(listener.valid());
    g_encOn = false;
    start(listener.port());
    TcpConn host = listener.accept();
    ASSERT_TRUE(host.valid());
    ASSERT_TRUE(waitFor([] { return linkConnected(); }));

    // An enable split across two writes.
    LinkMessage e = enableMsg(1, 90, 1, 0, 50000);
    ASSERT_TRUE(host.writeAll(e.data(), 3, Millis(2000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(host.writeAll(e.data() + 3, e.size() - 3, Millis(2000)));
    ASSERT_TRUE(waitFor([] { return g_encOn.load() && g_kbps.load() == 50000; }));

    uint8_t hp[9] = {1, 0x3F, 0, 0, 0, 0x3E, 0x80, 0, 0};
    queueSend(linkFrame('h', hp, 9));
    uint8_t got[14];
    ASSERT_TRUE(host.readExactly(got, 14, Millis(5000)));
    EXPECT_EQ(LinkMessage(got, got + 14), linkFrame('h', hp, 9));

    host.close();
    // (It reconnects at once, into the listener's backlog, so the log is what shows the end.)
    ASSERT_TRUE(waitFor([&] { return log.lines().size() >= 3; }));
    EXPECT_FALSE(g_encOn.load());
    // It connects again by itself.
    TcpConn again = listener.accept();
    ASSERT_TRUE(again.valid());
    ASSERT_TRUE(waitFor([] { return linkConnected(); }));
    stop();
    std::vector<std::string> want = {"connected to Zephyrcast app", "enable=1 90 fps hevc=1 50000 kbps",
                                     "disconnected from Zephyrcast app", "connected to Zephyrcast app",
                                     "disconnected from Zephyrcast app"};
    EXPECT_EQ(log.lines(), want);
}

TEST(HostConnection, SendsSmallMessagesAtOnceAndFailsQuietlyWithoutAHost) {
    TcpListener listener = TcpListener::listen("127.0.0.1", 0);
    TcpConn c = connectToHost(listener.port());
    ASSERT_TRUE(c.valid());
    EXPECT_TRUE(c.noDelay());
    TcpConn host = listener.accept();
    ASSERT_TRUE(host.valid());
    const uint16_t port = listener.port();
    listener.close();
    EXPECT_FALSE(connectToHost(port).valid());
}

TEST_F(LinkThreads, StopWakesEveryWaitWithAHostAndWithout) {
    // No host: the network thread sits in its reconnect pause; stop must end it well before the
    // pause would (the join is what is tested; a missed wake-up shows as a hang).
    for (int round = 0; round < 3; round++) {
        TcpListener gone = TcpListener::listen("127.0.0.1", 0);
        uint16_t port = gone.port();
        gone.close();
        start(port);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        stop();
        EXPECT_FALSE(g_run.load());
    }
    // A host that never sends: the receive is blocked, and the send thread is blocked on a full
    // socket buffer of a host that does not read.
    TcpListener listener = TcpListener::listen("127.0.0.1", 0);
    start(listener.port());
    TcpConn host = listener.accept();
    ASSERT_TRUE(waitFor([] { return linkConnected(); }));
    std::vector<uint8_t> big(1 << 20, 0x55);
    for (int i = 0; i < 7; i++) queueSend(linkFrame('F', big.data(), big.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop();
    EXPECT_FALSE(linkConnected());
}

}  // namespace
}  // namespace zc::vrd
