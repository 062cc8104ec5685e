#include "host/input/viewer_hooks.h"

#include "host/input/clipboard.h"
#include "host/input/input.h"

namespace zc {

void useInputServices(ViewerServices& svc) {
    svc.moveMouse = [](int64_t monitor, float x, float y) { moveMouse(monitor, x, y); };
    svc.mouseButton = [](uint8_t button, bool down) { mouseButton(button, down); };
    svc.wheelEvent = [](int16_t delta) { wheelEvent(delta); };
    svc.keyEvent = [](uint16_t vk, bool down) { keyEvent(vk, down); };
    svc.typeText = [](const std::string& text) { typeText(text); };
    svc.setClipboard = [](const std::string& text) { setClipboard(text); };
}

}  // namespace zc
