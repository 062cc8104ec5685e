// A stand-in for the gamepad bus: follows a small script (which device interfaces exist,
// whether the version is accepted, which serial numbers are taken), records every request as
// bytes, and lets a test play a game that sets the vibration. Linking recording_bus.cpp makes
// it the process's systemBus().
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "zcpad/vigem/bus.h"

namespace zcpad {

class RecordingBus : public BusPort {
public:
    struct Sent {
        std::string device;
        uint32_t code;
        std::vector<uint8_t> in;
    };

    // The script; change it only while no device is open.
    std::vector<std::string> devices{"\\\\?\\root#system#0001#{bus}"};
    std::set<std::string> unopenable;      // paths whose open fails
    bool versionAccepted = true;
    std::set<uint32_t> takenSerials;       // plug-in refused for these
    bool refuseAllPlugIns = false;
    bool refuseWaits = false;              // notification requests fail at once

    // Back to the default script with nothing recorded.
    void reset();

    std::vector<Sent> sent();                 // every request so far, in order
    std::vector<Sent> sentWithCode(uint32_t code);
    int openDevices();                        // devices opened and not yet closed
    int liveWaiters();                        // waiters made and not yet destroyed
    int waitsInProgress();

    // A game sets the vibration: the next notification request completes with these bytes.
    void notify(uint8_t large, uint8_t small, uint8_t led = 0);
    // Waits (up to `limit`) until every notification has been taken and the waiter is back
    // waiting, which means the client's callback for the last one has returned.
    bool delivered(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

    std::vector<std::string> findDevices() override;
    std::unique_ptr<BusDevice> open(const std::string& path) override;

private:
    friend class RecordingDevice;
    friend class RecordingWaiter;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Sent> sent_;
    std::set<uint32_t> plugged_;
    std::deque<std::vector<uint8_t>> news_;  // notifications not yet taken
    int open_ = 0, waiters_ = 0, waiting_ = 0;
};

RecordingBus& recordingBus();

}  // namespace zcpad
