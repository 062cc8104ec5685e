// The gamepad on Linux: the kernel's uinput device makes the Xbox 360 controller that zcpad makes
// on Windows, behind the same PadLoader / PadLibrary seam, so the bridge and the viewer link do
// not know the difference. The file itself sits behind a seam of its own so that tests can see
// every call the controller makes and play the kernel's part.
#pragma once
#include <linux/input.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "host/input/pad.h"

namespace zc {

// One open uinput file. The controller calls it from two threads: the bridge's (write and the
// set-up calls) and its own reader (read and the force-feedback answers); an implementation
// must allow that.
class UinputFile {
public:
    virtual ~UinputFile() = default;
    // A request whose argument is a number (UI_SET_EVBIT, UI_SET_KEYBIT, UI_SET_ABSBIT,
    // UI_SET_FFBIT, UI_DEV_CREATE, UI_DEV_DESTROY). 0 or more on success, -1 on failure.
    virtual int command(unsigned long request, unsigned long value) = 0;
    // A request whose argument is a structure it reads or fills (UI_DEV_SETUP, UI_ABS_SETUP,
    // UI_BEGIN_FF_UPLOAD, UI_END_FF_UPLOAD, UI_BEGIN_FF_ERASE, UI_END_FF_ERASE). Same result.
    virtual int exchange(unsigned long request, void* data) = 0;
    // Hands the device these events, all or nothing as far as the caller is concerned: false
    // when the file did not take every one of them.
    virtual bool write(const input_event* events, size_t n) = 0;
    // Waits up to `timeoutMs` for the next event the kernel has for the device (force-feedback
    // requests, effects started and stopped). 1: `ev` holds it; 0: none came in time; -1: the
    // file failed and will not deliver any more.
    virtual int read(input_event& ev, int timeoutMs) = 0;
};

// Opens uinput files.
class UinputOpener {
public:
    virtual ~UinputOpener() = default;
    // A new file, open for reading and writing; null when it cannot be opened, with the
    // system's reason in `reason`.
    virtual std::unique_ptr<UinputFile> open(std::string& reason) = 0;
};

// The system's /dev/uinput.
UinputOpener& systemUinput();

// A loader whose "library" makes its controller through `opener`; the path it is given means
// nothing to it. Every library it hands out is independent; the host holds one.
// The library's results mirror zcpad's: open() 1 when the controller exists (now or before), -1
// when the uinput file cannot be opened, -2 when the controller could not be made (nothing is
// left open then); update() 0 when the events were taken, -1 otherwise or without a
// controller; rumble() the large motor's speed in bits 8-15 and the small one's in bits 0-7 of
// the effects a game is playing, 0 at rest and after close().
std::unique_ptr<PadLoader> uinputPadLoader(UinputOpener& opener);

// Whether the gamepad can be offered: `opener` opens a file (which is closed again at once).
// The first time it cannot while `warned` is false, one log line says why and how to allow it
// and `warned` turns true; later failures are quiet.
bool uinputPadPresent(UinputOpener& opener, std::atomic<bool>& warned);

// The udev rule the package installs to give the logged-in user /dev/uinput.
inline constexpr const char* kUinputRuleFile = "/usr/lib/udev/rules.d/60-zephyrcast-uinput.rules";

}  // namespace zc
