// The gamepad bus as the client layer sees it: find the bus's device interfaces, open one, send
// it requests. One Win32 implementation (bus_win.cpp) and one that records every request for
// the tests (recording_bus.h); nothing above this seam knows which one it talks to.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zcpad {

// A thread that waits for the bus to speak (vibration) owns one of these. Exactly one thread
// calls wait(); cancel() may come from any thread.
class BusWaiter {
public:
    enum class Result { completed, cancelled, failed };
    virtual ~BusWaiter() = default;
    // Sends one request that the bus completes only when it has news, and waits for that.
    // completed: `out` holds the bus's answer. cancelled: cancel() was called before or during
    // the wait; the request has been withdrawn from the bus and `out` is no longer written to.
    // failed: the bus refused or dropped the request.
    virtual Result wait(uint32_t code, const void* in, size_t inLen, void* out, size_t outLen) = 0;
    // Ends the wait in progress and every later one with `cancelled`. Idempotent.
    virtual void cancel() = 0;
};

// One open connection to the bus. Requests are answered in full before request() returns.
// The device must outlive every waiter it made.
class BusDevice {
public:
    virtual ~BusDevice() = default;
    // Sends a request with `in` as its input and room for `outLen` bytes of answer; true when
    // the bus carried it out.
    virtual bool request(uint32_t code, const void* in, size_t inLen, void* out, size_t outLen) = 0;
    virtual std::unique_ptr<BusWaiter> newWaiter() = 0;
};

class BusPort {
public:
    virtual ~BusPort() = default;
    // Paths of the bus's device interfaces present now, in the system's order; empty when the
    // bus driver is not installed or not running.
    virtual std::vector<std::string> findDevices() = 0;
    // Opens one of them; null when it cannot be opened.
    virtual std::unique_ptr<BusDevice> open(const std::string& path) = 0;
};

// The bus of this process: the system's in the gamepad library, the recording stand-in in the
// tests (chosen at link time, so the library carries no switch for it).
BusPort& systemBus();

}  // namespace zcpad
