/*
 * Turns the input seam's calls into Win32 injection calls. Position goes only through
 * SetCursorPos, buttons and wheel through mouse_event with zero motion, and keyboard records
 * through keybd_event or one SendInput record whose fields are copied from KbInput.
 */
#include <windows.h>

#include <cstddef>

#include "host/input/input.h"

namespace zc {

static_assert(sizeof(INPUT) == 40, "the keyboard record is 40 bytes on the target");

namespace {

class Win32Input final : public InputSink {
public:
    void setCursorPos(int32_t x, int32_t y) override { SetCursorPos(x, y); }
    void mouseEvent(uint32_t flags, int32_t data) override {
        mouse_event(flags, 0, 0, DWORD(data), 0);
    }
    void keybdEvent(uint8_t vk, uint32_t flags) override { keybd_event(vk, 0, flags, 0); }
    void sendInput(const KbInput& k) override {
        INPUT in{};
        in.type = k.Type;
        in.ki.wVk = k.VK;
        in.ki.wScan = k.Scan;
        in.ki.dwFlags = k.Flag;
        in.ki.time = k.Time;
        in.ki.dwExtraInfo = ULONG_PTR(k.Extra);
        SendInput(1, &in, sizeof(INPUT));
    }
};

}  // namespace

// One sink serves the whole process; it is built on the first call, and C++ makes that local
// static's construction thread-safe.
InputSink& systemInput() {
    static Win32Input sink;
    return sink;
}

}  // namespace zc
