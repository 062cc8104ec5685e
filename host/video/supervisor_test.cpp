// The supervisor against the real ffmpeg behind the stand-in that turns the Windows screen
// inputs into a moving test picture.
#include "host/video/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/test_thread.h"
#include "host/core/log.h"
#include "host/core/test_support.h"
#include "host/picture/monitors.h"
#include "host/video/args.h"
#include "host/video/encoders.h"
#include "host/link/viewer.h"
#include "host/video/publish.h"
#include "host/video/test_monitors.h"
#include "host/video/video_link.h"
#include "host/vr/vr_state.h"

namespace zc {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = 15s) {
    const auto end = monoNow() + limit;
    while (monoNow() < end) {
        if (pred()) return true;
        sleepMs(20);
    }
    return pred();
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

FfmpegChildPtr child() {
    std::lock_guard<std::mutex> g(videoState.lock);
    return videoState.ffmpegProc;
}

// A copy of videoState under its lock, for the fields a test looks at.
struct Seen {
    Vcfg running;
    int grabber;
};
Seen seen() {
    std::lock_guard<std::mutex> g(videoState.lock);
    return {videoState.runningCfg, videoState.grabber};
}

void setVR(bool on) {
    std::lock_guard<std::mutex> g(VRState.lock);
    VRState.enabled = on;
}

void setQuality(int64_t q) {
    std::lock_guard<std::mutex> g(HostState.lock);
    HostState.settings.Quality = q;
}

class Supervisor : public ::testing::Test {
protected:
    void SetUp() override {
        videoState.reset();
        HostState.reset();
        setVR(false);
        setTestMonitors({Rect{0, 0, 320, 240}, Rect{320, 0, 960, 240}});
        {
            std::lock_guard<std::mutex> g(HostState.lock);
            HostState.settings = Settings{0, 20, 640, 30, false};
        }
        bin = tmp.file("bin");
        makeDirs(bin);
        savedPath = getEnv("PATH");
        setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
        for (const char* v : kEnv) unsetenv(v);
        setenv("ZC_STANDIN_LOG", tmp.file("runs.txt").c_str(), 1);
        ASSERT_TRUE(openLog(tmp.path()));
    }
    void TearDown() override {
        quit = true;
        if (task.joinable()) task.join();
        auto last = child();
        stopFFmpeg();
        if (last) last->waitEnded(5s);
        for (auto& s : subs) vUnsubscribe(s);
        closeLog();
        setVR(false);
        setenv("PATH", savedPath.c_str(), 1);
        for (const char* v : kEnv) unsetenv(v);
        videoState.reset();
    }

    void useStandIn() {
        std::filesystem::create_symlink(ZC_FFMPEG_STANDIN, joinPath(bin, "ffmpeg"));
    }
    void run() {
        task = std::thread([this] {
            videoSupervisor(&quit);
            ended = true;
        });
    }
    VSubPtr subscribe() {
        subs.push_back(vSubscribe().sub);
        return subs.back();
    }
    std::string log() { return test::slurp(tmp.file("host.log")); }
    std::string runs() { return test::slurp(tmp.file("runs.txt")); }
    // The next key frame that reaches `s`.
    SharedBytes keyFrame(const VSubPtr& s) {
        const auto end = monoNow() + 30s;
        while (monoNow() < end)
            if (auto m = s->ch->pollFor(100ms); m && ((**m)[5] & 1)) return *m;
        return nullptr;
    }

    static constexpr const char* kEnv[] = {"ZC_TEST_ENC", "ZC_STANDIN_ENC", "ZC_STANDIN_STALL", "ZC_STANDIN_NO_DDA",
                                           "ZC_STANDIN_LOG"};
    test::TempDir tmp;
    std::string bin, savedPath;
    std::atomic<bool> quit{false}, ended{false};
    std::thread task;
    std::vector<VSubPtr> subs;
};

TEST_F(Supervisor, NoFfmpegMeansPictureModeForGood) {
    setenv("PATH", bin.c_str(), 1);
    run();
    ASSERT_TRUE(eventually([&] { return ended.load(); }));
    EXPECT_EQ(videoInfo(), "no video encoder (using picture mode)");
    EXPECT_EQ(videoState.videoReady.load(), 0);
    EXPECT_THAT(log(), Not(HasSubstr("encoder")));
}

TEST_F(Supervisor, NoEncoderWorks) {
    useStandIn();
    run();
    ASSERT_TRUE(eventually([&] { return ended.load(); }, 60s));
    EXPECT_EQ(videoInfo(), "no video encoder found (using picture mode)");
    EXPECT_EQ(videoState.videoReady.load(), 0);
    const std::string l = log();
    EXPECT_EQ(count(l, " not usable: exit status "), 8u) << l;
    EXPECT_EQ(count(l, "encoder h264_nvenc not usable: exit status 1"), 2u);
    EXPECT_THAT(l, Not(HasSubstr("HEVC")));
    // Each run had the probe's argument list, once with the encoder's options and once without.
    EXPECT_THAT(runs(), HasSubstr("-hide_banner -loglevel error -f lavfi -i color=c=black:s=640x360:r=30 "
                                  "-frames:v 10 -pix_fmt yuv420p -c:v h264_mf -f null -\n"));
}

TEST_F(Supervisor, EncoderThatWorksOnlyPlainStreamsWithoutItsOptions) {
    useStandIn();
    setenv("ZC_STANDIN_ENC", "h264_mf=libx264", 1);
    auto viewer = subscribe();
    run();
    ASSERT_TRUE(eventually([&] { return videoState.videoReady.load() == 1; }, 60s));
    EXPECT_EQ(videoInfo(), "video: Windows video encoder");
    SharedBytes key = keyFrame(viewer);
    ASSERT_TRUE(key);
    const std::string l = log();
    EXPECT_EQ(count(l, "encoder h264_mf not usable: exit status 1"), 1u);
    EXPECT_THAT(l, HasSubstr("video encoder: h264_mf|plain"));
    EXPECT_EQ(count(l, "HEVC encoder hevc_"), 4u);
    EXPECT_THAT(l, HasSubstr("-c:v h264_mf -b:v 3000k -maxrate 3000k -bufsize 300k -g 30 -bf 0 -colorspace"));
    // A key frame's unit: the delimiter first, parameter sets before the picture.
    const Bytes& f = *key;
    ASSERT_GT(f.size(), 16u);
    EXPECT_EQ(Bytes(f.begin() + 6, f.begin() + 11), (Bytes{0, 0, 0, 1, 0x09}));
    EXPECT_EQ(getU32(f.data() + 1), f.size() - 5);
    EXPECT_EQ(f[5], 1);
}

TEST_F(Supervisor, ProbeRunThatHangsIsKilled) {
    const std::string fake = joinPath(bin, "ffmpeg");
    const std::string script = "#!/bin/sh\nexec sleep 30\n";
    ASSERT_TRUE(writeFile(fake, script.data(), script.size(), 0755));
    {
        std::lock_guard<std::mutex> g(videoState.lock);
        videoState.timings.probeLimit = 200ms;
    }
    probeEncoders();
    const std::string l = log();
    EXPECT_EQ(count(l, " not usable: timeout"), 8u) << l;
    EXPECT_EQ(videoInfo(), "no video encoder found (using picture mode)");
}

TEST_F(Supervisor, FfmpegBesideTheProgramThenRunnableOnPath) {
    const std::string other = tmp.file("other");
    makeDirs(other);
    ASSERT_TRUE(writeFile(joinPath(bin, "ffmpeg"), "x", 1, 0644));
    ASSERT_TRUE(writeFile(joinPath(other, "ffmpeg"), "x", 1, 0755));
    setenv("PATH", (bin + ":" + other).c_str(), 1);
    EXPECT_EQ(ffmpegPath(), joinPath(other, "ffmpeg"));
    // The current folder is not searched, whether PATH names it empty or relative.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(other);
    setenv("PATH", ":.:./", 1);
    EXPECT_EQ(ffmpegPath(), "");
    std::filesystem::current_path(cwd);
    // Beside the program (this test's folder holds nothing else) wins over PATH, "ffmpeg.exe" first.
    const std::string own = joinPath(exeDir(), "ffmpeg"), ownExe = joinPath(exeDir(), "ffmpeg.exe");
    ASSERT_TRUE(writeFile(own, "x", 1, 0755));
    EXPECT_EQ(ffmpegPath(), own);
    ASSERT_TRUE(writeFile(ownExe, "x", 1, 0755));
    EXPECT_EQ(ffmpegPath(), ownExe);
    removeFile(own);
    removeFile(ownExe);
}

// The scenarios below stream with the software encoder the test override allows.
class Streaming : public Supervisor {
protected:
    void SetUp() override {
        Supervisor::SetUp();
        useStandIn();
        setenv("ZC_TEST_ENC", "1", 1);
    }
    // The child once it streams and its start has been accepted (the supervisor is back in its loop).
    FfmpegChildPtr streaming(const VSubPtr& viewer) {
        EXPECT_TRUE(keyFrame(viewer));
        MonoTime started;
        {
            std::lock_guard<std::mutex> g(videoState.lock);
            started = videoState.startedAt;
        }
        std::this_thread::sleep_until(started + videoState.timings.startWatch + 50ms);
        return child();
    }
};

TEST_F(Streaming, SettingsChangeRestartsOnlyWhenItStays) {
    auto viewer = subscribe();
    run();
    auto first = streaming(viewer);
    ASSERT_TRUE(first);
    EXPECT_THAT(log(), HasSubstr("video encoder: libx264"));

    setQuality(50);
    sleepMs(100);
    setQuality(20);
    sleepMs(1500);
    EXPECT_EQ(child(), first);
    EXPECT_EQ(count(log(), "ffmpeg started"), 1u);

    const auto changed = monoNow();
    setQuality(50);
    sleepMs(500);  // a change must hold for 700 ms after the supervisor first sees it
    const auto early = child();
    // Looked at in time (this thread may wake late on a loaded machine): still the first child.
    if (monoNow() - changed < 650ms) {
        EXPECT_EQ(early, first);
    }
    ASSERT_TRUE(eventually([&] { return child() != first && child(); }));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(monoNow() - changed);
    RecordProperty("restart_after_ms", int(took.count()));
    std::printf("restart %lld ms after the change\n", (long long)took.count());
    EXPECT_EQ(seen().running.kbps, cfgFor(Settings{0, 50, 640, 30, false}, false).kbps);
    EXPECT_TRUE(first->waitEnded(5s));  // the old child was killed
}

// A change the supervisor saw but that went back before it settled leaves nothing behind: made
// again later, it waits its full settling time once more instead of restarting at once.
TEST_F(Streaming, ChangeUndoneBeforeItSettledIsForgotten) {
    auto viewer = subscribe();
    run();
    auto first = streaming(viewer);
    ASSERT_TRUE(first);
    auto pending = [] {
        std::lock_guard<std::mutex> g(videoState.lock);
        return std::make_pair(videoState.pendingCfg, videoState.pendingSince);
    };
    const Vcfg original = seen().running;
    auto recorded = [&](MonoTime since) {
        const auto [cfg, at] = pending();
        return !(cfg == original) && at >= since;
    };

    setQuality(50);
    ASSERT_TRUE(eventually([&] { return recorded(MonoTime{}); }));
    setQuality(20);
    ASSERT_TRUE(eventually([&] { return pending().first == original; }));
    sleepMs(1000);  // longer than the settling time

    const MonoTime again = monoNow();
    setQuality(50);
    // Either the change is recorded anew (sound) or the child is replaced at once (the fault).
    ASSERT_TRUE(eventually([&] { return recorded(again) || child() != first; }));
    EXPECT_EQ(child(), first);
    ASSERT_TRUE(eventually([&] { return child() != first && child(); }));
}

TEST_F(Streaming, StalledChildIsRestarted) {
    setenv("ZC_STANDIN_STALL", "2", 1);  // the child stops writing but stays alive
    subscribe();
    run();
    ASSERT_TRUE(eventually([&] { return child() != nullptr; }, 60s));
    auto first = child();
    ASSERT_TRUE(eventually([&] { return child() && child() != first; }, 30s));
    EXPECT_THAT(log(), HasSubstr("video capture stalled, restarting it"));
    EXPECT_TRUE(first->waitEnded(5s));
}

TEST_F(Streaming, WholeDesktopStartsOnlyTheGdiGrabber) {
    {
        std::lock_guard<std::mutex> g(HostState.lock);
        HostState.settings.Monitor = 200;
    }
    auto viewer = subscribe();
    run();
    ASSERT_TRUE(streaming(viewer));
    EXPECT_EQ(seen().grabber, 1);
    const std::string l = log();
    EXPECT_THAT(l, HasSubstr("ffmpeg started (grabber 1): [-hide_banner -loglevel error -fflags nobuffer -f gdigrab "
                             "-framerate 30 -draw_mouse 1 -offset_x 0 -offset_y 0 -video_size 960x240 -i desktop"));
    EXPECT_THAT(l, Not(HasSubstr("grabber 0")));
    EXPECT_THAT(runs(), Not(HasSubstr("ddagrab")));
}

TEST_F(Streaming, GdiFallbackAndPeriodicGpuRetry) {
    setenv("ZC_STANDIN_NO_DDA", "1", 1);
    {
        std::lock_guard<std::mutex> g(videoState.lock);
        videoState.timings.gdiRetry = 2500ms;
    }
    auto viewer = subscribe();
    run();
    auto first = streaming(viewer);
    ASSERT_TRUE(first);
    EXPECT_EQ(seen().grabber, 1);
    ASSERT_TRUE(eventually([&] { return child() && child() != first; }, 30s));
    const std::string l = log();
    EXPECT_THAT(l, HasSubstr("ffmpeg: ffmpeg stand-in: desktop duplication is not available"));
    EXPECT_THAT(l, HasSubstr("retrying GPU screen capture"));
    EXPECT_LT(l.find("ffmpeg started (grabber 0)"), l.find("ffmpeg started (grabber 1)"));
}

TEST_F(Streaming, VrAndTheLastViewerStopTheChild) {
    auto viewer = subscribe();
    run();
    auto first = streaming(viewer);
    ASSERT_TRUE(first);
    const auto on = monoNow();
    setVR(true);
    ASSERT_TRUE(first->waitEnded(10s));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(monoNow() - on);
    std::printf("stopped %lld ms after VR was switched on\n", (long long)took.count());
    EXPECT_FALSE(child());
    {
        std::lock_guard<std::mutex> g(videoState.lock);
        EXPECT_TRUE(videoState.keyCache.empty());
    }
    setVR(false);
    auto second = streaming(viewer);
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    vUnsubscribe(viewer);
    ASSERT_TRUE(second->waitEnded(10s));
    EXPECT_FALSE(child());
}

// A version 3 viewer served by the viewer link: told "mode=video", then 'V' frames whose access
// units make a stream that decodes at the configured size, every frame of it.
TEST_F(Streaming, Version3ViewerReceivesDecodableVideo) {
    HostState.pin = "123456";
    filesVerified = true;
    ViewerServices svc;
    wireVideoServices(svc);
    svc.monitorCount = [] { return size_t(1); };
    svc.micFindDevice = [] { return -1; };
    ViewerEnv env;
    env.services = &svc;
    run();
    ASSERT_TRUE(eventually([] { return videoState.videoReady.load() == 1; }, 60s));

    TcpListener listener = TcpListener::listen("127.0.0.1", 0);
    ASSERT_TRUE(listener.valid());
    TcpConn v;
    // On an early return the viewer's end closes first, so handle() ends and the thread joins.
    test::ScopedThread server([&] {
        TcpConn c = listener.accept();
        if (c.valid()) handle(std::move(c), env);
    }, [&] {
        v.close();
        listener.close();
    });
    v = TcpConn::connect("127.0.0.1", listener.port(), 5s);
    ASSERT_TRUE(v.valid());
    const std::string hello = std::string("ZCST") + char(3) + "123456";
    ASSERT_TRUE(v.writeAll(hello.data(), hello.size(), 5s));
    uint8_t ok[3];
    ASSERT_TRUE(v.readExactly(ok, 3, 5s));
    EXPECT_EQ(Bytes(ok, ok + 3), (Bytes{'O', 'K', 1}));

    std::vector<std::string> infos;
    Bytes stream;
    int frames = 0, firstFlags = -1;
    while (frames < 45) {
        uint8_t head[5];
        ASSERT_TRUE(v.readExactly(head, 5, 30s));
        Bytes body(getU32(head + 1));
        ASSERT_TRUE(v.readExactly(body.data(), body.size(), 5s));
        if (head[0] == 'I') infos.emplace_back(body.begin(), body.end());
        if (head[0] != 'V') continue;
        if (firstFlags < 0) firstFlags = body[0];
        stream.insert(stream.end(), body.begin() + 1, body.end());
        frames++;
    }
    v.close();
    server.join();
    listener.close();
    ASSERT_FALSE(infos.empty());
    EXPECT_EQ(infos[0], "mode=video");
    EXPECT_EQ(firstFlags, 1);  // a newcomer starts at a key frame

    const std::string file = tmp.file("viewer.h264");
    ASSERT_TRUE(writeFile(file, stream.data(), stream.size()));
    RunResult probe = runProgram({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                  "stream=width,height,nb_read_frames", "-of", "csv=p=0", file},
                                 Millis(60000));
    EXPECT_EQ(probe.exitCode, 0) << probe.err;
    EXPECT_EQ(probe.out, "640,360,45\n");
}

}  // namespace
}  // namespace zc
