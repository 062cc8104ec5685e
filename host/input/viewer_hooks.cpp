#include "host/input/viewer_hooks.h"

#include "host/input/clipboard.h"
#include "host/input/input.h"
#include "host/input/pad.h"

namespace zc {

void useInputServices(ViewerServices& svc) {
    svc.moveMouse = [](int64_t monitor, float x, float y) { moveMouse(monitor, x, y); };
    svc.mouseButton = [](ViewerId viewer, uint8_t button, bool down) { viewerButton(viewer, button, down); };
    svc.wheelEvent = [](int16_t delta) { wheelEvent(delta); };
    svc.keyEvent = [](ViewerId viewer, uint16_t vk, bool down) { viewerKey(viewer, vk, down); };
    svc.inputViewerGone = [](ViewerId viewer) { viewerInputGone(viewer); };
    svc.typeText = [](const std::string& text) { typeText(text); };
    svc.setClipboard = [](const std::string& text) { setClipboard(text); };
    svc.padDriverPresent = [] { return padDriverPresent(); };
    svc.padUpdate = [](uint16_t b, uint8_t lt, uint8_t rt, int16_t lx, int16_t ly, int16_t rx, int16_t ry) {
        padUpdate(b, lt, rt, lx, ly, rx, ry);
    };
    svc.padRumble = [] { return padRumble(); };
    svc.padOpen = [] { return padOpen(); };
    svc.padWatch = [](Wake* w) { padWatch(w); };
    svc.padUnwatch = [](Wake* w) { padUnwatch(w); };
    svc.padClose = [] { padClose(); };
}

void usePadServices(ViewerServices& svc, PadBridge& bridge, std::function<bool()> driverPresent) {
    svc.padDriverPresent = std::move(driverPresent);
    svc.padUpdate = [&bridge](uint16_t b, uint8_t lt, uint8_t rt, int16_t lx, int16_t ly, int16_t rx, int16_t ry) {
        bridge.update(b, lt, rt, lx, ly, rx, ry);
    };
    svc.padRumble = [&bridge] { return bridge.rumble(); };
    svc.padOpen = [&bridge] { return bridge.isOpen(); };
    svc.padWatch = [&bridge](Wake* w) { bridge.watch(w); };
    svc.padUnwatch = [&bridge](Wake* w) { bridge.unwatch(w); };
    svc.padClose = [&bridge] { bridge.close(); };
}

}  // namespace zc
