// The virtual gamepad library the host loads on first gamepad use. Until the bus client lands,
// open reports that the bus cannot be reached, so the host treats the gamepad as absent.
#include <cstdint>

#define ZC_PAD_EXPORT extern "C" __declspec(dllexport)

ZC_PAD_EXPORT int32_t zc_pad_open() { return -1; }

ZC_PAD_EXPORT int32_t zc_pad_update(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
    return 0;  // no controller: nothing is submitted
}

ZC_PAD_EXPORT int32_t zc_pad_rumble() { return 0; }

ZC_PAD_EXPORT void zc_pad_close() {}
