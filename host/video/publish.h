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
    VSubPtr sub;  // registered; its queue `ch` holds what the newcomer starts with, then every frame
};

// `wake` (may be null) is poked whenever a frame is put into the new queue. The queue starts
// with the last key frame and every frame after it, in order and ahead of any live frame; when
// they do not all fit, it starts empty and waiting for the next key frame, so the decoder
// never sees a gap.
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
