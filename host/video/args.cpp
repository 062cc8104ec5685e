#include "host/video/args.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "host/picture/monitors.h"
#include "host/video/encoders.h"
#include "host/video/video_backend.h"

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
    std::string name;
    bool plain = false;
    if (hevc) {
        std::lock_guard<std::mutex> g(videoState.lock);
        name = videoState.hevcEncoder;
    } else {
        static const std::string kPlain = "|plain";
        name = encoderText;
        if (name.size() >= kPlain.size() && name.compare(name.size() - kPlain.size(), kPlain.size(), kPlain) == 0) {
            name.resize(name.size() - kPlain.size());
            plain = true;
        }
    }
    const std::vector<EncDef>& table = hevc ? hevcEncoders() : h264Encoders();
    // The device and the way into it are needed with or without the encoder's options.
    const EncDef* row = nullptr;
    for (const EncDef& e : table)
        if (!row && e.name == name) row = &e;

    std::vector<std::string> a = {"-hide_banner", "-loglevel", "error"};
    if (row) a.insert(a.end(), row->device.begin(), row->device.end());
    a.insert(a.end(), {"-fflags", "nobuffer"});
    GrabInput in = grabInput(grabber, monitor, fps);
    a.insert(a.end(), in.args.begin(), in.args.end());
    std::vector<std::string> chain = std::move(in.chain);
    std::string w = maxw <= 0 ? "iw" : fmt::format("min({},iw)", maxw / 2 * 2);
    chain.push_back(
        fmt::format("scale=w='{}':h=-2:flags=fast_bilinear:out_color_matrix=bt709:out_range=tv", w));
    if (row && !row->upload.empty()) {
        // The scaler writes the uploader's layout directly: one conversion instead of two.
        chain.insert(chain.end(), row->upload.begin(), row->upload.end());
    } else {
        chain.push_back("format=yuv420p");
    }
    std::string joined;
    for (const auto& f : chain) joined += (joined.empty() ? "" : ",") + f;
    a.insert(a.end(), {"-vf", joined});

    a.insert(a.end(), {"-c:v", name});
    if (!plain) {
        for (const EncDef& e : table)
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
