// The gamepad bridge: one virtual Xbox 360 controller per host, shared by every viewer, made by
// the zcpad library, which is loaded from the host's own folder on first use.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/queue.h"

namespace zc {

// The four functions of a loaded zcpad library. Never called by two threads at once.
class PadLibrary {
public:
    virtual ~PadLibrary() = default;
    // 1 when the controller exists; anything else is a failure that may be retried.
    virtual int32_t open() = 0;
    // Each argument is the field's value zero-extended from its own width; the result is the
    // library's and means nothing to the host.
    virtual int32_t update(int32_t buttons, int32_t lt, int32_t rt, int32_t lx, int32_t ly, int32_t rx, int32_t ry) = 0;
    // The vibration word in the low 16 bits.
    virtual int32_t rumble() = 0;
    virtual void close() = 0;
};

// Loads zcpad libraries.
class PadLoader {
public:
    virtual ~PadLoader() = default;
    // Loads the library at `path`, which must be a full path (it is never searched for), and
    // looks up its four functions by name. Null when it cannot be loaded or lacks one of them.
    // A library that is handed out stays loaded for the life of the process.
    virtual std::unique_ptr<PadLibrary> load(const std::string& path) = 0;
};

// The system's loader on Windows; on Linux one that makes the controller through uinput; in the
// stand-in for tests there is no zcpad and every load fails.
PadLoader& systemPadLoader();

// The controller's owner. Every call runs under one lock of its own, so the library is never
// entered by two threads at once; no other lock is taken while it is held (the watchers have a
// lock of their own, taken only after the first is let go).
class PadBridge {
public:
    // `libraryPath` is where zcpad is loaded from; `verified` says whether the start-up file
    // check passed: when it did not, no library is loaded at all (it may be the very file that
    // failed the check).
    PadBridge(PadLoader& loader, std::string libraryPath, const std::atomic<bool>& verified);

    // Opens the controller on demand (loading the library the first time), then hands it the
    // state. Failures leave no trace and are retried on the next call.
    void update(uint16_t buttons, uint8_t lt, uint8_t rt, int16_t lx, int16_t ly, int16_t rx, int16_t ry);
    // The current vibration word; 0 while no controller is open.
    uint16_t rumble();
    // Whether a controller is open now.
    bool isOpen();
    // Removes the controller, if there is one; the library stays loaded.
    void close();
    // `wake` is poked each time a controller opens (after the update that opened it), from
    // watch() until unwatch() has returned; a viewer's rumble poller sleeps on it meanwhile.
    void watch(Wake* wake);
    void unwatch(Wake* wake);

private:
    std::mutex watchLock_;
    std::vector<Wake*> watchers_;      // watchLock_
    std::mutex lock_;
    PadLoader& loader_;
    const std::string path_;
    const std::atomic<bool>& verified_;
    std::unique_ptr<PadLibrary> lib_;  // lock_
    bool open_ = false;                // lock_
};

// Whether the system can make the controller, so viewers are offered the gamepad. Windows (and
// the stand-in): the bus driver's file is installed, %SystemRoot%\System32\drivers\ViGEmBus.sys,
// any error of the query counting as absent. Linux: /dev/uinput can be opened for writing.
bool padDriverPresent();
// The same test for a given system folder (empty: absent).
bool padDriverPresentIn(const std::string& systemRoot);

// The host's one bridge: the system's loader, zcpad.dll in the host program's folder (fixed on
// first use) and the start-up file check.
void padUpdate(uint16_t buttons, uint8_t lt, uint8_t rt, int16_t lx, int16_t ly, int16_t rx, int16_t ry);
uint16_t padRumble();
bool padOpen();
void padClose();
void padWatch(Wake* wake);
void padUnwatch(Wake* wake);

}  // namespace zc
