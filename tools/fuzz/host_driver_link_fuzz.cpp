// Feeds arbitrary bytes to the host's driver-link reader as if a SteamVR driver had sent them,
// with a viewer owning VR whose writer checks that every forwarded message is framed right.
// The first tracking-sized piece of the input also goes through the controller input log.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/vr/driver_link.h"
#include "host/vr/vr_state.h"

using namespace zc;

namespace {

bool checkForwarded(const Bytes& m) {
    if (m.size() < 5 || (m[0] != 'X' && m[0] != 'U') || getU32(m.data() + 1) != m.size() - 5) std::abort();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::lock_guard<std::mutex> g(VRState.lock);
        VRState.hasOwner = size % 2 == 0;  // both with and without an owner
        VRState.owner = 1;
        VRState.ownerWriter = checkForwarded;
    }
    if (size >= kTrackingSize) logVRInput(Bytes(data, data + kTrackingSize));
    size_t pos = 0;
    serveDriverMessages([&](uint8_t* p, size_t n) {
        if (size - pos < n) return false;
        std::memcpy(p, data + pos, n);
        pos += n;
        return true;
    });
    return 0;
}
