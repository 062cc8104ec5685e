// What the system's screen capture and hardware encoders are to ffmpeg: the candidate encoder
// tables and the capture input of its command line. The build picks the system: Windows (and
// the stand-in native unit tests use) in video_backend.cpp, the Linux host in
// video_backend_linux.cpp, whose object replaces it when linked.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "host/video/encoders.h"

namespace zc {

// The H.264 and HEVC candidates in order of preference, before the test override. The same
// tables, at the same addresses, for the life of the process once first asked for.
const std::vector<EncDef>& systemH264Encoders();
const std::vector<EncDef>& systemHevcEncoders();

// Why this session's screen cannot be captured by ffmpeg (a Wayland session: it has no grabber
// for one), for the page's video line; empty where video can be tried.
std::string videoUnavailableNote();
inline constexpr const char* kWaylandVideoText = "video needs an X11 session for now (using picture mode)";

// The capture part of the command line.
struct GrabInput {
    std::vector<std::string> args;   // input options, ending with "-i" and the source
    std::vector<std::string> chain;  // the filters the chain starts with (possibly none)
};

// The input for grabber 0 (the first choice; never used for monitor 200) or 1 (the fallback)
// capturing `monitor` (an index as in the settings, 200 = the whole desktop) at `fps` (>= 1)
// frames per second with the mouse pointer drawn in.
GrabInput grabInput(int grabber, int64_t monitor, int64_t fps);

}  // namespace zc
