#include "standin.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/files.h"
#include "host/picture/monitors.h"
#include "host/video/access_units.h"
#include "host/video/args.h"
#include "host/video/encoders.h"
#include "host/video/video_state.h"

namespace zc::standin {
namespace {

TEST(StandIn, AcceptsWhatTheHostBuildsAndReadsItBack) {
    struct Case {
        int64_t monitor, fps, maxw;
        bool hevc;
        std::string encoder;
        int grabber;
    } cases[] = {
        {0, 60, 1600, false, "h264_nvenc", 0}, {1, 30, 0, false, "h264_mf|plain", 1},
        {200, 120, 3840, false, "h264_qsv", 1}, {0, 0, 1601, false, "h264_amf", 0},
        {0, 60, 1600, true, "h264_nvenc", 0},
    };
    {
        std::lock_guard<std::mutex> g(videoState.lock);
        videoState.hevcEncoder = "hevc_nvenc";
    }
    for (const auto& c : cases) {
        StreamRun run;
        const auto args = buildArgs(c.monitor, c.fps, 12345, c.maxw, c.hevc, c.encoder, c.grabber);
        EXPECT_EQ(parseStream(args, run), "") << c.encoder;
        EXPECT_EQ(run.fps, c.fps < 1 ? 30 : c.fps);
        EXPECT_EQ(run.grabber, c.grabber);
        EXPECT_EQ(run.hevc, c.hevc);
        EXPECT_EQ(run.encoder, c.hevc ? "hevc_nvenc" : c.encoder.substr(0, c.encoder.find('|')));
    }
    videoState.reset();
}

TEST(StandIn, RefusesBrokenStreamArguments) {
    const auto good = buildArgs(0, 60, 30875, 1600, false, "h264_nvenc", 0);
    auto edit = [&](auto fn) {
        auto a = good;
        fn(a);
        StreamRun run;
        return parseStream(a, run);
    };
    auto at = [&](std::vector<std::string>& a, const std::string& w) { return std::find(a.begin(), a.end(), w); };
    EXPECT_NE(edit([&](auto& a) { a.pop_back(); }), "");
    EXPECT_NE(edit([&](auto& a) { *(at(a, "-bufsize") + 1) = "1543k"; }), "");
    EXPECT_NE(edit([&](auto& a) { *(at(a, "-g") + 1) = "30"; }), "");
    EXPECT_NE(edit([&](auto& a) { *(at(a, "-f") + 1) = "dshow"; }), "");
    EXPECT_NE(edit([&](auto& a) { *at(a, "h264") = "hevc"; }), "");  // output without its filter
    EXPECT_NE(edit([&](auto& a) { *(at(a, "-vf") + 1) = "format=yuv420p"; }), "");
    EXPECT_NE(edit([&](auto& a) { a.push_back("extra"); }), "");
}

TEST(StandIn, ProbeRunsAndTheAcceptList) {
    std::string enc;
    bool opts = true;
    ASSERT_TRUE(parseProbe(probeArgs("h264_amf", {}), enc, opts));
    EXPECT_EQ(enc, "h264_amf");
    EXPECT_FALSE(opts);
    ASSERT_TRUE(parseProbe(probeArgs("hevc_qsv", {"-preset", "veryfast"}), enc, opts));
    EXPECT_EQ(enc, "hevc_qsv");
    EXPECT_TRUE(opts);
    EXPECT_FALSE(parseProbe(buildArgs(0, 60, 30875, 1600, false, "h264_nvenc", 0), enc, opts));

    const std::string list = "h264_amf:plain,hevc_qsv\nh264_qsv_x";
    EXPECT_TRUE(accepts(list, "h264_amf", false));
    EXPECT_FALSE(accepts(list, "h264_amf", true));
    EXPECT_TRUE(accepts(list, "hevc_qsv", true));
    EXPECT_TRUE(accepts(list, "hevc_qsv", false));
    EXPECT_FALSE(accepts(list, "h264_qsv", false));
    EXPECT_FALSE(accepts("", "h264_nvenc", false));
}

// The recorded streams are cut the same way by the stand-in and by the host, one unit per frame.
TEST(StandIn, RecordedStreamsAreWholeAccessUnits) {
    for (bool hevc : {false, true}) {
        Bytes raw;
        ASSERT_TRUE(readFile(joinPath(ZC_STANDIN_DIR, hevc ? "ffmpeg-standin.hevc" : "ffmpeg-standin.h264"), raw));
        const std::string data(raw.begin(), raw.end());
        const auto units = splitUnits(data, hevc);
        EXPECT_EQ(units.size(), 90u);
        std::vector<std::string> cut;
        int keys = 0;
        AuCutter cutter(hevc, [&](Bytes&& f, bool key) {
            cut.emplace_back(f.begin() + kVFrameHeader, f.end());
            keys += key;
        });
        cutter.feed(raw.data(), raw.size());
        ASSERT_EQ(cut.size(), units.size() - 1);  // the host holds the last unit back
        for (size_t i = 0; i < cut.size(); i++) EXPECT_EQ(cut[i], units[i]) << i;
        EXPECT_EQ(keys, 3);  // a key frame every 30 frames
    }
}

}  // namespace
}  // namespace zc::standin
