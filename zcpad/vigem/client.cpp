/*
 * Carries out the client layer over systemBus(): a VigemClient holds the one open BusDevice and
 * the targets plugged in through it, and a VigemTarget holds its serial, its client and, once a
 * callback is registered, a waiter and the thread blocked on it. Calls go alloc, connect,
 * target_add, then register and update. Every teardown path (remove, free, disconnect) runs
 * stopNotifier before it detaches or deletes anything, so the thread never reads freed state.
 */
#include "zcpad/vigem/client.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "zcpad/vigem/bus.h"

namespace zcpad {
namespace {

// Raised in the constructors of VigemClient and VigemTarget and lowered in their destructors, so
// it is back to zero only when every object allocated here has been deleted.
std::atomic<int> g_live{0};

// Serial numbers tried when plugging in. Other programs' controllers take the low ones; far
// more than any PC has plugged in at once, yet few enough that a bus refusing every plug-in
// is given up on quickly (the host retries the whole open on every gamepad message).
constexpr uint32_t kLastSerial = 16;

}  // namespace

int liveVigemObjects() { return g_live.load(); }

}  // namespace zcpad

using namespace zcpad;

struct VigemClient {
    VigemClient() { g_live++; }
    ~VigemClient() { g_live--; }
    std::unique_ptr<BusDevice> device;
    std::vector<VigemTarget*> targets;  // plugged in through this client
};

struct VigemTarget {
    VigemTarget() { g_live++; }
    ~VigemTarget() { g_live--; }
    uint16_t vendor = 0x045E, product = 0x028E;
    uint32_t serial = 0;  // 0: not plugged in
    VigemClient* client = nullptr;
    PFN_VIGEM_X360_NOTIFICATION callback = nullptr;
    void* userData = nullptr;
    // Owned here; the notifier thread gets only its raw pointer, which is why stopNotifier joins
    // the thread before resetting it.
    std::unique_ptr<BusWaiter> waiter;
    std::thread notifier;
};

namespace {

// The notifier reads the target and uses the client's device; both outlive it because every
// path that frees or disconnects them comes through here first.
void stopNotifier(VigemTarget* t) {
    // Cancelling comes first: the thread sits in wait() until the bus has news, so joining without
    // it could hang for good.
    if (t->waiter) t->waiter->cancel();
    if (t->notifier.joinable()) t->notifier.join();
    t->waiter.reset();
    t->callback = nullptr;
    t->userData = nullptr;
}

// Forgets the plug-in on this side only and sends nothing to the bus; zeroing serial lets
// vigem_target_add take the target again.
void detach(VigemTarget* t) {
    if (VigemClient* c = t->client) c->targets.erase(std::remove(c->targets.begin(), c->targets.end(), t), c->targets.end());
    t->client = nullptr;
    t->serial = 0;
}

// The buffer is rebuilt each round because the bus writes its answer over the request. For serial
// 3 it starts as size 12, then 3, then four zero bytes; on completion bytes 8, 9 and 10 hold large
// motor, small motor and LED.
void notifierLoop(VigemTarget* t, BusWaiter* waiter) {
    for (;;) {
        auto buf = bus::notificationRequest(t->serial);
        BusWaiter::Result r = waiter->wait(bus::kX360Notification, buf.data(), buf.size(), buf.data(), buf.size());
        if (r != BusWaiter::Result::completed) return;  // cancelled, or the bus dropped the controller
        t->callback(t->client, t, buf[bus::kLargeMotorAt], buf[bus::kSmallMotorAt], buf[bus::kLedAt], t->userData);
    }
}

}  // namespace

VigemClient* vigem_alloc() { return new (std::nothrow) VigemClient(); }

void vigem_free(VigemClient* client) {
    if (!client) return;
    vigem_disconnect(client);
    delete client;
}

VIGEM_ERROR vigem_connect(VigemClient* client) {
    if (!client) return VIGEM_ERROR_BUS_ACCESS_FAILED;
    if (client->device) return VIGEM_ERROR_ALREADY_CONNECTED;
    BusPort& port = systemBus();
    bool refused = false;
    // A path that will not open is skipped without counting as a refusal, and a device that fails
    // the version check is closed as dev leaves scope. With two paths, the first refusing the
    // version and the second unopenable, the result is BUS_VERSION_MISMATCH; with no paths it is
    // BUS_NOT_FOUND.
    for (const std::string& path : port.findDevices()) {
        std::unique_ptr<BusDevice> dev = port.open(path);
        if (!dev) continue;
        auto check = bus::checkVersionRequest();
        if (!dev->request(bus::kCheckVersion, check.data(), check.size(), nullptr, 0)) {
            refused = true;
            continue;
        }
        client->device = std::move(dev);
        return VIGEM_ERROR_NONE;
    }
    return refused ? VIGEM_ERROR_BUS_VERSION_MISMATCH : VIGEM_ERROR_BUS_NOT_FOUND;
}

void vigem_disconnect(VigemClient* client) {
    if (!client) return;
    // Iterates a copy because detach erases each target from client->targets.
    for (VigemTarget* t : std::vector<VigemTarget*>(client->targets)) {
        stopNotifier(t);
        detach(t);
    }
    // Reset only after every notifier has joined, since their waiters use this device, which must
    // outlive them; no unplug request is sent.
    client->device.reset();
}

VigemTarget* vigem_target_x360_alloc() { return new (std::nothrow) VigemTarget(); }

void vigem_target_free(VigemTarget* target) {
    if (!target) return;
    if (target->client) vigem_target_remove(target->client, target);
    stopNotifier(target);
    delete target;
}

VIGEM_ERROR vigem_target_add(VigemClient* client, VigemTarget* target) {
    if (!client || !client->device) return VIGEM_ERROR_BUS_ACCESS_FAILED;
    if (!target || target->serial) return VIGEM_ERROR_INVALID_TARGET;
    // A refused plug-in is taken as a serial already in use and the next is tried, at most
    // kLastSerial times: with 1 and 2 refused, the controller plugs in as 3 and the wait-ready
    // request carries 3.
    for (uint32_t serial = bus::kFirstSerial; serial <= kLastSerial; ++serial) {
        auto plug = bus::plugInRequest(serial, target->vendor, target->product);
        if (!client->device->request(bus::kPlugIn, plug.data(), plug.size(), nullptr, 0)) continue;  // taken
        // A bus that cannot tell when the controller is ready has already plugged it in; games
        // simply see it a moment later.
        auto ready = bus::waitReadyRequest(serial);
        client->device->request(bus::kWaitDeviceReady, ready.data(), ready.size(), nullptr, 0);
        target->serial = serial;
        target->client = client;
        client->targets.push_back(target);
        return VIGEM_ERROR_NONE;
    }
    return VIGEM_ERROR_NO_FREE_SLOT;
}

VIGEM_ERROR vigem_target_remove(VigemClient* client, VigemTarget* target) {
    if (!client || !client->device) return VIGEM_ERROR_BUS_ACCESS_FAILED;
    if (!target || target->client != client) return VIGEM_ERROR_TARGET_NOT_PLUGGED_IN;
    stopNotifier(target);
    auto unplug = bus::unplugRequest(target->serial);
    bool ok = client->device->request(bus::kUnplug, unplug.data(), unplug.size(), nullptr, 0);
    // Detach runs even when the unplug fails, so the target can be added again; the failure shows
    // only in the result.
    detach(target);
    return ok ? VIGEM_ERROR_NONE : VIGEM_ERROR_REMOVAL_FAILED;
}

VIGEM_ERROR vigem_target_x360_register_notification(VigemClient* client, VigemTarget* target,
                                                     PFN_VIGEM_X360_NOTIFICATION callback, void* userData) {
    if (!client || !client->device) return VIGEM_ERROR_BUS_ACCESS_FAILED;
    if (!target || target->client != client) return VIGEM_ERROR_TARGET_NOT_PLUGGED_IN;
    if (!callback) return VIGEM_ERROR_INVALID_TARGET;
    // A joinable notifier means a callback is already registered; once stopNotifier has joined it,
    // registering again is allowed.
    if (target->notifier.joinable()) return VIGEM_ERROR_CALLBACK_ALREADY_REGISTERED;
    std::unique_ptr<BusWaiter> waiter = client->device->newWaiter();
    if (!waiter) return VIGEM_ERROR_BUS_ACCESS_FAILED;
    target->callback = callback;
    target->userData = userData;
    target->waiter = std::move(waiter);
    try {
        target->notifier = std::thread(notifierLoop, target, target->waiter.get());
    } catch (...) {
        target->waiter.reset();
        target->callback = nullptr;
        return VIGEM_ERROR_BUS_ACCESS_FAILED;
    }
    return VIGEM_ERROR_NONE;
}

VIGEM_ERROR vigem_target_x360_update(VigemClient* client, VigemTarget* target, XUSB_REPORT report) {
    if (!client || !client->device) return VIGEM_ERROR_BUS_ACCESS_FAILED;
    if (!target || target->client != client) return VIGEM_ERROR_TARGET_NOT_PLUGGED_IN;
    auto req = bus::reportRequest(target->serial, report);
    return client->device->request(bus::kX360Report, req.data(), req.size(), nullptr, 0) ? VIGEM_ERROR_NONE
                                                                                      : VIGEM_ERROR_INVALID_TARGET;
}
