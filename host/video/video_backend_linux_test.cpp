// The Linux host's capture input and encoders: the argument lists, how the real ffmpeg takes
// them, a probe on this machine (no hardware encoder), and the X11 grabber streaming to a viewer
// from a private X server.
#include "host/video/video_backend_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "host/core/log.h"
#include "host/core/test_support.h"
#include "host/picture/monitors.h"
#include "host/picture/xvfb_test.h"
#include "host/video/args.h"
#include "host/video/encoders.h"
#include "host/video/publish.h"
#include "host/video/supervisor.h"
#include "host/video/test_monitors.h"
#include "host/video/video_backend.h"
#include "host/video/video_link.h"
#include "host/vr/vr_state.h"

namespace zc {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

std::string joined(const std::vector<std::string>& a) {
    std::string s;
    for (const auto& x : a) s += (s.empty() ? "" : " ") + x;
    return s;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

template <class F>
bool eventually(F pred, std::chrono::milliseconds limit) {
    const auto end = monoNow() + limit;
    while (monoNow() < end) {
        if (pred()) return true;
        sleepMs(20);
    }
    return pred();
}

void touch(const std::string& path) { ASSERT_TRUE(writeFile(path, "", 0, 0600)); }

const std::string kScale = "scale=w='min(1600,iw)':h=-2:flags=fast_bilinear:out_color_matrix=bt709:out_range=tv";
const std::string kTail = "-colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv";

class LinuxArgs : public ::testing::Test {
protected:
    void SetUp() override {
        videoState.reset();
        savedDisplay = getEnv("DISPLAY");
        setenv("DISPLAY", ":5", 1);
        ASSERT_TRUE(setTestMonitors({Rect{0, 0, 1920, 1080}, Rect{1920, 0, 3200, 1024}}));
        dri = tmp.file("dri");
        makeDirs(dri);
    }
    void TearDown() override {
        setRenderNodeDirForTest("/dev/dri");
        setenv("DISPLAY", savedDisplay.c_str(), 1);
        videoState.reset();
    }
    test::TempDir tmp;
    std::string dri, savedDisplay;
};

TEST_F(LinuxArgs, RenderNodeIsTheFirstUsableFrom128Up) {
    EXPECT_EQ(findRenderNode(dri), "");
    EXPECT_EQ(findRenderNode(tmp.file("absent")), "");
    for (const char* n : {"card0", "card1", "renderD12", "renderD131", "renderD129", "renderD129x"}) touch(joinPath(dri, n));
    EXPECT_EQ(findRenderNode(dri), joinPath(dri, "renderD129"));
    touch(joinPath(dri, "renderD128"));
    EXPECT_EQ(findRenderNode(dri), joinPath(dri, "renderD128"));

    auto names = [](const std::vector<EncDef>& rows) {
        std::vector<std::string> n;
        for (const auto& r : rows) n.push_back(r.name);
        return n;
    };
    setRenderNodeDirForTest(tmp.file("absent"));
    EXPECT_EQ(names(h264Encoders()), std::vector<std::string>{"h264_nvenc"});
    EXPECT_EQ(names(hevcEncoders()), std::vector<std::string>{"hevc_nvenc"});
    setRenderNodeDirForTest(dri);
    EXPECT_EQ(names(h264Encoders()), (std::vector<std::string>{"h264_nvenc", "h264_vaapi"}));
    EXPECT_EQ(names(hevcEncoders()), (std::vector<std::string>{"hevc_nvenc", "hevc_vaapi"}));
}

TEST_F(LinuxArgs, ArgumentListPerEncoder) {
    touch(joinPath(dri, "renderD128"));
    setRenderNodeDirForTest(dri);
    const std::string node = joinPath(dri, "renderD128");
    const std::string nvenc264 = "-preset p3 -tune ll -rc cbr -zerolatency 1 -rc-lookahead 0 -bf 0 -profile:v high";
    const std::string nvencHevc = "-preset p3 -tune ll -rc cbr -zerolatency 1 -rc-lookahead 0 -bf 0";
    struct Case {
        const char* name;
        int64_t monitor;
        bool hevc;
        std::string encoder, hevcEncoder;
        int grabber;
        std::string want;
    } cases[] = {
        {"NVENC H.264, second monitor", 1, false, "h264_nvenc", "", 0,
         "-hide_banner -loglevel error -fflags nobuffer -f x11grab -framerate 60 -draw_mouse 1 -video_size 1280x1024 "
         "-i :5+1920,0 -vf " + kScale + ",format=yuv420p -c:v h264_nvenc " + nvenc264 +
             " -b:v 30875k -maxrate 30875k -bufsize 1542k -g 60 -bf 0 " + kTail +
             " -bsf:v h264_metadata=aud=insert,dump_extra=freq=keyframe -flush_packets 1 -f h264 pipe:1"},
        {"NVENC H.264 without its options, fallback grabber", 0, false, "h264_nvenc|plain", "", 1,
         "-hide_banner -loglevel error -fflags nobuffer -f x11grab -framerate 60 -draw_mouse 1 -video_size 1920x1080 "
         "-i :5+0,0 -vf " + kScale + ",format=yuv420p -c:v h264_nvenc"
             " -b:v 30875k -maxrate 30875k -bufsize 1542k -g 60 -bf 0 " + kTail +
             " -bsf:v h264_metadata=aud=insert,dump_extra=freq=keyframe -flush_packets 1 -f h264 pipe:1"},
        {"VA-API H.264", 1, false, "h264_vaapi", "", 0,
         "-hide_banner -loglevel error -vaapi_device " + node +
             " -fflags nobuffer -f x11grab -framerate 60 -draw_mouse 1 -video_size 1280x1024 -i :5+1920,0 -vf " +
             kScale + ",format=nv12,hwupload -c:v h264_vaapi -rc_mode CBR -async_depth 1 -bf 0 -profile:v high"
             " -b:v 30875k -maxrate 30875k -bufsize 1542k -g 60 -bf 0 " + kTail +
             " -bsf:v h264_metadata=aud=insert,dump_extra=freq=keyframe -flush_packets 1 -f h264 pipe:1"},
        {"VA-API H.264 without its options keeps its device, whole desktop", 200, false, "h264_vaapi|plain", "", 1,
         "-hide_banner -loglevel error -vaapi_device " + node +
             " -fflags nobuffer -f x11grab -framerate 60 -draw_mouse 1 -video_size 3200x1080 -i :5+0,0 -vf " + kScale +
             ",format=nv12,hwupload -c:v h264_vaapi -b:v 30875k -maxrate 30875k -bufsize 1542k -g 60 -bf 0 " + kTail +
             " -bsf:v h264_metadata=aud=insert,dump_extra=freq=keyframe -flush_packets 1 -f h264 pipe:1"},
        {"NVENC HEVC", 0, true, "h264_vaapi", "hevc_nvenc", 0,
         "-hide_banner -loglevel error -fflags nobuffer -f x11grab -framerate 60 -draw_mouse 1 -video_size 1920x1080 "
         "-i :5+0,0 -vf " + kScale + ",format=yuv420p -c:v hevc_nvenc " + nvencHevc +
             " -b:v 30875k -maxrate 30875k -bufsize 1542k -g 60 -bf 0 " + kTail +
             " -bsf:v hevc_metadata=aud=insert,dump_extra=freq=keyframe -flush_packets 1 -f hevc pipe:1"},
        {"VA-API HEVC", 0, true, "h264_nvenc|plain", "hevc_vaapi", 0,
         "-hide_banner -loglevel error -vaapi_device " + node +
             " -fflags nobuffer -f x11grab -framerate 60 -draw_mouse 1 -video_size 1920x1080 -i :5+0,0 -vf " + kScale +
             ",format=nv12,hwupload -c:v hevc_vaapi -rc_mode CBR -async_depth 1 -bf 0"
             " -b:v 30875k -maxrate 30875k -bufsize 1542k -g 60 -bf 0 " + kTail +
             " -bsf:v hevc_metadata=aud=insert,dump_extra=freq=keyframe -flush_packets 1 -f hevc pipe:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> g(videoState.lock);
            videoState.hevcEncoder = c.hevcEncoder;
        }
        EXPECT_EQ(joined(buildArgs(c.monitor, 60, 30875, 1600, c.hevc, c.encoder, c.grabber)), c.want);
    }

    // Probe runs: the device before the input, the upload in place of the output's pixel format.
    const std::string head = "-hide_banner -loglevel error ";
    const std::string clip = "-f lavfi -i color=c=black:s=640x360:r=30 -frames:v 10 ";
    const EncDef& vaapi = h264Encoders().at(1);
    EXPECT_EQ(joined(probeArgs(vaapi, vaapi.opts)),
              head + "-vaapi_device " + node + " " + clip +
                  "-vf format=nv12,hwupload -c:v h264_vaapi -rc_mode CBR -async_depth 1 -bf 0 -profile:v high -f null -");
    EXPECT_EQ(joined(probeArgs(vaapi, {})),
              head + "-vaapi_device " + node + " " + clip + "-vf format=nv12,hwupload -c:v h264_vaapi -f null -");
    const EncDef& nvenc = h264Encoders().at(0);
    EXPECT_EQ(joined(probeArgs(nvenc, nvenc.opts)),
              head + clip + "-pix_fmt yuv420p -c:v h264_nvenc " + nvenc264 + " -f null -");
    EXPECT_EQ(vaapi.nice, "VA-API graphics");
    EXPECT_EQ(nvenc.nice, "NVIDIA graphics card");
}

// The real ffmpeg takes every VA-API list as written and gets as far as opening the device,
// which the stand-in node here is not: a misplaced or unknown option would stop it earlier.
TEST_F(LinuxArgs, RealFfmpegParsesTheVaapiListsUpToTheDevice) {
    const std::string node = joinPath(dri, "renderD128");
    touch(node);
    setRenderNodeDirForTest(dri);
    {
        std::lock_guard<std::mutex> g(videoState.lock);
        videoState.hevcEncoder = "hevc_vaapi";
    }
    std::vector<std::vector<std::string>> lists = {
        probeArgs(h264Encoders().at(1), h264Encoders().at(1).opts),
        probeArgs(hevcEncoders().at(1), hevcEncoders().at(1).opts),
        buildArgs(0, 30, 3000, 640, false, "h264_vaapi", 0),
        buildArgs(0, 30, 3000, 640, true, "h264_vaapi", 0),
    };
    for (auto& args : lists) {
        SCOPED_TRACE(joined(args));
        args.insert(args.begin(), "/usr/bin/ffmpeg");
        RunResult r = runProgram(args, Millis(30000));
        ASSERT_TRUE(r.started) << r.startError;
        EXPECT_NE(r.exitCode, 0);
        EXPECT_THAT(r.err, HasSubstr("Failed to set value '" + node + "' for option 'vaapi_device'"));
        EXPECT_THAT(r.err, Not(HasSubstr("Option not found")));
    }
}

class LinuxVideo : public ::testing::Test {
protected:
    void SetUp() override {
        videoState.reset();
        HostState.reset();
        {
            std::lock_guard<std::mutex> g(VRState.lock);
            VRState.enabled = false;
        }
        bin = tmp.file("bin");
        makeDirs(bin);
        savedPath = getEnv("PATH");
        savedDisplay = getEnv("DISPLAY");
        setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
        for (const char* v : kEnv) unsetenv(v);
        ASSERT_TRUE(openLog(tmp.path()));
    }
    void TearDown() override {
        quit = true;
        if (task.joinable()) task.join();
        FfmpegChildPtr last;
        {
            std::lock_guard<std::mutex> g(videoState.lock);
            last = videoState.ffmpegProc;
        }
        stopFFmpeg();
        if (last) last->waitEnded(5s);
        if (sub) vUnsubscribe(sub);
        closeLog();
        setenv("PATH", savedPath.c_str(), 1);
        setenv("DISPLAY", savedDisplay.c_str(), 1);
        for (const char* v : kEnv) unsetenv(v);
        videoState.reset();
    }
    void run() {
        task = std::thread([this] {
            videoSupervisor(&quit);
            ended = true;
        });
    }
    std::string log() { return test::slurp(tmp.file("host.log")); }

    static constexpr const char* kEnv[] = {"ZC_TEST_ENC", "ZC_STANDIN_ENC", "ZC_STANDIN_STALL", "ZC_STANDIN_NO_DDA",
                                           "ZC_STANDIN_LOG"};
    test::TempDir tmp;
    std::string bin, savedPath, savedDisplay;
    std::atomic<bool> quit{false}, ended{false};
    std::thread task;
    VSubPtr sub;
};

TEST_F(LinuxVideo, WithoutHardwareEncodersThereIsNoVideo) {
    ASSERT_EQ(findRenderNode("/dev/dri"), "") << "this test wants a machine without a GPU render node";
    ASSERT_FALSE(findCommand("ffmpeg").empty());
    run();
    ASSERT_TRUE(eventually([&] { return ended.load(); }, 120s));
    EXPECT_EQ(videoInfo(), "no video encoder found (using picture mode)");
    EXPECT_EQ(videoState.videoReady.load(), 0);
    const std::string l = log();
    EXPECT_EQ(count(l, "encoder h264_nvenc not usable: exit status "), 2u) << l;
    EXPECT_EQ(count(l, " not usable: "), 2u) << "only the NVENC row without a render node";
    EXPECT_THAT(l, Not(HasSubstr("HEVC")));
}

// A Wayland session's screen is not ffmpeg's to grab: no encoder is even tried, and the page's
// video line says why.
TEST_F(LinuxVideo, AWaylandSessionSaysVideoNeedsX11) {
    const std::string saved = getEnv("XDG_SESSION_TYPE");
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    run();
    const bool done = eventually([&] { return ended.load(); }, 120s);
    if (saved.empty())
        unsetenv("XDG_SESSION_TYPE");
    else
        setenv("XDG_SESSION_TYPE", saved.c_str(), 1);
    ASSERT_TRUE(done);
    EXPECT_EQ(videoInfo(), "video needs an X11 session for now (using picture mode)");
    EXPECT_EQ(videoState.videoReady.load(), 0);
    const std::string l = log();
    EXPECT_THAT(l, HasSubstr("video needs an X11 session for now"));
    EXPECT_THAT(l, Not(HasSubstr("not usable")));
}

// The X11 grabber of the chosen monitor on a private X server, through the real ffmpeg; the
// NVENC name runs as the software encoder there, which takes none of NVENC's options.
TEST_F(LinuxVideo, X11GrabberStreamsDecodableVideo) {
    x11::PrivateXvfb x(640, 480);
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    std::filesystem::create_symlink(ZC_FFMPEG_STANDIN, joinPath(bin, "ffmpeg"));
    setenv("ZC_STANDIN_ENC", "h264_nvenc=libx264", 1);
    ASSERT_TRUE(setTestMonitors({Rect{0, 0, 320, 240}, Rect{320, 0, 640, 240}}));
    {
        std::lock_guard<std::mutex> g(HostState.lock);
        HostState.settings = Settings{1, 20, 640, 30, false};
    }
    sub = vSubscribe().sub;
    run();

    Bytes stream;
    int frames = 0, firstFlags = -1;
    const auto end = monoNow() + 90s;
    while (frames < 30 && monoNow() < end) {
        auto m = sub->ch->pollFor(100ms);
        if (!m) continue;
        const Bytes& f = **m;
        ASSERT_GE(f.size(), 6u);
        EXPECT_EQ(f[0], 'V');
        EXPECT_EQ(getU32(f.data() + 1), f.size() - 5);
        if (firstFlags < 0) firstFlags = f[5];
        stream.insert(stream.end(), f.begin() + 6, f.end());
        frames++;
    }
    ASSERT_EQ(frames, 30) << log();
    EXPECT_EQ(firstFlags, 1) << "a key frame first";
    const std::string l = log();
    EXPECT_THAT(l, HasSubstr("video encoder: h264_nvenc|plain"));
    EXPECT_THAT(l, HasSubstr("ffmpeg started (grabber 0): [-hide_banner -loglevel error -fflags nobuffer -f x11grab "
                             "-framerate 30 -draw_mouse 1 -video_size 320x240 -i " + x.display() + "+320,0 -vf "
                             "scale=w='min(640,iw)':h=-2:flags=fast_bilinear:out_color_matrix=bt709:out_range=tv,"
                             "format=yuv420p -c:v h264_nvenc -b:v 3000k"));
    EXPECT_EQ(videoInfo(), "video: NVIDIA graphics card");

    const std::string file = tmp.file("viewer.h264");
    ASSERT_TRUE(writeFile(file, stream.data(), stream.size()));
    RunResult probe = runProgram({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                  "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", file},
                                 Millis(60000));
    EXPECT_EQ(probe.exitCode, 0) << probe.err;
    EXPECT_EQ(probe.out, "h264,320,240,30\n") << "one stream, every frame decoded";
}

}  // namespace
}  // namespace zc
