#include "host/video/video_state.h"

namespace zc {

VideoStateRecord videoState;

void FfmpegChild::markEnded() {
    {
        std::lock_guard<std::mutex> g(m);
        ended = true;
    }
    cv.notify_all();
}

bool FfmpegChild::waitEnded(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, limit, [&] { return ended.load(); });
}

void VideoStateRecord::reset() {
    std::lock_guard<std::mutex> g(lock);
    subscribers.clear();
    keyCache.clear();
    ffmpegProc.reset();
    runningCfg = pendingCfg = Vcfg{};
    pendingSince = lastAUTime = startedAt = MonoTime{};
    videoEncoder.clear();
    hevcEncoder.clear();
    videoInfoText.clear();
    grabber = 0;
    testOverride = false;
    videoReady = 0;
    timings = VideoTimings{};
}

}  // namespace zc
