#include "host/vr/vr_state.h"

namespace zc {

VRStateRecord VRState;

bool vrIsEnabled() {
    std::lock_guard<std::mutex> g(VRState.lock);
    return VRState.enabled;
}

}  // namespace zc
