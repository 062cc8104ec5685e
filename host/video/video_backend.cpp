// The Windows capture inputs and encoders; also what the native unit tests see (the Linux host
// links video_backend_linux.cpp instead).
#include "host/video/video_backend.h"

#include <fmt/format.h>

#include "host/picture/monitors.h"

namespace zc {

std::string videoUnavailableNote() { return ""; }

const std::vector<EncDef>& systemH264Encoders() {
    static const std::vector<EncDef> rows = {
        {"h264_nvenc",
         {"-preset", "p3", "-tune", "ll", "-rc", "cbr", "-zerolatency", "1", "-rc-lookahead", "0", "-bf", "0",
          "-profile:v", "high"},
         "NVIDIA graphics card"},
        {"h264_amf",
         {"-usage", "ultralowlatency", "-quality", "speed", "-rc", "cbr", "-bf", "0", "-profile:v", "high"},
         "AMD graphics card"},
        {"h264_qsv",
         {"-preset", "veryfast", "-look_ahead", "0", "-async_depth", "1", "-bf", "0", "-profile:v", "high"},
         "Intel graphics"},
        {"h264_mf", {"-hw_encoding", "1", "-rate_control", "cbr", "-scenario", "display_remoting"},
         "Windows video encoder"},
    };
    return rows;
}

const std::vector<EncDef>& systemHevcEncoders() {
    static const std::vector<EncDef> rows = {
        {"hevc_nvenc",
         {"-preset", "p3", "-tune", "ll", "-rc", "cbr", "-zerolatency", "1", "-rc-lookahead", "0", "-bf", "0"},
         "NVIDIA graphics card"},
        {"hevc_amf", {"-usage", "ultralowlatency", "-quality", "speed", "-rc", "cbr"}, "AMD graphics card"},
        {"hevc_qsv", {"-preset", "veryfast", "-look_ahead", "0", "-async_depth", "1", "-bf", "0"}, "Intel graphics"},
        {"hevc_mf", {"-hw_encoding", "1", "-rate_control", "cbr", "-scenario", "display_remoting"},
         "Windows video encoder"},
    };
    return rows;
}

GrabInput grabInput(int grabber, int64_t monitor, int64_t fps) {
    if (grabber == 0)
        return {{"-f", "lavfi", "-i", fmt::format("ddagrab=output_idx={}:framerate={}:draw_mouse=1", monitor, fps)},
                {"hwdownload", "format=bgra"}};
    auto [left, top, width, height] = monitorRect(monitor);
    return {{"-f", "gdigrab", "-framerate", std::to_string(fps), "-draw_mouse", "1", "-offset_x", std::to_string(left),
             "-offset_y", std::to_string(top), "-video_size", fmt::format("{}x{}", width, height), "-i", "desktop"},
            {}};
}

}  // namespace zc
