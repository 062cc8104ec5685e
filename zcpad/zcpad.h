// The four functions the gamepad library exports by name. Every argument and result is a 32-bit
// integer; the host passes wider values whose low bits carry the fields.
#pragma once
#include <cstdint>

#ifdef _WIN32
#define ZC_PAD_API extern "C" __declspec(dllexport)
#else
#define ZC_PAD_API extern "C" __attribute__((visibility("default")))
#endif

// 1: the controller exists (now or already before); 0: out of memory; -1: the bus cannot be
// reached (not installed, not running, or it refused our version); -2: the controller could
// not be plugged in. Every failure leaves nothing allocated, and may be retried at any time.
ZC_PAD_API int32_t zc_pad_open();
// Hands the controller a new state: buttons from the low 16 bits, triggers from the low 8 bits,
// the four stick axes from the low 16 bits as signed values, all unchanged. The bus's status
// (0x20000000 when it took the report); 0 without a controller, when nothing is done.
ZC_PAD_API int32_t zc_pad_update(int32_t buttons, int32_t leftTrigger, int32_t rightTrigger, int32_t thumbLX,
                                 int32_t thumbLY, int32_t thumbRX, int32_t thumbRY);
// The newest vibration: large motor speed in bits 8-15, small motor speed in bits 0-7; 0 until
// a game sets one on the current controller.
ZC_PAD_API int32_t zc_pad_rumble();
// Unplugs the controller and closes the bus connection; the vibration word goes back to 0.
// Does nothing when nothing is open.
ZC_PAD_API void zc_pad_close();
