#include "host/video/args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/picture/monitors.h"
#include "host/video/test_monitors.h"

namespace zc {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string joined(const std::vector<std::string>& a) {
    std::string s;
    for (const auto& x : a) s += (s.empty() ? "" : " ") + x;
    return s;
}

struct CfgCase {
    int64_t quality, maxw, fps;
    bool hevcSetting, haveHevc;
    int64_t kbps;
    bool hevc;
};

TEST(DesiredCfg, BitRateTable) {
    const CfgCase cases[] = {
        {70, 1600, 60, false, false, 30875, false},
        {70, 1600, 60, true, true, 21612, true},
        {70, 1600, 60, true, false, 30875, false},  // HEVC asked for, none found: full H.264 rate
        {20, 640, 30, false, false, 3000, false},   // 2000 clamped up
        {95, 3840, 120, false, false, 80000, false},
        {95, 3840, 120, true, true, 56000, true},
        {70, 1920, 30, false, false, 28500, false},  // 30 gets no boost
        {70, 1920, 31, false, false, 37050, false},  // 31 does
        {70, 0, 30, false, false, 28500, false},     // no width limit: no scaling of the rate
        {70, -5, 30, false, false, 28500, false},
        {21, 1920, 10, true, true, 4515, true},      // 6450 x 7 / 10, truncated
    };
    for (const auto& c : cases) {
        Settings s;
        s.Monitor = 3;
        s.Quality = c.quality;
        s.MaxW = c.maxw;
        s.FPS = c.fps;
        s.HEVC = c.hevcSetting;
        Vcfg v = cfgFor(s, c.haveHevc);
        EXPECT_EQ(v.kbps, c.kbps) << c.quality << " " << c.maxw << " " << c.fps;
        EXPECT_EQ(v.hevc, c.hevc);
        EXPECT_EQ(v, (Vcfg{3, c.fps, c.kbps, c.maxw, c.hevc}));
    }
}

TEST(DesiredCfg, ReadsSettingsAndProbedHevc) {
    HostState.reset();
    videoState.reset();
    {
        std::lock_guard<std::mutex> g(HostState.lock);
        HostState.settings.HEVC = true;
        HostState.settings.Monitor = 200;
    }
    EXPECT_EQ(desiredCfg(), (Vcfg{200, 60, 30875, 1600, false}));
    {
        std::lock_guard<std::mutex> g(videoState.lock);
        videoState.hevcEncoder = "hevc_nvenc";
    }
    EXPECT_EQ(desiredCfg(), (Vcfg{200, 60, 21612, 1600, true}));
    videoState.reset();
    HostState.reset();
}

TEST(BuildArgs, NvidiaExampleByteForByte) {
    videoState.reset();
    EXPECT_EQ(joined(buildArgs(0, 60, 30875, 1600, false, "h264_nvenc", 0)),
              "-hide_banner -loglevel error -fflags nobuffer -f lavfi -i "
              "ddagrab=output_idx=0:framerate=60:draw_mouse=1 -vf "
              "hwdownload,format=bgra,scale=w='min(1600,iw)':h=-2:flags=fast_bilinear:out_color_matrix=bt709:"
              "out_range=tv,format=yuv420p -c:v h264_nvenc -preset p3 -tune ll -rc cbr -zerolatency 1 "
              "-rc-lookahead 0 -bf 0 -profile:v high -b:v 30875k -maxrate 30875k -bufsize 1542k -g 60 -bf 0 "
              "-colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv -bsf:v "
              "h264_metadata=aud=insert,dump_extra=freq=keyframe -flush_packets 1 -f h264 pipe:1");
}

struct ArgsCase {
    const char* what;
    int64_t monitor, fps, kbps, maxw;
    bool hevc;
    std::string hevcEncoder, encoder;
    int grabber;
    std::vector<std::string> has, hasNot;
};

void checkTable(const std::vector<ArgsCase>& cases) {
    for (const auto& c : cases) {
        videoState.reset();
        {
            std::lock_guard<std::mutex> g(videoState.lock);
            videoState.hevcEncoder = c.hevcEncoder;
        }
        std::string s = joined(buildArgs(c.monitor, c.fps, c.kbps, c.maxw, c.hevc, c.encoder, c.grabber));
        for (const auto& h : c.has) EXPECT_THAT(s, HasSubstr(h)) << c.what;
        for (const auto& h : c.hasNot) EXPECT_THAT(s, Not(HasSubstr(h))) << c.what;
    }
    videoState.reset();
}

TEST(BuildArgs, Table) {
    checkTable({
        {"plain encoder gets no options", 0, 30, 3000, 640, false, "", "h264_mf|plain", 0,
         {"-c:v h264_mf -b:v 3000k -maxrate 3000k -bufsize 300k -g 30 -bf 0 -colorspace"},
         {"-hw_encoding", "|plain"}},
        {"hevc_amf has no -bf", 0, 60, 21612, 1600, true, "hevc_amf", "h264_amf", 0,
         {"-c:v hevc_amf -usage ultralowlatency -quality speed -rc cbr -b:v 21612k -maxrate 21612k "
          "-bufsize 1080k -g 60 -colorspace",
          "-bsf:v hevc_metadata=aud=insert,dump_extra=freq=keyframe -flush_packets 1 -f hevc pipe:1"},
         {"-bf"}},
        {"hevc_mf has no -bf", 0, 60, 21612, 1600, true, "hevc_mf", "h264_mf", 0,
         {"-c:v hevc_mf -hw_encoding 1 -rate_control cbr -scenario display_remoting -b:v"}, {"-bf"}},
        {"hevc_nvenc keeps -bf twice", 0, 60, 21612, 1600, true, "hevc_nvenc", "h264_nvenc", 0,
         {"-rc-lookahead 0 -bf 0 -b:v 21612k", "-g 60 -bf 0 -colorspace", "-f hevc pipe:1"}, {"h264"}},
        {"odd width limit rounds down", 1, 60, 5000, 1601, false, "", "h264_nvenc", 0,
         {"ddagrab=output_idx=1:framerate=60:draw_mouse=1", "scale=w='min(1600,iw)'"}, {"1601"}},
        {"rate below 1 becomes 30", 0, 0, 9000, 1280, false, "", "h264_nvenc", 0,
         {"framerate=30:", "-bufsize 900k -g 30 -bf 0"}, {}},
        {"unknown encoder passes without options", 0, 60, 9000, 1280, false, "", "h264_other", 0,
         {"-c:v h264_other -b:v 9000k"}, {}},
    });
}

// The GDI grabber's rectangle comes from the monitor list, which only the native build can set.
TEST(BuildArgs, GdiRectangles) {
    if (!setTestMonitors({Rect{-1920, -200, 0, 880}, Rect{0, 0, 2560, 1440}})) GTEST_SKIP() << "real monitors";
    checkTable({
        {"whole desktop through GDI", 200, 60, 30875, 1600, false, "", "h264_qsv", 1,
         {"-fflags nobuffer -f gdigrab -framerate 60 -draw_mouse 1 -offset_x -1920 -offset_y -200 "
          "-video_size 4480x1640 -i desktop -vf scale=w='min(1600,iw)'",
          "-c:v h264_qsv -preset veryfast -look_ahead 0 -async_depth 1 -bf 0 -profile:v high -b:v"},
         {"hwdownload", "ddagrab"}},
        {"monitor without an entry means monitor 0", 7, 30, 5000, 0, false, "", "h264_nvenc", 1,
         {"-offset_x -1920 -offset_y -200 -video_size 1920x1080 -i desktop -vf scale=w='iw':h=-2"}, {}},
    });
}

TEST(BuildArgs, TestOverrideOptionsFollowTheEncoder) {
    videoState.reset();
    {
        std::lock_guard<std::mutex> g(videoState.lock);
        videoState.testOverride = true;
    }
    EXPECT_THAT(joined(buildArgs(0, 60, 9000, 1280, false, "libx264", 0)),
                HasSubstr("-c:v libx264 -preset ultrafast -tune zerolatency -profile:v high -b:v 9000k"));
    // With the override the hardware table is out of use, so its options are not looked up.
    EXPECT_THAT(joined(buildArgs(0, 60, 9000, 1280, false, "h264_nvenc", 0)), HasSubstr("-c:v h264_nvenc -b:v"));
    videoState.reset();
}

}  // namespace
}  // namespace zc
