// The whole video path against the compiled ffmpeg stand-in, which runs on both systems (under
// Wine the real Windows process, job and PATH code is used).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <list>
#include <thread>

#include "base/files.h"
#include "host/core/log.h"
#include "host/core/state.h"
#include "host/core/test_support.h"
#include "host/video/encoders.h"
#include "host/video/publish.h"
#include "host/video/supervisor.h"

namespace zc {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

void putEnv(const std::string& name, const std::string& value) {
    static std::list<std::string> kept;  // putenv keeps the text itself
    kept.push_back(name + "=" + value);
    putenv(kept.back().data());
}

std::string systemPath(std::string p) {
    if (pathSep() != '\\') return p;
    for (char& c : p)
        if (c == '/') c = '\\';
    return "Z:" + p;  // the Linux build folder as the Windows side sees it
}

// The flags of the next frame that reaches `s`.
int nextFlags(const VSubPtr& s) {
    const auto m = s->ch->pollFor(10s);
    return m ? (**m)[5] : -1;
}

int nextKeyFlags(const VSubPtr& s) {
    for (int i = 0; i < 200; i++) {
        int f = nextFlags(s);
        if (f < 0 || (f & 1)) return f;
    }
    return -1;
}

TEST(StandInVideo, ProbeStreamFallbackAndCodecSwitch) {
    test::TempDir tmp;
    ASSERT_TRUE(openLog(tmp.path()));
    videoState.reset();
    HostState.reset();
    const std::string savedPath = getEnv("PATH");
    putEnv("PATH", systemPath(ZC_STANDIN_DIR));
    putEnv("ZC_STANDIN_ACCEPT", "h264_qsv:plain hevc_amf");
    putEnv("ZC_STANDIN_NO_DDA", "1");
    {
        std::lock_guard<std::mutex> g(HostState.lock);
        HostState.settings.HEVC = true;
        HostState.settings.FPS = 30;
    }
    EXPECT_THAT(ffmpegPath(), HasSubstr("ffmpeg"));
    auto viewer = vSubscribe().sub;
    std::atomic<bool> quit{false};
    std::thread task([&] { videoSupervisor(&quit); });

    EXPECT_EQ(nextKeyFlags(viewer), 3);  // HEVC key frame
    EXPECT_EQ(nextFlags(viewer), 2);     // HEVC, not key
    {
        std::lock_guard<std::mutex> g(videoState.lock);
        EXPECT_EQ(videoState.videoEncoder, "h264_qsv|plain");
        EXPECT_EQ(videoState.hevcEncoder, "hevc_amf");
        EXPECT_EQ(videoState.grabber, 1);
    }
    EXPECT_EQ(videoInfo(), "video: Intel graphics");
    {
        std::lock_guard<std::mutex> g(HostState.lock);
        HostState.settings.HEVC = false;
    }
    // After the restart only H.264 frames arrive; skip what the old child still sent.
    int flags = -1;
    for (int i = 0; i < 400 && flags != 1; i++) flags = nextFlags(viewer);
    EXPECT_EQ(flags, 1);
    EXPECT_EQ(nextFlags(viewer), 0);

    quit = true;
    task.join();
    stopFFmpeg();
    vUnsubscribe(viewer);
    closeLog();
    const std::string log = test::slurp(tmp.file("host.log"));
    EXPECT_THAT(log, HasSubstr("encoder h264_qsv not usable: exit status 1"));
    EXPECT_THAT(log, HasSubstr("video encoder: h264_qsv|plain"));
    EXPECT_THAT(log, HasSubstr("HEVC encoder hevc_nvenc not usable: exit status 1"));
    EXPECT_THAT(log, HasSubstr("HEVC encoder: hevc_amf"));
    EXPECT_THAT(log, HasSubstr("ffmpeg: ddagrab: desktop duplication is not available"));
    EXPECT_THAT(log, HasSubstr("ffmpeg started (grabber 1): [-hide_banner"));
    putEnv("PATH", savedPath);
    putEnv("ZC_STANDIN_ACCEPT", "");
    putEnv("ZC_STANDIN_NO_DDA", "");
    sleepMs(200);  // lets the last reader finish before the records are reset
    videoState.reset();
}

}  // namespace
}  // namespace zc
