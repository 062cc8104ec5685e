#include "host/video/encoders.h"

#include <mutex>

#include "base/files.h"
#include "base/process.h"
#include "host/core/log.h"
#include "host/video/video_backend.h"
#include "host/video/video_state.h"

namespace zc {

namespace {

const std::vector<EncDef> kTest = {
    {"libx264", {"-preset", "ultrafast", "-tune", "zerolatency", "-profile:v", "high"}, "test encoder"},
};

bool testOverrideOn() {
    std::lock_guard<std::mutex> g(videoState.lock);
    return videoState.testOverride;
}

}  // namespace

const std::vector<EncDef>& h264Encoders() { return testOverrideOn() ? kTest : systemH264Encoders(); }
const std::vector<EncDef>& hevcEncoders() { return systemHevcEncoders(); }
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
    return probeArgs(EncDef{name, {}, {}, {}, {}}, opts);
}

std::vector<std::string> probeArgs(const EncDef& e, const std::vector<std::string>& opts) {
    std::vector<std::string> a = {"-hide_banner", "-loglevel", "error"};
    a.insert(a.end(), e.device.begin(), e.device.end());
    a.insert(a.end(), {"-f", "lavfi", "-i", "color=c=black:s=640x360:r=30", "-frames:v", "10"});
    if (e.upload.empty()) {
        a.insert(a.end(), {"-pix_fmt", "yuv420p"});
    } else {
        // The upload filters convert to their own 4:2:0 layout first; a pixel format asked of
        // the output instead would be applied after the upload, to pictures no longer in memory.
        std::string chain;
        for (const auto& f : e.upload) chain += (chain.empty() ? "" : ",") + f;
        a.insert(a.end(), {"-vf", chain});
    }
    a.insert(a.end(), {"-c:v", e.name});
    a.insert(a.end(), opts.begin(), opts.end());
    a.insert(a.end(), {"-f", "null", "-"});
    return a;
}

namespace {

bool probeRun(const std::string& path, const EncDef& e, const std::vector<std::string>& opts, std::string& reason) {
    std::vector<std::string> argv = probeArgs(e, opts);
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

}  // namespace

bool probeRun(const std::string& path, const std::string& name, const std::vector<std::string>& opts,
              std::string& reason) {
    return probeRun(path, EncDef{name, {}, {}, {}, {}}, opts, reason);
}

void probeHEVC(const std::string& path) {
    for (const EncDef& e : hevcEncoders()) {
        std::string reason;
        if (probeRun(path, e, e.opts, reason)) {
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
    if (const std::string note = videoUnavailableNote(); !note.empty()) {
        logLine(note);
        std::lock_guard<std::mutex> g(videoState.lock);
        videoState.videoInfoText = note;
        return;
    }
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
            if (!probeRun(path, e, plain ? std::vector<std::string>{} : e.opts, reason)) {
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
