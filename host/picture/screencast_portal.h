// The desktop's screen-sharing portal on the session bus (Linux host, Wayland sessions): one
// session that shares a monitor as a PipeWire stream and, where the portal offers remote desktop
// (GNOME, KDE), takes the pointer and keyboard of the same session. wlroots portals share the
// screen only; their input goes through the compositor's virtual devices instead.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "host/input/remote_desktop.h"

namespace zc {

// How the pointer reaches the stream's pictures.
enum class PortalCursor {
    embedded,  // drawn into the pictures by the compositor
    metadata,  // sent beside each picture; whoever shows the pictures draws it
    none,      // the portal offers neither
};

struct PortalGrant {
    int pipewireFd = -1;       // owned by whoever received it; a connection to the stream's PipeWire
    uint32_t node = 0;         // the stream's node on that connection
    int32_t width = 0, height = 0;  // the shared monitor's size as the portal said it (0 if not)
    PortalCursor cursor = PortalCursor::none;
    std::string restoreToken;  // what to hand in next time so that nobody is asked again; may be empty
    bool devices = false;      // pointer and keyboard were granted on this session
};

enum class PortalOutcome {
    granted,
    refused,  // the user said no in the dialog
    stopped,  // the caller's stop flag was raised while waiting
    failed,   // no portal, no bus, an error answer, or a conversation that went wrong
};

class ScreenCastPortal : public RemoteDesktopDevices {
public:
    // A connection of its own to the session bus (DBUS_SESSION_BUS_ADDRESS) is opened at start.
    ScreenCastPortal();
    ~ScreenCastPortal() override;
    ScreenCastPortal(const ScreenCastPortal&) = delete;
    ScreenCastPortal& operator=(const ScreenCastPortal&) = delete;

    // Runs the whole conversation: a session (a remote-desktop one asking for pointer and
    // keyboard when the portal has that interface, a screen-cast one otherwise), a monitor as the
    // source with the pointer embedded (or as metadata where embedding is not offered), kept
    // "until revoked" with `restoreToken` handed in when not empty, then Start (where the portal
    // may show its dialog, however long the user takes) and the PipeWire connection. Blocks;
    // returns early with `stopped` once `stop` is raised. A session from an earlier call is closed
    // first. On anything but `granted`, `why` says what happened in a few words.
    PortalOutcome start(const std::string& restoreToken, const std::atomic<bool>& stop, PortalGrant& out,
                        std::string& why);

    // Handles the bus's traffic for up to `timeoutMs`, then returns; true while the session
    // granted by start still runs (the portal did not close it and is still on the bus).
    bool pump(int timeoutMs);

    // Ends the session (the portal stops its stream and forgets its devices). Safe to repeat.
    void close();

    // Whether the portal said the dialog would be shown: true between Start and its answer when
    // no restore token was accepted. Any thread.
    bool asking() const { return asking_.load(); }

    // RemoteDesktopDevices: each call is sent without waiting for an answer (input must not wait
    // for a round trip); false when the session has no such device or has ended. Any thread.
    bool pointerAvailable() const override;
    bool keyboardAvailable() const override;
    bool pointerMotionAbsolute(double x, double y) override;
    bool pointerButton(int32_t evdevButton, bool pressed) override;
    bool pointerAxisDiscrete(uint32_t axis, int32_t steps) override;
    bool keyboardKeysym(uint32_t keysym, bool pressed) override;
    bool keyboardKeycode(int32_t evdevKey, bool pressed) override;

    struct Bus;

private:
    std::unique_ptr<Bus> bus_;
    std::atomic<bool> asking_{false};
};

// The object path of the Request a call with `handleToken` from the bus name `uniqueName` gets:
// the unique name without its ':' and with '.' as '_', under the portal's request folder.
std::string portalRequestPath(const std::string& uniqueName, const std::string& handleToken);

}  // namespace zc
