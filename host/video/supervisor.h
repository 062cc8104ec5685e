// Running ffmpeg while video viewers exist and VR is off, and keeping it healthy.
#pragma once
#include <atomic>

#include "host/video/video_state.h"

namespace zc {

// Starts the child for `cfg`, GPU grabber first, then GDI (GDI only for the whole desktop).
// Leaves videoState.ffmpegProc empty when neither was accepted.
void startFFmpeg(const Vcfg& cfg);
// Forgets and kills the running child, if any, and empties keyCache.
void stopFFmpeg();
// The "video" task: probes once, then every tick starts, restarts or stops the child. Runs for
// the life of the process, or until `quit` (tests) turns true; ends at once when no encoder works.
void videoSupervisor(const std::atomic<bool>* quit = nullptr);

}  // namespace zc
