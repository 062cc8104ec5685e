// The Linux host's sound backends, beyond the functions the rest of the host calls.
#pragma once
#include <memory>

#include "host/audio/loopback.h"

namespace zc {

// Recordings of whichever sink of the user's sound server is the default: its monitor, as
// 48 kHz stereo float. Each source has a connection of its own.
std::unique_ptr<LoopbackSource> makePulseSource();

// Removes a "Zephyrcast Microphone" that an earlier run of the host left on the sound server
// (one that ended without unloading it). Does nothing when the server cannot be reached.
void removeStaleMicrophone();

}  // namespace zc
