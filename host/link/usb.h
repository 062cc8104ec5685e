// The USB tunnel: keeps an adb reverse mapping so a headset on the cable reaches the viewer
// port on this PC without Wi-Fi. The result is a short state word shown by the window and the
// diagnostics line.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "base/net.h"
#include "base/queue.h"

namespace zc {

// "scanning" until the first scan ends, then "noadb", "none", "unauth", "ready" or "error";
// serial is set for "ready" and "error" only.
struct UsbState {
    std::string state = "scanning";
    std::string serial;
    bool operator==(const UsbState&) const = default;
};

inline constexpr Millis kAdbLimit{8000};
inline constexpr Millis kUsbPeriod{2000};

// Both fields as one consistent pair.
UsbState usbStatus();
void setUSB(const std::string& state, const std::string& serial);

// adb beside the host's own executable, else the first one on the search path (absolute PATH
// entries only), else "".
std::string adbPath();
// "adb" natively, "adb.exe" on Windows.
std::string adbFileName();
// Looks `name` up in the absolute directories of PATH with the system's executable extensions.
std::string findOnPath(const std::string& name);

struct AdbResult {
    std::string output;  // standard output followed by standard error
    std::string error;   // empty when the tool ran and exited with status 0
};
// Runs adb hidden, killing it at `limit`; whatever it printed before the kill is returned
// together with the error.
AdbResult runAdb(const std::string& path, const std::vector<std::string>& args, Millis limit = kAdbLimit);

// Serial of the first ready device in a "devices" listing, and whether an unauthorised one is
// listed.
struct DeviceListing {
    std::string serial;
    bool unauthorized = false;
};
DeviceListing parseDevices(const std::string& listing);

// One scan with the given tool (empty: "noadb"); stores and returns the new state.
UsbState usbScan(const std::string& adb);
UsbState usbScan();

// Asks the "usb" task for a scan now; a request made while one is pending is merged with it.
void usbWake();

struct UsbLoopOptions {
    std::function<std::string()> findAdb = adbPath;
    Millis period = kUsbPeriod;
    const DoneSignal* stop = nullptr;  // tests end the loop with it (and a usbWake)
};
void usbLoop(const UsbLoopOptions& opt);
// The "usb" task: scans every 2 s, or at once when woken, for the life of the process.
void usbLoop();

}  // namespace zc
