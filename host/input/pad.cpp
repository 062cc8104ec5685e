#include "host/input/pad.h"

#include <algorithm>

#include "base/files.h"
#include "host/core/state.h"

namespace zc {

PadBridge::PadBridge(PadLoader& loader, std::string libraryPath, const std::atomic<bool>& verified)
    : loader_(loader), path_(std::move(libraryPath)), verified_(verified) {}

void PadBridge::update(uint16_t buttons, uint8_t lt, uint8_t rt, int16_t lx, int16_t ly, int16_t rx, int16_t ry) {
    bool opened = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!open_) {
            // A release whose file check failed may carry a foreign zcpad.dll: it is never loaded.
            if (!verified_.load()) return;
            if (!lib_) lib_ = loader_.load(path_);
            if (!lib_) return;
            if (lib_->open() != 1) return;
            open_ = opened = true;
        }
        lib_->update(buttons, lt, rt, uint16_t(lx), uint16_t(ly), uint16_t(rx), uint16_t(ry));
    }
    if (!opened) return;
    std::lock_guard<std::mutex> g(watchLock_);
    for (Wake* w : watchers_) w->notify();
}

bool PadBridge::isOpen() {
    std::lock_guard<std::mutex> g(lock_);
    return open_;
}

void PadBridge::watch(Wake* wake) {
    std::lock_guard<std::mutex> g(watchLock_);
    watchers_.push_back(wake);
}

void PadBridge::unwatch(Wake* wake) {
    std::lock_guard<std::mutex> g(watchLock_);
    watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), wake), watchers_.end());
}

uint16_t PadBridge::rumble() {
    std::lock_guard<std::mutex> g(lock_);
    return open_ ? uint16_t(lib_->rumble()) : 0;
}

void PadBridge::close() {
    std::lock_guard<std::mutex> g(lock_);
    if (!open_) return;
    lib_->close();
    open_ = false;
}

bool padDriverPresentIn(const std::string& systemRoot) {
    if (systemRoot.empty()) return false;
    return fileExists(joinPath(joinPath(joinPath(systemRoot, "System32"), "drivers"), "ViGEmBus.sys"));
}

namespace {

PadBridge& bridge() {
    // An empty folder leaves an empty path, which the loader refuses rather than search for.
    static PadBridge b(systemPadLoader(), [] {
        std::string dir = exeDir();
        return dir.empty() ? std::string() : joinPath(dir, "zcpad.dll");
    }(), filesVerified);
    return b;
}

}  // namespace

void padUpdate(uint16_t buttons, uint8_t lt, uint8_t rt, int16_t lx, int16_t ly, int16_t rx, int16_t ry) {
    bridge().update(buttons, lt, rt, lx, ly, rx, ry);
}

uint16_t padRumble() { return bridge().rumble(); }

bool padOpen() { return bridge().isOpen(); }

void padClose() { bridge().close(); }

void padWatch(Wake* wake) { bridge().watch(wake); }

void padUnwatch(Wake* wake) { bridge().unwatch(wake); }

}  // namespace zc
