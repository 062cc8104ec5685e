// The Linux host's microphone: a source the host makes itself on the user's sound server.
#pragma once

namespace zc {

// Removes a "Zephyrcast Microphone" that an earlier run of the host left on the sound server
// (one that ended without unloading it). Does nothing when the server cannot be reached.
void removeStaleMicrophone();

}  // namespace zc
