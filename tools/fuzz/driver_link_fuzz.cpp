// The driver's end of the link: whatever the host side sends (or whatever reaches 127.0.0.1:7440
// pretending to be it), cut into receives of any size, parsed and acted on against a recording
// SteamVR with an active headset and controllers.
#include <cstddef>
#include <cstdint>

#include "vrdriver/devices.h"
#include "vrdriver/driver_state.h"
#include "vrdriver/fake_steamvr_test.h"
#include "vrdriver/link.h"
#include "vrdriver/link_parser.h"
#include "vrdriver/vr_host.h"

using namespace zc::vrd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static test::FakeSteamVR* vr = [] {
        auto* v = new test::FakeSteamVR;
        setDriverContext(v);
        g_hmd.Activate(0);
        g_ctrl[0].Activate(1);
        g_ctrl[1].Activate(2);
        return v;
    }();
    if (size < 1) return 0;
    // The first byte picks the receive sizes, so frames are split and joined every way.
    size_t step = size_t(data[0] % 64) + 1;
    data++, size--;
    LinkParser parser;
    for (size_t at = 0; at < size;) {
        size_t n = std::min(step, size - at);
        parser.feed(data + at, n, handleHostFrame);
        at += n;
        step = step * 5 % 97 + 1;
        if (parser.buffered() > size + 5) __builtin_trap();  // never more than was received
    }
    vr->poses.clear();
    vr->eyeToHead.clear();
    vr->updates.clear();
    return 0;
}
