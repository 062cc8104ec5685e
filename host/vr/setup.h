// SteamVR set-up and control: a viewer's VR request, the one-at-a-time task that registers the
// driver folder with SteamVR, clears its safe-mode block, restarts SteamVR and waits for the
// driver, and the "vr=" texts that tell the viewer how far it got.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/net.h"
#include "host/link/hub.h"
#include "host/link/services.h"
#include "host/vr/vr_json.h"

namespace zc {

inline constexpr const char* kVrNotInstalled = "vr=err:SteamVR is not installed on the PC";
inline constexpr const char* kVrDidNotStart = "vr=err:SteamVR did not start. Open SteamVR on the PC once.";

// Where the set-up looks and what it runs. Tests point it at fixture folders and programs and
// shorten its waits; the host uses the defaults.
struct VrSetupEnv {
    std::string hostDir;                          // the host's own folder; empty: the executable's
    std::function<std::string()> localAppData;    // empty: the LOCALAPPDATA variable
    std::string taskkill;                         // empty: taskkill.exe of the system folder
    std::string rundll32;                         // empty: rundll32.exe of the system folder
    int waitTries = 90;                           // how often the task looks for the driver...
    Millis waitTick{1000};                        // ...and how long apart
    Millis afterStop{1500};                       // pause after ending SteamVR's processes
    Millis programLimit{30000};                   // one taskkill at most this long
};
VrSetupEnv& vrSetupEnv();

// The driver folder: the host's folder joined with "vrdriver" and "zephyrcast".
std::string vrDriverFolder();
// True when the driver folder holds "driver.vrdrivermanifest".
bool vrAvailable();

// Handles one 'D' request (at least one byte; the viewer sends 8).
void vrSetEnabled(VrFlag viewer, const Writer& writer, const Bytes& payload);

// Registers the driver folder in openvrpaths.vrpath; "" on success, else the error.
std::string installVRDriver();
// Takes this installation's driver folder out of openvrpaths.vrpath (every entry naming it,
// however written), after copying the file to ".zc.bak" beside it. "" when done or when there
// is nothing to take out (no file, no list, not listed), else the error; writes no log.
std::string unregisterVRDriver();
// Removes SteamVR's safe-mode block of our driver from every settings folder the paths
// document lists.
void clearSafeModeBlock(const JsonValue& paths);
void stopSteamVR();
void launchSteamVR();

// Lexical clean-up of a path: repeated separators, "." and ".." elements go (both separators
// count on Windows).
std::string cleanPath(const std::string& p);

// Waits until no set-up task is running (tests).
bool vrSetupIdle(Millis limit);

}  // namespace zc
