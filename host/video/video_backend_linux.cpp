// The Linux host's capture input and encoders: ffmpeg's X11 grabber of the chosen monitor's
// area, NVENC, and VA-API on the GPU's render node.
#include "host/video/video_backend_linux.h"

#include <dirent.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/files.h"
#include "host/core/display_session.h"
#include "host/picture/monitors.h"
#include "host/video/video_backend.h"

namespace zc {

namespace {

// The tables live here for the life of the process; only a test's rebuild changes their rows.
struct Tables {
    std::mutex lock;
    bool built = false;
    std::string dir = "/dev/dri";
    std::vector<EncDef> h264, hevc;
};

Tables& tables() {
    static Tables t;
    std::lock_guard<std::mutex> g(t.lock);
    if (!t.built) {
        const std::string node = findRenderNode(t.dir);
        t.h264 = linuxH264Encoders(node);
        t.hevc = linuxHevcEncoders(node);
        t.built = true;
    }
    return t;
}

const char* const kVaapiNice = "VA-API graphics";

}  // namespace

std::string findRenderNode(const std::string& dir) {
    std::vector<int> numbers;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            int n = 0;
            char rest = 0;
            if (std::sscanf(e->d_name, "renderD%d%c", &n, &rest) == 1 && n >= 128) numbers.push_back(n);
        }
        closedir(d);
    }
    std::sort(numbers.begin(), numbers.end());
    for (int n : numbers) {
        const std::string p = joinPath(dir, fmt::format("renderD{}", n));
        if (access(p.c_str(), R_OK | W_OK) == 0) return p;
    }
    return "";
}

std::vector<EncDef> linuxH264Encoders(const std::string& renderNode) {
    std::vector<EncDef> rows = {
        {"h264_nvenc",
         {"-preset", "p3", "-tune", "ll", "-rc", "cbr", "-zerolatency", "1", "-rc-lookahead", "0", "-bf", "0",
          "-profile:v", "high"},
         "NVIDIA graphics card"},
    };
    if (!renderNode.empty())
        rows.push_back({"h264_vaapi",
                        {"-rc_mode", "CBR", "-async_depth", "1", "-bf", "0", "-profile:v", "high"},
                        kVaapiNice,
                        {"-vaapi_device", renderNode},
                        {"format=nv12", "hwupload"}});
    return rows;
}

std::vector<EncDef> linuxHevcEncoders(const std::string& renderNode) {
    std::vector<EncDef> rows = {
        {"hevc_nvenc",
         {"-preset", "p3", "-tune", "ll", "-rc", "cbr", "-zerolatency", "1", "-rc-lookahead", "0", "-bf", "0"},
         "NVIDIA graphics card"},
    };
    if (!renderNode.empty())
        rows.push_back({"hevc_vaapi",
                        {"-rc_mode", "CBR", "-async_depth", "1", "-bf", "0"},
                        kVaapiNice,
                        {"-vaapi_device", renderNode},
                        {"format=nv12", "hwupload"}});
    return rows;
}

void setRenderNodeDirForTest(const std::string& dir) {
    Tables& t = tables();
    std::lock_guard<std::mutex> g(t.lock);
    t.dir = dir;
    t.built = false;
}

std::string videoUnavailableNote() {
    // The screen of a Wayland session comes only through the portal's stream, which ffmpeg's X11
    // grabber cannot read (it would show the compatibility server's black screen).
    return displaySession() == DisplaySession::wayland ? kWaylandVideoText : "";
}

const std::vector<EncDef>& systemH264Encoders() { return tables().h264; }
const std::vector<EncDef>& systemHevcEncoders() { return tables().hevc; }

// One grabber for every monitor and for the whole desktop: both grabber numbers capture the
// same way, so a failed start is simply tried once more.
GrabInput grabInput(int, int64_t monitor, int64_t fps) {
    auto [left, top, width, height] = monitorRect(monitor);
    return {{"-f", "x11grab", "-framerate", std::to_string(fps), "-draw_mouse", "1", "-video_size",
             fmt::format("{}x{}", width, height), "-i", fmt::format("{}+{},{}", getEnv("DISPLAY"), left, top)},
            {}};
}

}  // namespace zc
