#include "host/video/supervisor.h"

#include <thread>

#include "base/clock.h"
#include "base/process.h"
#include "host/core/log.h"
#include "host/core/platform.h"
#include "host/core/safe.h"
#include "host/video/access_units.h"
#include "host/video/args.h"
#include "host/video/encoders.h"
#include "host/vr/vr_state.h"

namespace zc {

namespace {

std::string trimSpace(const std::string& s) {
    const char* ws = " \t\r\n\f\v";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string listText(const std::vector<std::string>& a) {
    std::string t = "[";
    for (size_t i = 0; i < a.size(); i++) t += (i ? " " : "") + a[i];
    return t + "]";
}

VideoTimings timings() {
    std::lock_guard<std::mutex> g(videoState.lock);
    return videoState.timings;
}

void readerTask(FfmpegChildPtr child, bool hevc) {
    Process* p = child->proc.get();
    readAUs([p](void* buf, size_t n) { return p->readStdout(buf, n); }, hevc);
    p->wait(kForever);
    child->markEnded();
    std::string err = trimSpace(p->stderrText());
    if (!err.empty()) logf("ffmpeg: {}", err);
}

}  // namespace

void startFFmpeg(const Vcfg& cfg) {
    const std::string path = ffmpegPath();
    std::string encoder;
    {
        std::lock_guard<std::mutex> g(videoState.lock);
        encoder = videoState.videoEncoder;
    }
    const VideoTimings t = timings();
    for (int g = 0; g <= 1; g++) {
        if (g == 0 && cfg.monitor == 200) continue;  // only the GDI grabber sees the whole desktop
        auto args = buildArgs(cfg.monitor, cfg.fps, cfg.kbps, cfg.maxw, cfg.hevc, encoder, g);
        std::vector<std::string> argv = args;
        argv.insert(argv.begin(), path);
        ProcessOptions po;
        po.pipeStdout = true;
        po.collectStderr = true;
        auto proc = path.empty() ? nullptr : Process::start(argv, po);
        if (!proc) continue;
        auto child = std::make_shared<FfmpegChild>();
        child->proc = std::move(proc);
        child->args = args;
        jobAdopt(child->proc->pid());
        boostProc(child->proc->pid());
        const MonoTime started = monoNow();
        {
            std::lock_guard<std::mutex> lk(videoState.lock);
            videoState.ffmpegProc = child;
            videoState.runningCfg = cfg;
            videoState.keyCache.clear();
            videoState.lastAUTime = started;
            videoState.grabber = g;
            videoState.startedAt = started;
        }
        logf("ffmpeg started (grabber {}): {}", g, listText(args));
        const bool hevc = cfg.hevc;
        goSafe("ffmpeg reader", [child, hevc] { readerTask(child, hevc); });
        // The outcome is known as soon as the child ends; otherwise after the watch period.
        const bool ended = child->waitEnded(t.startWatch);
        if (!ended || monoNow() - started >= t.startGrace) return;
        std::lock_guard<std::mutex> lk(videoState.lock);
        if (videoState.ffmpegProc == child) videoState.ffmpegProc.reset();
    }
}

void stopFFmpeg() {
    FfmpegChildPtr child;
    {
        std::lock_guard<std::mutex> g(videoState.lock);
        child = std::move(videoState.ffmpegProc);
        videoState.ffmpegProc.reset();
        videoState.keyCache.clear();
    }
    if (child) child->proc->kill();
}

void videoSupervisor(const std::atomic<bool>* quit) {
    probeEncoders();
    for (;;) {
        const VideoTimings t = timings();
        std::this_thread::sleep_for(t.tick);
        if (quit && quit->load()) return;
        if (videoState.videoReady.load() != 1) return;
        const bool vrOn = vrIsEnabled();
        FfmpegChildPtr child;
        Vcfg running, pending;
        MonoTime pendingSince, lastAU, startedAt;
        int grabber;
        bool anySub;
        {
            std::lock_guard<std::mutex> g(videoState.lock);
            anySub = !videoState.subscribers.empty();
            child = videoState.ffmpegProc;
            running = videoState.runningCfg;
            pending = videoState.pendingCfg;
            pendingSince = videoState.pendingSince;
            lastAU = videoState.lastAUTime;
            startedAt = videoState.startedAt;
            grabber = videoState.grabber;
        }
        const bool wanted = anySub && !vrOn;
        bool alive = child && !child->ended.load();
        const MonoTime now = monoNow();
        if (alive && wanted) {
            // The whole desktop has no GPU grabber to go back to, so its GDI child is left alone.
            if (grabber == 1 && running.monitor != 200 && now - startedAt > t.gdiRetry) {
                logLine("retrying GPU screen capture");
                alive = false;
            } else if (now - lastAU > t.stall) {
                logLine("video capture stalled, restarting it");
                alive = false;
            }
        }
        if (wanted) {
            const Vcfg cfg = desiredCfg();
            if (!alive) {
                stopFFmpeg();
                startFFmpeg(cfg);
            } else if (cfg == running) {
                // A change that went back before it settled is forgotten; kept, it would let the
                // same change made again later restart at once instead of settling anew.
                if (!(pending == running)) {
                    std::lock_guard<std::mutex> g(videoState.lock);
                    videoState.pendingCfg = running;
                }
            } else if (cfg == pending) {
                if (now - pendingSince > t.settle) {
                    stopFFmpeg();
                    startFFmpeg(cfg);
                }
            } else {
                std::lock_guard<std::mutex> g(videoState.lock);
                videoState.pendingCfg = cfg;
                videoState.pendingSince = now;
            }
        } else if (child) {
            stopFFmpeg();
        }
    }
}

}  // namespace zc
