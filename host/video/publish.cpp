#include "host/video/publish.h"

#include <mutex>

#include "host/core/state.h"
#include "host/picture/encode.h"
#include "host/video/access_units.h"

namespace zc {

VSubscription vSubscribe(Wake* wake) {
    VSubscription s;
    s.sub = std::make_shared<VSub>(wake);
    std::lock_guard<std::mutex> g(videoState.lock);
    // Under the lock, so no live frame can come between or ahead of these.
    if (videoState.keyCache.size() <= VSub::kQueueSize) {
        for (const SharedBytes& m : videoState.keyCache) s.sub->ch->offer(m);
    } else {
        s.sub->skip = true;
    }
    videoState.subscribers.insert(s.sub);
    return s;
}

void vUnsubscribe(const VSubPtr& sub) {
    std::lock_guard<std::mutex> g(videoState.lock);
    videoState.subscribers.erase(sub);
}

void vPublish(const uint8_t* au, size_t n, bool key, bool hevc) {
    Bytes frame;
    frame.reserve(kVFrameHeader + n);
    frame.resize(kVFrameHeader);
    frame.insert(frame.end(), au, au + n);
    vPublishFrame(std::move(frame), key, hevc);
}

void vPublishFrame(Bytes&& frame, bool key, bool hevc) {
    const size_t n = frame.size() - kVFrameHeader;
    frame[0] = 'V';
    const uint32_t len = uint32_t(n + 1);
    frame[1] = uint8_t(len >> 24);
    frame[2] = uint8_t(len >> 16);
    frame[3] = uint8_t(len >> 8);
    frame[4] = uint8_t(len);
    frame[5] = uint8_t((key ? 1 : 0) | (hevc ? 2 : 0));
    SharedBytes msg = std::make_shared<const Bytes>(std::move(frame));
    {
        std::lock_guard<std::mutex> g(videoState.lock);
        videoState.lastAUTime = monoNow();
        if (key) videoState.keyCache.clear();
        if (key || !videoState.keyCache.empty()) videoState.keyCache.push_back(msg);
        for (const VSubPtr& s : videoState.subscribers) {
            if (s->skip && !key) continue;
            if (!s->ch->offer(msg))
                s->skip = true;
            else if (key)
                s->skip = false;
        }
    }
    HostState.sentBytes += int64_t(n + kVFrameHeader);
    framesPublished += 1;
}

bool videoActive() {
    std::lock_guard<std::mutex> g(videoState.lock);
    return !videoState.subscribers.empty();
}

std::string videoInfo() {
    std::lock_guard<std::mutex> g(videoState.lock);
    return videoState.videoInfoText;
}

}  // namespace zc
