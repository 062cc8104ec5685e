/*
 * Tests one viewer connection over loopback. Each test opens a Viewer with the fixture's
 * ViewerEnv, whose services are hooks that record their calls. It then compares the bytes the
 * viewer reads, the recorded calls, the log lines and the shared viewer counters. SetUp resets
 * HostState, sets the PIN and shortens the deadlines. sync uses the reader's in-order echo as a
 * barrier, so checks run only after the host has acted on everything sent before.
 */
#include "host/link/viewer.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "host/link/reader.h"
#include "host/link/test_rig.h"

namespace zc {
namespace {

using namespace std::chrono_literals;
using test::helloBytes;
using test::Viewer;

// Joins the parts in order, so a hello and its proof, or a type byte and its payload, go out in
// one send.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }
// A whole 'I' message as the host frames it; the 5 bytes of framing are why an info line takes 5 +
// its length to read.
Bytes info(const std::string& s) { return *frameMessage('I', s.data(), s.size()); }
Bytes f32(float a, float b) {
    Bytes out;
    putF32(out, a);
    putF32(out, b);
    return out;
}
// A version 4 viewer sends these bytes right after its hello.
Bytes proofFor(const std::string& pin) {
    Digest d = expectedToken(pin);
    return Bytes(d.begin(), d.end());
}

// Waits until `pred` holds (the host works on its own threads); false after 5 s.
template <class P>
bool eventually(P pred) {
    // 500 tries 10 ms apart, then one last check, so the wait is about 5 s plus the time pred
    // itself takes.
    for (int i = 0; i < 500; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

class ViewerLink : public ::testing::Test {
protected:
    void SetUp() override {
        HostState.reset();
        HostState.pin = "123456";
        // Files count as verified, so the video, pad and VR answers depend only on the hooks each
        // test sets.
        filesVerified = true;
        env.services = &svc;
        env.lockout = &lockout;
        // Short hello and silence limits keep failing cases quick; the write limit keeps its
        // default of 5000 ms unless a test sets it.
        env.timings.hello = 3000ms;
        env.timings.silence = 5000ms;
        svc.monitorCount = [this] { return monitors.load(); };
        svc.videoReady = [this] { return videoReady.load(); };
        // No microphone by default, so info lines report mic=0 unless a test replaces this hook.
        svc.micFindDevice = [] { return -1; };
        record();
    }
    // Each viewer's teardown runs on the host's thread after the connection ends, hence the wait
    // for the count to reach zero.
    void TearDown() override { EXPECT_TRUE(eventually([] { return HostState.clients == 0; })); }

    // Every action hook writes one line into `rec`.
    void record() {
        svc.mouseButton = [this](ViewerId id, uint8_t b, bool down) {
            // The id goes into inputIds before the event goes into rec, so the two recorders line
            // up by position.
            inputIds.add(std::to_string(id));
            rec.add(fmt::format("mouseButton {} {}", b, down));
        };
        svc.moveMouse = [this](int64_t m, float x, float y) { rec.add(fmt::format("moveMouse {} {} {}", m, x, y)); };
        svc.keyEvent = [this](ViewerId id, uint16_t vk, bool down) {
            inputIds.add(std::to_string(id));
            rec.add(fmt::format("keyEvent {} {}", vk, down));
        };
        svc.inputViewerGone = [this](ViewerId id) { inputIds.add("gone " + std::to_string(id)); };
        svc.wheelEvent = [this](int16_t d) { rec.add(fmt::format("wheelEvent {}", d)); };
        svc.typeText = [this](const std::string& t) { rec.add("typeText [" + t + "]"); };
        svc.setClipboard = [this](const std::string& t) { rec.add("setClipboard [" + t + "]"); };
        svc.padUpdate = [this](uint16_t b, uint8_t lt, uint8_t rt, int16_t lx, int16_t ly, int16_t rx, int16_t ry) {
            rec.add(fmt::format("padUpdate {} {} {} {} {} {} {}", b, lt, rt, lx, ly, rx, ry));
        };
        svc.padClose = [this] { rec.add("padClose"); };
        svc.micPlay = [this](const Bytes& b) { rec.add(fmt::format("micPlay {}", b.size())); };
        svc.micClose = [this] { rec.add("micClose"); };
        svc.vrSetEnabled = [this](VrFlag f, const Writer& w, const std::array<uint8_t, 8>& cfg) {
            // Only whether the flag is nonzero and a writer was given is recorded, because the
            // flag differs per connection.
            rec.add(fmt::format("vrSetEnabled [{}] {}", fmt::join(cfg, " "), f != 0 && bool(w)));
        };
        svc.logVRInput = [this](const Bytes& b) { rec.add(fmt::format("logVRInput {}", b.size())); };
        svc.vrToDriver = [this](uint8_t t, const Bytes& b) { rec.add(fmt::format("vrToDriver {:c} {}", char(t), b.size())); };
        svc.saveHeadsetLog = [this](const std::string& a, const Bytes& b) {
            // The address is the viewer's, which the expected rows write as ADDR.
            rec.add(fmt::format("saveHeadsetLog {} {}", a, b.size()));
        };
    }

    // Connects and passes the hello; returns the viewer with the hello reply consumed.
    std::unique_ptr<Viewer> join(uint8_t version) {
        auto v = std::make_unique<Viewer>(env);
        Bytes h = helloBytes(version, "123456");
        // Only version 4 and later viewers send the proof.
        if (version >= 4) h = cat({h, proofFor("123456")});
        EXPECT_TRUE(v->send(h));
        // The reply is 'O', 'K' and the monitor count; below version 3 nothing else precedes the
        // viewer's own traffic.
        EXPECT_EQ(v->read(3).size(), 3u);
        return v;
    }

    // The reader handles messages in order, so once the echo of an 'N' is back, everything sent
    // before it has been acted on. True when the echo is the next message from the host.
    bool sync(Viewer& v) {
        // The first byte counts syncs, so an echo from an earlier sync cannot match this tag.
        uint8_t tag[4] = {uint8_t(++syncs_), 0xA5, 0x5A, 7};
        v.send(cat({{'N'}, Bytes(tag, tag + 4)}));
        auto [type, body] = v.frame();
        return type == 'N' && body == Bytes(tag, tag + 4);
    }

    test::LogCapture log;
    test::Recorder rec;
    // The viewer named by each key and button hook call, and "gone ID" for each viewer's end:
    // kept apart from `rec` because the end's place among the closing hooks is not fixed.
    test::Recorder inputIds;
    ViewerServices svc;
    MonoTime now = monoNow();
    // The lockout's clock reads `now`, so a test can file failures in the past by moving it back.
    PinLockout lockout{[this] { return now; }};
    ViewerEnv env;
    // Atomic because the hooks read them on the host's threads.
    std::atomic<size_t> monitors{1};
    std::atomic<bool> videoReady{false};

private:
    int syncs_ = 0;
};

TEST_F(ViewerLink, HelloRefusals) {
    const std::string ip = "127.0.0.1";
    Bytes v4 = helloBytes(4, "123456");
    // A bad or lower-case magic ends the connection with no reply, before the lockout is asked. So
    // "bad magic" keeps its 61 s old failure (1 after), and six failures give no "NO". Six fresh
    // failures block the address: "NO", no log line, count unchanged. A wrong PIN prunes the old
    // failure and adds one, giving 1. A v4 viewer that hangs up before its proof is still logged
    // and counted. A 31-byte proof waits out the hello deadline, then 2 becomes 3.
    struct Case {
        const char* name;
        Bytes send;
        bool hangUp;             // the viewer closes right after sending
        int failuresBefore;      // recorded now
        bool oldFailure;         // one more, 61 s old: pruned only if the table is consulted
        const char* reply;       // nullptr: the connection just closes
        const char* logTail;     // "" : nothing logged
        int failuresAfter;       // on record afterwards
    } cases[] = {
        {"bad magic", helloBytes(3, "123456", "ZCSX"), false, 0, true, nullptr, "", 1},
        {"lower-case magic", helloBytes(3, "123456", "zcst"), false, 6, false, nullptr, "", 6},
        {"blocked", helloBytes(0, "123456"), false, 6, false, "NO", "", 6},
        {"wrong pin", helloBytes(0, "123457"), false, 0, true, "NO", "wrong PIN", 1},
        {"wrong pin v4", helloBytes(4, "654321"), false, 0, false, "NO", "wrong PIN", 1},
        {"v4 proof missing", v4, true, 0, false, nullptr, "failed app pairing check", 1},
        {"v4 proof short", cat({v4, Bytes(31, 0)}), false, 2, false, "NO", "failed app pairing check", 3},
        {"v4 proof wrong", cat({v4, proofFor("654321")}), false, 0, false, "NO", "failed app pairing check", 1},
    };
    env.timings.hello = 500ms;  // the short proof waits for the rest until then
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lockout.clear();
        if (c.oldFailure) {
            // The old failure is filed 61 s back, then the clock returns to the present, so every
            // later failure is fresh.
            now = monoNow() - 61s;
            lockout.failed(ip);
        }
        now = monoNow();
        for (int i = 0; i < c.failuresBefore; ++i) lockout.failed(ip);
        size_t lines = log.count();
        Viewer v(env);
        v.send(c.send);
        // The viewer closes its own side, so no reply is read and the host is not expected to
        // close first.
        if (c.hangUp) {
            v.conn.shutdownBoth();
        } else if (c.reply) {
            EXPECT_EQ(v.read(2), str(c.reply));
        }
        if (!c.hangUp) {
            EXPECT_TRUE(v.closedByHost());
        }
        v.join();
        auto after = log.lines();
        // A refusal that logs adds exactly one line, ending in the given reason; silent refusals
        // add none.
        if (*c.logTail) {
            ASSERT_EQ(after.size(), lines + 1);
            EXPECT_EQ(after.back(), "rejected connection from " + v.address + " " + c.logTail);
        } else {
            EXPECT_EQ(after.size(), lines);
        }
        EXPECT_EQ(lockout.failures(ip), size_t(c.failuresAfter));
    }
    EXPECT_EQ(HostState.clients, 0);
}

TEST_F(ViewerLink, AddressLooksLikeItIsLogged) {
    test::LoopbackPair p;
    EXPECT_TRUE(std::regex_match(remoteAddress(p.host), std::regex(R"(127\.0\.0\.1:\d+)")));
    TcpListener l = TcpListener::listen("::1", 0);
    if (!l.valid()) GTEST_SKIP() << "no IPv6 loopback";
    TcpConn c = TcpConn::connect("::1", l.port(), 2000ms);
    TcpConn h = l.accept();
    EXPECT_TRUE(std::regex_match(remoteAddress(h), std::regex(R"(\[::1\]:\d+)"))) << remoteAddress(h);
}

TEST_F(ViewerLink, VersionsGetTheirStreamKind) {
    videoReady = true;
    // The reply's third byte must be 44: one byte holds only 300 − 256, as the read below expects.
    monitors = 300;
    svc.padDriverPresent = [] { return true; };
    {
        std::lock_guard<std::mutex> g(HostState.lock);
        HostState.lastPicture = std::make_shared<const Bytes>(Bytes{0xFF, 0xD8, 0xFF, 0xD9});
    }
    struct Case {
        uint8_t version;
        bool verified;
        std::vector<std::string> infos;
        std::atomic<int32_t>* counter;
        bool lastPicture;
    } cases[] = {
        {0, true, {}, &pictureViewers, true},
        {1, true, {}, &pictureViewers, true},
        {2, true, {}, &deltaViewers, false},
        {3, true, {"mode=video", "pad=1", "log=1", "mic=0"}, &videoViewers, false},
        {3, false, {"mode=delta", "pad=0", "log=1", "mic=0"}, &deltaViewers, false},
        {4, true, {"mode=video", "pad=1", "log=1", "mic=0"}, &videoViewers, false},
        {9, true, {"mode=video", "pad=1", "log=1", "mic=0"}, &videoViewers, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.version));
        SCOPED_TRACE(c.verified);
        filesVerified = c.verified;
        int32_t before = c.counter->load();
        // Only picture viewers keep their picture subscription, so the count rises by one for them
        // alone and is back at its start once the viewer has gone.
        size_t pictureSubs = pictureHub().subscribers();
        Viewer v(env);
        Bytes h = helloBytes(c.version, "123456");
        if (c.version >= 4) h = cat({h, proofFor("123456")});
        v.send(h);
        EXPECT_EQ(v.read(3), (Bytes{'O', 'K', 44}));  // 300 monitors
        for (const std::string& line : c.infos) EXPECT_EQ(v.read(5 + line.size()), info(line));
        if (c.lastPicture) {
            EXPECT_EQ(v.frame(), std::make_pair(uint8_t('F'), Bytes{0xFF, 0xD8, 0xFF, 0xD9}));
        }
        // sync also shows that nothing beyond the expected messages came first.
        ASSERT_TRUE(sync(v));
        EXPECT_EQ(c.counter->load(), before + 1);
        EXPECT_EQ(HostState.clients, 1);
        EXPECT_EQ(pictureHub().subscribers(), pictureSubs + (c.counter == &pictureViewers));
        EXPECT_TRUE(log.has("viewer connected: " + v.address + " clients: 1"));
        // The viewer hangs up; after join the counter, the subscription count and the "viewer
        // left" line must show the teardown ran.
        v.conn.shutdownBoth();
        v.join();
        EXPECT_EQ(c.counter->load(), before);
        EXPECT_EQ(pictureHub().subscribers(), pictureSubs);
        EXPECT_TRUE(log.has("viewer left: " + v.address));
    }
}

TEST_F(ViewerLink, Version3OnTwoMonitorsWithoutVideoGetsExactly) {
    monitors = 2;
    struct Case {
        bool pad, mic, vr;
        Bytes tail;
    } cases[] = {
        {false, true, true, cat({info("pad=0"), info("log=1"), info("mic=1"), info("vr=avail")})},
        {true, false, false, cat({info("pad=1"), info("log=1"), info("mic=0")})},
    };
    for (const Case& c : cases) {
        // The hooks hold c by reference; each c lives through its whole pass, during which the
        // hello asks them.
        svc.padDriverPresent = [&] { return c.pad; };
        svc.micFindDevice = [&] { return c.mic ? 0 : -1; };
        svc.vrAvailable = [&] { return c.vr; };
        Viewer v(env);
        v.send(helloBytes(3, "123456"));
        // 0x4F 0x4B is "OK" and 0x02 the two monitors. 0x49 is 'I' with a four-byte length of 10,
        // the size of "mode=delta". "vr=avail" appears only when vrAvailable says yes, and mic=1
        // when the device index is 0.
        Bytes want = cat({{0x4F, 0x4B, 0x02}, {0x49, 0, 0, 0, 0x0A}, str("mode=delta"), c.tail});
        EXPECT_EQ(v.read(want.size()), want);
        EXPECT_TRUE(sync(v));  // nothing else came first
    }
}

// Messages that act on the PC only while control is on, and the ones that always act. Key and
// button releases always reach their hooks: the input side lets go of what a viewer pressed
// before control went off.
TEST_F(ViewerLink, ReaderTable) {
    Bytes q(129, 0);
    q[0] = 'Q';
    // Numbers in messages are big-endian: 'K' 0x01 0x02 is key 258, and 'W' 0xFF 0xFD is −3. 'G'
    // carries buttons 0x0012 = 18, triggers 5 and 250, then sticks 0x8000 = −32768, 0x7FFF =
    // 32767, 1 and 0xFFFF = −1. 'C' and 'L' carry a length before their text. Rows with ctl act
    // only while control is on.
    struct Row {
        Bytes msg;
        std::vector<std::string> calls;
        bool ctl;
    } rows[] = {
        {{'B', 1, 1}, {"mouseButton 1 true"}, true},
        {{'B', 2, 2}, {"mouseButton 2 false"}, false},
        {cat({{'C', 0, 3}, str("abc")}), {"setClipboard [abc]"}, true},
        {{'K', 0, 0x41, 1}, {"keyEvent 65 true"}, true},
        {{'K', 0x01, 0x02, 0}, {"keyEvent 258 false"}, false},
        {cat({{'M'}, f32(0.25f, 0.75f)}), {"moveMouse 0 0.25 0.75"}, true},
        {cat({{'T', 2}, str("hi")}), {"typeText [hi]"}, true},
        {{'T', 0}, {"typeText []"}, true},
        {{'W', 0xFF, 0xFD}, {"wheelEvent -3"}, true},
        {{'G', 0x00, 0x12, 5, 250, 0x80, 0x00, 0x7F, 0xFF, 0, 1, 0xFF, 0xFF}, {"padUpdate 18 5 250 -32768 32767 1 -1"}, true},
        {{'a', 0, 4, 1, 2, 3, 4}, {"micPlay 4"}, false},
        {cat({{'Q'}, Bytes(129, 9)}), {"logVRInput 129", "vrToDriver Q 129"}, false},
        {{'D', 1, 60, 0, 0, 0, 0, 39, 16}, {"vrSetEnabled [1 60 0 0 0 0 39 16] true"}, false},
        {cat({{'L', 0, 0, 0, 5}, str("hello")}), {"saveHeadsetLog ADDR 5"}, false},
        {{'P'}, {}, false},
    };
    // Each pass joins a fresh version 2 viewer; with control off, rows marked ctl must give no
    // calls at all.
    for (bool control : {true, false}) {
        SCOPED_TRACE(control);
        HostState.control = control;
        auto v = join(2);
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(1, char(r.msg[0])));
            ASSERT_TRUE(v->send(r.msg));
            // Syncing after each row leaves rec holding exactly that row's calls.
            ASSERT_TRUE(sync(*v));
            std::vector<std::string> want;
            if (control || !r.ctl)
                for (std::string c : r.calls) want.push_back(std::regex_replace(c, std::regex("ADDR"), v->address));
            EXPECT_EQ(rec.take(), want);
        }
        // The button log line does not depend on control, and only changes are logged.
        EXPECT_TRUE(log.has("gamepad buttons 0x0012 lt 5 rt 250"));
        EXPECT_TRUE(log.has("VR request from " + v->address + ": enable=1 cfg=[1 60 0 0 0 0 39 16]"));
        // Dropping the only viewer waits for its teardown, which closes the pad and then the
        // microphone.
        v.reset();
        std::vector<std::string> closing{"padClose", "micClose"};
        EXPECT_EQ(rec.take(), closing);
    }
    // Across both passes the buttons line appears twice, once in each.
    size_t buttonLines = 0;
    for (const auto& l : log.lines()) buttonLines += l.rfind("gamepad buttons", 0) == 0;
    EXPECT_EQ(buttonLines, 2u);
}

// The input hooks name the viewer each event came from, and hear once that it has gone, after
// its last event: that is what lets the input side release what a dropped viewer held.
TEST_F(ViewerLink, InputHooksNameTheViewerAndHearItLeave) {
    // Two viewers at once; events alternate between them with a sync after each, which fixes their
    // order in inputIds.
    auto a = join(2);
    auto b = join(2);
    ASSERT_TRUE(a->send({'K', 0, 0x10, 1}));
    ASSERT_TRUE(sync(*a));
    ASSERT_TRUE(b->send({'B', 0, 1}));
    ASSERT_TRUE(sync(*b));
    ASSERT_TRUE(a->send({'B', 1, 1}));
    ASSERT_TRUE(sync(*a));
    std::vector<std::string> ids = inputIds.take();
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0], ids[2]) << "one viewer, one name";
    EXPECT_NE(ids[0], ids[1]) << "two viewers, two names";
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"keyEvent 16 true", "mouseButton 0 true", "mouseButton 1 true"}));

    a.reset();  // returns once the host is done with the viewer
    // Each viewer's end is reported once, with its own id, when it goes.
    EXPECT_EQ(inputIds.take(), (std::vector<std::string>{"gone " + ids[0]}));
    b.reset();
    EXPECT_EQ(inputIds.take(), (std::vector<std::string>{"gone " + ids[1]}));
}

TEST_F(ViewerLink, GamepadButtonsAreLoggedOnChange) {
    auto v = join(2);
    auto pad = [](uint16_t b) {
        // A 'G' message of 13 bytes: the type, the buttons and zeros for the other 10 payload
        // bytes.
        Bytes m{'G'};
        putU16(m, b);
        m.resize(13, 0);
        return m;
    };
    // Of five messages only three log: the first 0x0000 and the repeated 0x1000 change nothing.
    for (uint16_t b : {0x0000, 0x1000, 0x1000, 0x0001, 0x0000}) v->send(pad(b));
    ASSERT_TRUE(sync(*v));
    std::vector<std::string> got;
    for (const auto& l : log.lines())
        if (l.rfind("gamepad buttons", 0) == 0) got.push_back(l);
    EXPECT_EQ(got, (std::vector<std::string>{"gamepad buttons 0x1000 lt 0 rt 0", "gamepad buttons 0x0001 lt 0 rt 0",
                                             "gamepad buttons 0x0000 lt 0 rt 0"}));
}

TEST_F(ViewerLink, SettingsFromViewer) {
    HostState.control = false;  // settings are not input: they apply either way
    struct Row {
        uint8_t monitor, quality;
        uint16_t width;
        uint8_t fps, flags;
        // Out-of-range values leave the setting as it was. Quality is accepted from 20 to 95,
        // width from 640 to 3840 and fps from 10 to 120. The first row keeps 70 and 1600, the
        // values in place after SetUp. The third row keeps 95, 640 and 10 from the second. Any
        // monitor byte is taken. HEVC follows the lowest flag bit: 3 and 0xFF set it, 0, 2 and
        // 0xFE don't.
        Settings want;
    } rows[] = {
        {200, 10, 4000, 100, 3, {200, 70, 1600, 100, true}},
        {1, 95, 640, 10, 0, {1, 95, 640, 10, false}},
        {2, 19, 639, 9, 2, {2, 95, 640, 10, false}},
        {3, 20, 3840, 120, 0xFF, {3, 20, 3840, 120, true}},
        {255, 96, 3841, 121, 0xFE, {255, 20, 3840, 120, false}},
    };
    auto v = join(2);
    for (const Row& r : rows) {
        Bytes m{'S', r.monitor, r.quality};
        putU16(m, r.width);
        m.push_back(r.fps);
        m.push_back(r.flags);
        v->send(m);
        ASSERT_TRUE(sync(*v));
        Settings got;
        {
            std::lock_guard<std::mutex> g(HostState.lock);
            got = HostState.settings;
        }
        EXPECT_EQ(got, r.want) << int(r.monitor);
        // Every settings message is logged with the values then in force.
        EXPECT_EQ(log.lines().back(), fmt::format("settings from viewer: monitor {} quality {} width {} fps {} hevc {}",
                                                  r.want.Monitor, r.want.Quality, r.want.MaxW, r.want.FPS,
                                                  r.want.HEVC));
    }
    // Pointer moves go to the monitor now chosen.
    HostState.control = true;
    v->send(cat({{'M'}, f32(1, 0)}));
    ASSERT_TRUE(sync(*v));
    // The pointer goes to monitor 255, set by the last row.
    EXPECT_EQ(rec.take(), std::vector<std::string>{"moveMouse 255 1 0"});
}

TEST_F(ViewerLink, ConnectionEnders) {
    // 0x41 is a type the reader doesn't know. The upload declares 0x000493E1 bytes, one over the
    // largest accepted. The short 'G' carries 2 of its 12 payload bytes, so the reader keeps
    // waiting. silence sends nothing, and the 400 ms limit ends it.
    struct Case {
        const char* name;
        Bytes send;
        const char* logLine;  // before "viewer left:"
    } cases[] = {
        {"unknown type", {0x41, 1, 2, 3}, "unknown message type 0x41 from ADDR - closing"},
        {"upload too long", {'L', 0x00, 0x04, 0x93, 0xE1}, nullptr},  // 300,001
        {"short payload", {'G', 1, 2}, nullptr},
        {"silence", {}, nullptr},
    };
    env.timings.silence = 400ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t unknownBefore = msgCounts[0x41];
        auto v = join(2);
        if (!c.send.empty()) v->send(c.send);
        // Only the short payload leaves the host waiting for more, so the viewer closes instead.
        if (c.name == std::string("short payload")) {
            v->conn.shutdownBoth();
        } else {
            EXPECT_TRUE(v->closedByHost());
        }
        v->join();
        auto lines = log.lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back(), "viewer left: " + v->address);
        if (c.logLine) {
            EXPECT_EQ(lines[lines.size() - 2], std::regex_replace(c.logLine, std::regex("ADDR"), v->address));
        }
        // The unknown-type counter rises by exactly one in the 0x41 case and not at all otherwise.
        EXPECT_EQ(msgCounts[0x41] - unknownBefore, uint64_t(!c.send.empty() && c.send[0] == 0x41));
        // Only the closing hooks run; the oversized upload never reaches saveHeadsetLog.
        EXPECT_EQ(rec.take(), (std::vector<std::string>{"padClose", "micClose"}));  // nothing saved
    }
}

TEST_F(ViewerLink, LargestUploadAndKeepAlive) {
    env.timings.silence = 400ms;
    auto v = join(2);
    // The length field says exactly 300000, which is accepted and saved whole.
    Bytes up = cat({{'L', 0x00, 0x04, 0x93, 0xE0}, Bytes(300000, 'x')});  // 300,000
    v->send(up);
    ASSERT_TRUE(sync(*v));
    EXPECT_EQ(rec.take(), std::vector<std::string>{"saveHeadsetLog " + v->address + " 300000"});
    // Keep-alives a little under the silence limit hold the connection for several limits.
    for (int i = 0; i < 8; ++i) {
        // Eight sends 150 ms apart span 1.2 s, three times the 400 ms limit, with no gap as long
        // as the limit.
        std::this_thread::sleep_for(150ms);
        v->send({'P'});
    }
    EXPECT_TRUE(sync(*v));
}

TEST_F(ViewerLink, EchoAndCounts) {
    auto v = join(2);
    uint64_t before = msgCounts['N'];
    v->send({'N', 1, 2, 3, 4});
    // The echo is framed like every host message: 'N', a four-byte length of 4, then the body.
    EXPECT_EQ(v->read(9), (Bytes{0x4E, 0, 0, 0, 4, 1, 2, 3, 4}));
    EXPECT_EQ(msgCounts['N'] - before, 1u);
}

TEST_F(ViewerLink, DeltaViewerGetsAcksAndItsSender) {
    std::shared_ptr<AckQueue> acks;
    std::promise<void> started;
    // The sender writes one band, reports that it started, then waits on the done signal for up to
    // 10 s.
    svc.deltaSender = [&](const Writer& w, std::shared_ptr<AckQueue> a, std::shared_ptr<DoneSignal> done) {
        acks = a;
        w(*frameMessage('D', "band", 4));
        started.set_value();
        done->waitFor(10s);
    };
    auto v = join(2);
    started.get_future().wait();
    EXPECT_EQ(v->frame(), std::make_pair(uint8_t('D'), str("band")));
    // Twenty acks against a queue made with room for 16.
    for (int i = 0; i < 20; ++i) v->send({'R'});
    ASSERT_TRUE(sync(*v));
    EXPECT_EQ(acks->size(), 16u);  // beyond 16 outstanding they are dropped
    v.reset();                      // the sender sees the done signal and the viewer is gone
}

TEST_F(ViewerLink, StalledDeltaViewerIsDroppedAndServedOnReconnect) {
    // Each write gets 1 s, so a viewer that stops reading fails a write after about that long.
    env.timings.write = 1000ms;
    // A sender with far more to say than the socket buffers hold while the viewer reads nothing;
    // like the real one it ends at the first failed write.
    const Bytes band(256 << 10, 0x5A);
    svc.deltaSender = [&](const Writer& w, std::shared_ptr<AckQueue>, std::shared_ptr<DoneSignal> done) {
        // The sender ends at its first failed write or once done closes.
        while (!done->closed() && w(*frameMessage('D', band.data(), band.size()))) {
        }
    };
    auto v = join(2);
    // The viewer stops reading for 7 s, as a headset taken off does, but its keep-alives go on.
    const MonoTime stalled = monoNow();
    bool gone = false;
    while (!gone && monoNow() - stalled < 7s) {
        // Keep-alives every 250 ms stay well inside the 5 s silence limit, so only the failed
        // write can end this connection.
        v->send({'P'});
        std::this_thread::sleep_for(250ms);
        gone = HostState.clients == 0;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(monoNow() - stalled);
    ASSERT_TRUE(gone) << "still connected after 7 s of keep-alives";
    // The time from the stall to the teardown is kept in the test report.
    RecordProperty("teardown_ms", int(took.count()));
    EXPECT_TRUE(log.has("viewer left: " + v->address));
    EXPECT_TRUE(eventually([] { return deltaViewers == 0; }));
    // What had reached the viewer's buffers ends with the connection.
    uint8_t buf[65536];
    // Drain until the read returns 0 or less; timedOut false then means the host closed the
    // stream, not that 3 s passed.
    while (v->conn.readSome(buf, sizeof buf, 3000ms) > 0) {
    }
    EXPECT_FALSE(v->conn.timedOut());
    v.reset();

    // The headset comes back and is served again.
    auto again = join(2);
    // The new connection's first message is a whole band, so its framing starts clean.
    auto [type, body] = again->frame();
    EXPECT_EQ(type, 'D');
    EXPECT_EQ(body.size(), band.size());
    EXPECT_EQ(HostState.clients, 1);
}

TEST_F(ViewerLink, VideoViewerGetsItsQueue) {
    videoReady = true;
    MsgQueuePtr vq;
    std::vector<std::string> unsubs;
    svc.vSubscribe = [&](Wake* w) {
        // A queue for 8 messages that wakes the viewer's send loop, with two frames already in it
        // before the hello reply.
        vq = std::make_shared<MsgQueue>(8, w);
        vq->offer(frameMessage('V', "\x01k", 2));
        vq->offer(frameMessage('V', "\x00p", 2));
        return VideoSub{vq, nullptr};
    };
    svc.vUnsubscribe = [&](const VideoSub& s) { unsubs.push_back(s.queue == vq ? "same" : "other"); };
    auto v = join(3);
    // Version 3 with video ready gets four info lines, with no vr line because vrAvailable is
    // unset.
    for (int i = 0; i < 4; ++i) v->frame();  // info messages
    EXPECT_EQ(v->frame(), std::make_pair(uint8_t('V'), Bytes{1, 'k'}));
    EXPECT_EQ(v->frame(), std::make_pair(uint8_t('V'), Bytes{0, 'p'}));
    // A frame offered after the viewer started still arrives.
    vq->offer(frameMessage('V', "\x00q", 2));
    EXPECT_EQ(v->frame(), std::make_pair(uint8_t('V'), Bytes{0, 'q'}));
    v.reset();
    // The teardown unsubscribes exactly once, with the same queue it was given.
    EXPECT_EQ(unsubs, std::vector<std::string>{"same"});
}

TEST_F(ViewerLink, EveryViewerGetsAuxMessagesAndTheLastOneClosesThePad) {
    std::atomic<uint16_t> rumble{0};
    // padOpen is unset, so the rumble poller never sleeps: it asks every 40 ms and sends 'H' on
    // each change.
    svc.padRumble = [&] { return rumble.load(); };
    auto a = join(2);
    auto b = join(0);
    ASSERT_TRUE(sync(*a));
    ASSERT_TRUE(sync(*b));
    auxHub().pub(frameMessage('C', "clip", 4));
    EXPECT_EQ(a->frame(), std::make_pair(uint8_t('C'), str("clip")));
    EXPECT_EQ(b->frame(), std::make_pair(uint8_t('C'), str("clip")));
    rumble = 0x1234;
    // The value goes out big-endian.
    EXPECT_EQ(a->frame(), std::make_pair(uint8_t('H'), Bytes{0x12, 0x34}));
    EXPECT_EQ(b->frame(), std::make_pair(uint8_t('H'), Bytes{0x12, 0x34}));
    rumble = 0;
    EXPECT_EQ(a->frame(), std::make_pair(uint8_t('H'), Bytes{0, 0}));
    // a leaves while b stays: the client count falls from 2 to 1, so the pad stays open and only
    // the microphone closes.
    a.reset();
    EXPECT_EQ(rec.take(), std::vector<std::string>{"micClose"});  // b still there: pad stays open
    EXPECT_EQ(HostState.clients, 1);
    b.reset();
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"padClose", "micClose"}));
}

// The capture loop picks its work by the mix of viewers and the system-sound task sleeps while
// nobody listens: both hear of each change of the counts as it happens.
TEST_F(ViewerLink, ViewerCountChangesWakeTheCaptureAndTheSoundTask) {
    test::Recorder woken;
    svc.wakeCapture = [&] {
        // Records the counts seen when the hook is called, so each line shows the state just after
        // a change.
        woken.add(fmt::format("clients {} picture {} delta {} video {}", HostState.clients.load(), pictureViewers.load(),
                              deltaViewers.load(), videoViewers.load()));
    };
    // A zero wait only reports whether the sound task's wake was notified, consuming that
    // notification.
    auto sound = [] { return HostState.clientsWake.waitFor(0ms); };
    sound();  // whatever an earlier test left
    // A leaving viewer's teardown runs on the host's thread after the connection ended.
    auto nextWake = [&] {
        std::vector<std::string> got;
        eventually([&] {
            for (auto& w : woken.take()) got.push_back(w);
            return !got.empty();
        });
        return got;
    };
    auto a = join(2);
    // The reader starts after the hello counted the viewer, so once sync returns the wake has
    // already happened and take needs no wait.
    ASSERT_TRUE(sync(*a));
    EXPECT_EQ(woken.take(), std::vector<std::string>{"clients 1 picture 0 delta 1 video 0"});
    EXPECT_TRUE(sound());
    auto b = join(0);
    ASSERT_TRUE(sync(*b));
    EXPECT_EQ(woken.take(), std::vector<std::string>{"clients 2 picture 1 delta 1 video 0"});
    EXPECT_TRUE(sound());
    a.reset();
    // The leaving viewer's teardown may still be running, so this waits for its line.
    EXPECT_EQ(nextWake(), std::vector<std::string>{"clients 1 picture 1 delta 0 video 0"});
    EXPECT_TRUE(sound());
    b.reset();
    EXPECT_EQ(nextWake(), std::vector<std::string>{"clients 0 picture 0 delta 0 video 0"});
    EXPECT_TRUE(sound());
}

TEST_F(ViewerLink, WriterFailsForGoodOnceAWriteFailed) {
    test::LoopbackPair p;
    // A 200 ms limit for each whole message.
    ViewerConn vc(std::move(p.host), 200ms);
    EXPECT_TRUE(vc.write(Bytes{1, 2, 3}));
    Bytes big(32 << 20, 0);  // more than the socket buffers hold while nobody reads
    // 32 MiB cannot fit while nothing reads, so the write times out, returns false and marks the
    // connection broken.
    EXPECT_FALSE(vc.write(big));
    // Drain what did go out; the stream now ends inside a message, so nothing more may follow.
    std::thread drain([&] {
        uint8_t buf[65536];
        while (p.peer.readSome(buf, sizeof buf, 500ms) > 0) {
        }
    });
    std::this_thread::sleep_for(100ms);
    // Even with room made by the drain, later writes fail: part of a message already went out.
    EXPECT_FALSE(vc.write(Bytes{4}));
    // Closing ends the peer's stream, so the drain's read returns and the thread can be joined.
    vc.close();
    drain.join();
}

}  // namespace
}  // namespace zc
