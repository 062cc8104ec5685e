#include "host/video/args.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "host/picture/monitors.h"
#include "host/video/encoders.h"

namespace zc {

Vcfg cfgFor(const Settings& s, bool haveHevcEncoder) {
    bool hevc = s.HEVC && haveHevcEncoder;
    int64_t k = s.Quality * 450 - 3000;
    if (s.MaxW > 0) k = k * s.MaxW / 1920;
    if (s.FPS > 30) k = k * 13 / 10;
    k = std::clamp<int64_t>(k, 3000, 80000);
    if (hevc) k = k * 7 / 10;
    return Vcfg{s.Monitor, s.FPS, k, s.MaxW, hevc};
}

Vcfg desiredCfg() {
    Settings s;
    {
        std::lock_guard<std::mutex> g(HostState.lock);
        s = HostState.settings;
    }
    bool haveHevc;
    {
        std::lock_guard<std::mutex> g(videoState.lock);
        haveHevc = !videoState.hevcEncoder.empty();
    }
    return cfgFor(s, haveHevc);
}

std::vector<std::string> buildArgs(int64_t monitor, int64_t fps, int64_t kbps, int64_t maxw, bool hevc,
                                   const std::string& encoderText, int grabber) {
    if (fps < 1) fps = 30;
    std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-fflags", "nobuffer"};
    std::vector<std::string> chain;
    if (grabber == 0) {
        a.insert(a.end(), {"-f", "lavfi", "-i",
                           fmt::format("ddagrab=output_idx={}:framerate={}:draw_mouse=1", monitor, fps)});
        chain = {"hwdownload", "format=bgra"};
    } else {
        auto [left, top, width, height] = monitorRect(monitor);
        a.insert(a.end(), {"-f", "gdigrab", "-framerate", std::to_string(fps), "-draw_mouse", "1", "-offset_x",
                           std::to_string(left), "-offset_y", std::to_string(top), "-video_size",
                           fmt::format("{}x{}", width, height), "-i", "desktop"});
    }
    std::string w = maxw <= 0 ? "iw" : fmt::format("min({},iw)", maxw / 2 * 2);
    chain.push_back(
        fmt::format("scale=w='{}':h=-2:flags=fast_bilinear:out_color_matrix=bt709:out_range=tv", w));
    chain.push_back("format=yuv420p");
    std::string joined;
    for (const auto& f : chain) joined += (joined.empty() ? "" : ",") + f;
    a.insert(a.end(), {"-vf", joined});

    std::string name;
    bool plain = false;
    std::string hevcName;
    if (hevc) {
        std::lock_guard<std::mutex> g(videoState.lock);
        hevcName = videoState.hevcEncoder;
    }
    if (hevc) {
        name = hevcName;
    } else {
        static const std::string kPlain = "|plain";
        name = encoderText;
        if (name.size() >= kPlain.size() && name.compare(name.size() - kPlain.size(), kPlain.size(), kPlain) == 0) {
            name.resize(name.size() - kPlain.size());
            plain = true;
        }
    }
    a.insert(a.end(), {"-c:v", name});
    if (!plain) {
        for (const EncDef& e : hevc ? hevcEncoders() : h264Encoders())
            if (e.name == name) a.insert(a.end(), e.opts.begin(), e.opts.end());
    }
    a.insert(a.end(), {"-b:v", fmt::format("{}k", kbps), "-maxrate", fmt::format("{}k", kbps), "-bufsize",
                       fmt::format("{}k", kbps / fps * 3), "-g", std::to_string(fps)});
    if (!(hevc && (name == "hevc_amf" || name == "hevc_mf"))) a.insert(a.end(), {"-bf", "0"});
    a.insert(a.end(), {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range",
                       "tv"});
    a.insert(a.end(), {"-bsf:v", hevc ? "hevc_metadata=aud=insert,dump_extra=freq=keyframe"
                                      : "h264_metadata=aud=insert,dump_extra=freq=keyframe"});
    a.insert(a.end(), {"-flush_packets", "1", "-f", hevc ? "hevc" : "h264", "pipe:1"});
    return a;
}

}  // namespace zc
