#include "host/video/encoders.h"

#include <mutex>

#include "base/files.h"
#include "base/process.h"
#include "host/core/log.h"
#include "host/video/video_state.h"

namespace zc {

namespace {

const std::vector<EncDef> kH264 = {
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

const std::vector<EncDef> kHEVC = {
    {"hevc_nvenc",
     {"-preset", "p3", "-tune", "ll", "-rc", "cbr", "-zerolatency", "1", "-rc-lookahead", "0", "-bf", "0"},
     "NVIDIA graphics card"},
    {"hevc_amf", {"-usage", "ultralowlatency", "-quality", "speed", "-rc", "cbr"}, "AMD graphics card"},
    {"hevc_qsv", {"-preset", "veryfast", "-look_ahead", "0", "-async_depth", "1", "-bf", "0"}, "Intel graphics"},
    {"hevc_mf", {"-hw_encoding", "1", "-rate_control", "cbr", "-scenario", "display_remoting"},
     "Windows video encoder"},
};

const std::vector<EncDef> kTest = {
    {"libx264", {"-preset", "ultrafast", "-tune", "zerolatency", "-profile:v", "high"}, "test encoder"},
};

bool testOverrideOn() {
    std::lock_guard<std::mutex> g(videoState.lock);
    return videoState.testOverride;
}

}  // namespace

const std::vector<EncDef>& h264Encoders() { return testOverrideOn() ? kTest : kH264; }
const std::vector<EncDef>& hevcEncoders() { return kHEVC; }
const std::vector<EncDef>& testEncoders() { return kTest; }

std::string ffmpegPath() {
    std::string err;
    std::string dir = exeDir(&err);
    if (!dir.empty()) {
        for (const char* n : {"ffmpeg.exe", "ffmpeg"}) {
            std::string p = joinPath(dir, n);
            if (fileExists(p)) return p;
        }
    }
    return findCommand("ffmpeg");
}

std::vector<std::string> probeArgs(const std::string& name, const std::vector<std::string>& opts) {
    std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-f", "lavfi",
                                  "-i", "color=c=black:s=640x360:r=30", "-frames:v", "10",
                                  "-pix_fmt", "yuv420p", "-c:v", name};
    a.insert(a.end(), opts.begin(), opts.end());
    a.insert(a.end(), {"-f", "null", "-"});
    return a;
}

bool probeRun(const std::string& path, const std::string& name, const std::vector<std::string>& opts,
              std::string& reason) {
    std::vector<std::string> argv = probeArgs(name, opts);
    argv.insert(argv.begin(), path);
    ProcessOptions po;
    po.pipeStdout = false;    // the probe's output is never read
    po.collectStderr = false;
    std::string err;
    auto p = Process::start(argv, po, &err);
    if (!p) {
        reason = err.empty() ? "cannot start" : err;
        return false;
    }
    Millis limit;
    {
        std::lock_guard<std::mutex> g(videoState.lock);
        limit = videoState.timings.probeLimit;
    }
    int code = -1;
    if (!p->wait(limit, &code)) {
        p->kill();
        p->wait(kForever);
        reason = "timeout";
        return false;
    }
    if (code != 0) {
        reason = "exit status " + std::to_string(code);
        return false;
    }
    return true;
}

void probeHEVC(const std::string& path) {
    for (const EncDef& e : hevcEncoders()) {
        std::string reason;
        if (probeRun(path, e.name, e.opts, reason)) {
            {
                std::lock_guard<std::mutex> g(videoState.lock);
                videoState.hevcEncoder = e.name;
            }
            logf("HEVC encoder: {}", e.name);
            return;
        }
        logf("HEVC encoder {} not usable: {}", e.name, reason);
    }
}

void probeEncoders() {
    std::string path = ffmpegPath();
    if (path.empty()) {
        std::lock_guard<std::mutex> g(videoState.lock);
        videoState.videoInfoText = "no video encoder (using picture mode)";
        return;
    }
    if (!getEnv("ZC_TEST_ENC").empty()) {
        std::lock_guard<std::mutex> g(videoState.lock);
        videoState.testOverride = true;
    }
    for (const EncDef& e : h264Encoders()) {
        for (bool plain : {false, true}) {
            std::string reason;
            if (!probeRun(path, e.name, plain ? std::vector<std::string>{} : e.opts, reason)) {
                logf("encoder {} not usable: {}", e.name, reason);
                continue;
            }
            std::string chosen = plain ? e.name + "|plain" : e.name;
            {
                std::lock_guard<std::mutex> g(videoState.lock);
                videoState.videoEncoder = chosen;
                videoState.videoInfoText = "video: " + e.nice;
            }
            videoState.videoReady.store(1);
            logf("video encoder: {}", chosen);
            probeHEVC(path);
            return;
        }
    }
    std::lock_guard<std::mutex> g(videoState.lock);
    videoState.videoInfoText = "no video encoder found (using picture mode)";
}

}  // namespace zc
