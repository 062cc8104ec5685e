// The host's start-up and service, shared by the entry point of each system (main_win.cpp,
// main_linux.cpp), which hands in the command line and what its system offers.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace zc {

struct HostSystem {
    // The system's name in the first log line.
    std::string os;
    // The SteamVR bridge: the driver link on 127.0.0.1:7440, "vr=avail" for viewers and
    // "--unregister-vr". Off where there is no SteamVR driver for the host to serve.
    bool vr = true;
    // The control page's label for its switch that starts the host with the session; empty where
    // the native window carries that switch (the page then shows none).
    std::string pageAutostartLabel;
    // What the user should know about this kind of session (a Wayland session's screen-sharing
    // dialog), or empty. Said at start on standard error and in the log; the capture status
    // then says how it goes.
    std::string sessionNote;
    // A part of the host that this session leaves off (the clipboard, on a Wayland desktop that
    // lets no other program reach it), or empty. Shown after the capture status.
    std::string pageNote;
    // Runs once the settings are loaded and the log is open, right before the capture starts:
    // for backends that must not start earlier (a Wayland screen's portal session reads its
    // restore token from the settings). May be empty.
    std::function<void()> beforeCapture;
};

// Runs the host with the arguments that follow the program name; returns the process's exit
// status (most ways of ending call hostExit instead).
int run(const std::vector<std::string>& args, const HostSystem& sys);

}  // namespace zc
