// The virtual gamepad library: one Xbox 360 controller on the gamepad bus, driven by the host
// through four plain functions. It keeps no log; everything it has to say is in its results.
// The host never calls two of these at once, so they take no lock; only the vibration word is
// shared with the bus's notification thread.
#include "zcpad/zcpad.h"

#include <atomic>

#include "zcpad/vigem/client.h"

namespace {

VigemClient* g_client = nullptr;
VigemTarget* g_target = nullptr;
std::atomic<int32_t> g_rumble{0};

void onVibration(VigemClient*, VigemTarget*, uint8_t large, uint8_t small, uint8_t, void*) {
    g_rumble.store(int32_t(large) << 8 | small);
}

}  // namespace

ZC_PAD_API int32_t zc_pad_open() {
    if (g_target) return 1;
    g_client = vigem_alloc();
    if (!g_client) return 0;
    if (!VIGEM_SUCCESS(vigem_connect(g_client))) {
        vigem_free(g_client);
        g_client = nullptr;
        return -1;
    }
    g_target = vigem_target_x360_alloc();
    if (g_target && VIGEM_SUCCESS(vigem_target_add(g_client, g_target))) {
        vigem_target_x360_register_notification(g_client, g_target, onVibration, nullptr);
        return 1;
    }
    vigem_target_free(g_target);
    g_target = nullptr;
    vigem_disconnect(g_client);
    vigem_free(g_client);
    g_client = nullptr;
    return -2;
}

ZC_PAD_API int32_t zc_pad_update(int32_t buttons, int32_t leftTrigger, int32_t rightTrigger, int32_t thumbLX,
                                 int32_t thumbLY, int32_t thumbRX, int32_t thumbRY) {
    if (!g_target) return 0;
    XUSB_REPORT r;
    r.buttons = uint16_t(buttons);
    r.leftTrigger = uint8_t(leftTrigger);
    r.rightTrigger = uint8_t(rightTrigger);
    r.thumbLX = int16_t(uint16_t(thumbLX));
    r.thumbLY = int16_t(uint16_t(thumbLY));
    r.thumbRX = int16_t(uint16_t(thumbRX));
    r.thumbRY = int16_t(uint16_t(thumbRY));
    return int32_t(vigem_target_x360_update(g_client, g_target, r));
}

ZC_PAD_API int32_t zc_pad_rumble() { return g_rumble.load(); }

ZC_PAD_API void zc_pad_close() {
    if (g_target) {
        // Stops the notification thread before the target goes, so the callback is done for good.
        vigem_target_remove(g_client, g_target);
        vigem_target_free(g_target);
        g_target = nullptr;
    }
    if (g_client) {
        vigem_disconnect(g_client);
        vigem_free(g_client);
        g_client = nullptr;
    }
    // The next controller starts at rest: a word left over from this one would make the next
    // viewer's headset vibrate for a game that never asked the new controller for anything.
    g_rumble.store(0);
}
