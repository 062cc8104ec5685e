// What a viewer connection needs from the rest of the host. The viewer link calls input,
// clipboard, gamepad, microphone, VR, video and the delta sender only through these hooks;
// start-up fills them in with the real subsystems. An empty hook means "this subsystem is not
// there": queries answer absent/0/false and actions do nothing.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/queue.h"
#include "host/link/hub.h"

namespace zc {

// Identifies the viewer that owns VR. Each connection gets a number never used before, so a
// late message about a viewer that has gone can never be mistaken for a newer one.
using VrFlag = uint64_t;
// The same number names the viewer to the input hooks, which remember what each viewer holds.
using ViewerId = VrFlag;

// Tokens from the reader ('R') to the delta sender, at most 16 outstanding.
using AckQueue = BoundedQueue<uint8_t>;

// A video subscription: `queue` receives complete 'V' messages (capacity 8, created with the
// Wake that vSubscribe was given), beginning with what a newcomer needs to start decoding;
// `token` is whatever the video side needs back in vUnsubscribe.
struct VideoSub {
    MsgQueuePtr queue;
    std::shared_ptr<void> token;
};

struct ViewerServices {
    // Monitor list size (the hello's count byte is its low 8 bits); 1 while not wired.
    std::function<size_t()> monitorCount;
    // A working H.264 encoder was found.
    std::function<bool()> videoReady;
    // Video stream subscription; `wake` must be poked on every message put into the queue. Once
    // vUnsubscribe has returned nothing may be put into that queue any more: its Wake is gone.
    std::function<VideoSub(Wake* wake)> vSubscribe;
    std::function<void(const VideoSub&)> vUnsubscribe;
    // Runs on its own task for band-delta viewers until `done` closes or a write fails.
    std::function<void(const Writer&, std::shared_ptr<AckQueue> acks, std::shared_ptr<DoneSignal> done)>
        deltaSender;

    // Gamepad.
    std::function<bool()> padDriverPresent;
    std::function<uint16_t()> padRumble;  // 0 while no virtual gamepad is open
    // Whether the virtual gamepad is open, and a wake to be poked each time it opens (from
    // padWatch until padUnwatch has returned). With all three set, a viewer's rumble poller
    // sleeps while the gamepad is closed; without them it polls padRumble all the time.
    std::function<bool()> padOpen;
    std::function<void(Wake* wake)> padWatch;
    std::function<void(Wake* wake)> padUnwatch;
    std::function<void(uint16_t buttons, uint8_t lt, uint8_t rt, int16_t lx, int16_t ly, int16_t rx,
                       int16_t ry)>
        padUpdate;
    std::function<void()> padClose;

    // Mouse and keyboard. Button and key presses come only while control is on; their releases
    // come whatever control says, so that the input side can let go of what a viewer pressed
    // before control went off. inputViewerGone comes once, after the viewer's last input.
    std::function<void(ViewerId viewer, uint8_t button, bool down)> mouseButton;
    std::function<void(int64_t monitor, float x, float y)> moveMouse;
    std::function<void(ViewerId viewer, uint16_t vk, bool down)> keyEvent;
    std::function<void(ViewerId viewer)> inputViewerGone;
    std::function<void(int16_t delta)> wheelEvent;
    std::function<void(const std::string& text)> typeText;

    // Clipboard.
    std::function<void(const std::string& text)> setClipboard;

    // Headset microphone.
    std::function<int()> micFindDevice;  // device index, negative when there is none
    std::function<void(const Bytes& pcm)> micPlay;
    std::function<void()> micClose;

    // VR.
    std::function<bool()> vrAvailable;
    std::function<void(VrFlag, const Writer&, const std::array<uint8_t, 8>& cfg)> vrSetEnabled;
    std::function<void(const Bytes& record)> logVRInput;
    std::function<void(uint8_t type, const Bytes& payload)> vrToDriver;
    std::function<void(VrFlag)> vrViewerGone;
    // A viewer's tracking record ('Q'), with the viewer it came from; when set it is used
    // instead of vrToDriver('Q', ...), so the VR side can keep other viewers' records away.
    std::function<void(VrFlag, const Bytes& record)> vrTracking;

    // Headset log uploads ('L'); when empty, the store in the data folder is used.
    std::function<void(const std::string& address, const Bytes& text)> saveHeadsetLog;

    // Called after each message that may change what the screen shows (pointer, buttons, wheel,
    // keys, text and clipboard while control is on; settings), so the capture loop is back at
    // its full rate for the result; and after a viewer came or went, so the capture loop sees
    // the new mix of viewers at once.
    std::function<void()> wakeCapture;
};

// The hooks start-up wires; handle(conn) uses them.
ViewerServices& viewerServices();

}  // namespace zc
