// The host's VR bridge record, shared by the driver link and the viewers' VR requests.
#pragma once
#include <mutex>

#include "base/bytes.h"

namespace zc {

struct VRStateRecord {
    std::mutex lock;     // guards every field below; never held across network I/O or logging
    bool enabled = false;  // VR streaming is switched on
    Bytes enableCfg;       // the enable payload of the last "on" request
    bool starting = false; // the SteamVR set-up task is running
};

extern VRStateRecord VRState;

// VRState.enabled, read under its lock.
bool vrIsEnabled();

}  // namespace zc
