// Our client layer for the gamepad bus: the operations zcpad needs, under their usual names,
// over the device seam of bus.h. Callers serialise every call on one client and its targets;
// only the vibration callback runs on a thread of the client's own.
#pragma once
#include <cstdint>

#include "zcpad/vigem/bus_protocol.h"

struct VigemClient;
struct VigemTarget;

using VIGEM_ERROR = uint32_t;
constexpr VIGEM_ERROR VIGEM_ERROR_NONE = 0x20000000;
constexpr VIGEM_ERROR VIGEM_ERROR_BUS_NOT_FOUND = 0xE0000001;
constexpr VIGEM_ERROR VIGEM_ERROR_NO_FREE_SLOT = 0xE0000002;
constexpr VIGEM_ERROR VIGEM_ERROR_INVALID_TARGET = 0xE0000003;
constexpr VIGEM_ERROR VIGEM_ERROR_REMOVAL_FAILED = 0xE0000004;
constexpr VIGEM_ERROR VIGEM_ERROR_ALREADY_CONNECTED = 0xE0000005;
constexpr VIGEM_ERROR VIGEM_ERROR_TARGET_NOT_PLUGGED_IN = 0xE0000007;
constexpr VIGEM_ERROR VIGEM_ERROR_BUS_VERSION_MISMATCH = 0xE0000008;
constexpr VIGEM_ERROR VIGEM_ERROR_BUS_ACCESS_FAILED = 0xE0000009;
constexpr VIGEM_ERROR VIGEM_ERROR_CALLBACK_ALREADY_REGISTERED = 0xE0000010;

inline bool VIGEM_SUCCESS(VIGEM_ERROR e) { return e == VIGEM_ERROR_NONE; }

using XUSB_REPORT = zcpad::bus::X360Report;

// Called on the target's notification thread whenever a game changes the vibration or the
// controller's LED number.
using PFN_VIGEM_X360_NOTIFICATION = void (*)(VigemClient* client, VigemTarget* target, uint8_t largeMotor,
                                             uint8_t smallMotor, uint8_t ledNumber, void* userData);

// A client not yet connected; null when out of memory.
VigemClient* vigem_alloc();
// Disconnects if needed, then releases the client. Null does nothing.
void vigem_free(VigemClient* client);
// Finds the bus, opens the first device interface whose version check passes and keeps it.
// BUS_NOT_FOUND when no interface could be opened, BUS_VERSION_MISMATCH when every one that
// opened refused our version, ALREADY_CONNECTED on a second call.
VIGEM_ERROR vigem_connect(VigemClient* client);
// Stops the notification threads of targets still plugged in through this client (the bus
// removes their controllers when the connection closes), then closes the connection.
void vigem_disconnect(VigemClient* client);

// A wired Xbox 360 controller (vendor 0x045E, product 0x028E), not yet plugged in.
VigemTarget* vigem_target_x360_alloc();
// Unplugs the target if it is still plugged in, then releases it. Null does nothing.
void vigem_target_free(VigemTarget* target);
// Plugs the controller in under the first free serial number and waits until the bus reports
// it ready. NO_FREE_SLOT when every serial was refused.
VIGEM_ERROR vigem_target_add(VigemClient* client, VigemTarget* target);
// Stops the target's notification thread (joined before this returns), then unplugs it.
VIGEM_ERROR vigem_target_remove(VigemClient* client, VigemTarget* target);
// Starts the target's notification thread, which calls `callback` with every vibration the bus
// reports until the target is removed or freed or the client disconnects.
VIGEM_ERROR vigem_target_x360_register_notification(VigemClient* client, VigemTarget* target,
                                                     PFN_VIGEM_X360_NOTIFICATION callback, void* userData);
// Hands the controller a new input state.
VIGEM_ERROR vigem_target_x360_update(VigemClient* client, VigemTarget* target, XUSB_REPORT report);

namespace zcpad {
// Clients and targets currently allocated (tests check that failures leave none behind).
int liveVigemObjects();
}  // namespace zcpad
