// Handing access units to the video viewers as 'V' frames.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/queue.h"
#include "host/video/video_state.h"

namespace zc {

struct VSubscription {
    VSubPtr sub;                     // registered; its queue `ch` receives every frame from now on
    std::vector<SharedBytes> start;  // keyCache as it was at that moment: offer these first, in order
};

// `wake` (may be null) is poked whenever a frame is put into the new queue.
VSubscription vSubscribe(Wake* wake = nullptr);
void vUnsubscribe(const VSubPtr& sub);

// Wraps one access unit into a 'V' frame and offers it to every subscriber.
void vPublish(const uint8_t* au, size_t n, bool key, bool hevc);
// The same for a unit that already has kVFrameHeader bytes of room in front of it.
void vPublishFrame(Bytes&& frame, bool key, bool hevc);

// At least one video viewer is subscribed.
bool videoActive();
// The window's text: "video: ..." or why the picture mode is used; "" while probing.
std::string videoInfo();

}  // namespace zc
