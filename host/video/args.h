// From the streaming settings to the ffmpeg child's configuration and argument list.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "host/core/state.h"
#include "host/video/video_state.h"

namespace zc {

// The configuration for these settings, given whether a HEVC encoder was found.
Vcfg cfgFor(const Settings& s, bool haveHevcEncoder);
// The configuration for the current settings and probe results.
Vcfg desiredCfg();

// Grabbers: 0 = GPU desktop duplication, 1 = GDI screen grab (the fallback).
// encoderText is videoEncoder as probed; hevc selects the probed HEVC encoder instead.
std::vector<std::string> buildArgs(int64_t monitor, int64_t fps, int64_t kbps, int64_t maxw, bool hevc,
                                   const std::string& encoderText, int grabber);

}  // namespace zc
