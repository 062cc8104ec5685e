/*
 * Carries out RecordingBus: every device and waiter it hands out shares the bus's one mutex and
 * condition variable. Devices record each request as bytes and answer from the script and the set
 * of plugged serials; waiters record theirs and block until notify() queues news or cancel() is
 * called. The open_, waiters_ and waiting_ counters let tests spot leaks and tell when a callback
 * has returned.
 */
#include "zcpad/vigem/recording_bus.h"

#include <algorithm>
#include <cstring>

#include "zcpad/vigem/bus_protocol.h"

namespace zcpad {

namespace {

// Reads bytes 4 to 7 little-endian, where each request built in bus_protocol.h keeps its serial
// (bytes 03 00 00 00 give 3); input shorter than 8 bytes gives 0.
uint32_t serialOf(const void* in, size_t n) {
    if (n < 8) return 0;
    auto* p = static_cast<const uint8_t*>(in);
    return uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24;
}

}  // namespace

class RecordingWaiter : public BusWaiter {
public:
    RecordingWaiter(RecordingBus& bus, std::string path) : bus_(bus), path_(std::move(path)) {}
    ~RecordingWaiter() override {
        std::lock_guard<std::mutex> g(bus_.m_);
        bus_.waiters_--;
        bus_.cv_.notify_all();
    }
    Result wait(uint32_t code, const void* in, size_t inLen, void* out, size_t outLen) override {
        std::unique_lock<std::mutex> g(bus_.m_);
        auto* p = static_cast<const uint8_t*>(in);
        // Recorded before any check, so tests also see waits that are cancelled or fail.
        bus_.sent_.push_back({path_, code, std::vector<uint8_t>(p, p + inLen)});
        if (cancelled_) return Result::cancelled;
        if (bus_.refuseWaits || code != bus::kX360Notification || !bus_.plugged_.count(serialOf(in, inLen)))
            return Result::failed;
        // waiting_ counts blocked waits, and the notify lets delivered() see this waiter back;
        // each queued notification is popped by one waiter under the lock.
        bus_.waiting_++;
        bus_.cv_.notify_all();
        bus_.cv_.wait(g, [&] { return cancelled_ || !bus_.news_.empty(); });
        bus_.waiting_--;
        if (cancelled_) return Result::cancelled;
        std::vector<uint8_t> news = std::move(bus_.news_.front());
        bus_.news_.pop_front();
        bus_.cv_.notify_all();
        // The request is copied over first, then the three news bytes go to offsets 8 to 10 as far
        // as outLen reaches: with 12 bytes all three land, with 9 only the large motor.
        std::memmove(out, in, std::min(inLen, outLen));  // callers may pass one buffer for both
        for (size_t i = 0; i < 3 && bus::kLargeMotorAt + i < outLen; ++i)
            static_cast<uint8_t*>(out)[bus::kLargeMotorAt + i] = news[i];
        return Result::completed;
    }
    void cancel() override {
        std::lock_guard<std::mutex> g(bus_.m_);
        cancelled_ = true;
        bus_.cv_.notify_all();
    }

private:
    RecordingBus& bus_;
    std::string path_;
    bool cancelled_ = false;  // under bus_.m_
};

class RecordingDevice : public BusDevice {
public:
    RecordingDevice(RecordingBus& bus, std::string path) : bus_(bus), path_(std::move(path)) {}
    // mine_ holds only the serials this device plugged in, so closing one device leaves another's
    // controllers plugged.
    ~RecordingDevice() override {
        std::lock_guard<std::mutex> g(bus_.m_);
        // Like the real bus, closing the connection removes what it plugged in.
        for (uint32_t s : mine_) bus_.plugged_.erase(s);
        bus_.open_--;
    }
    // Never writes the answer buffer. A plug-in is refused when the script refuses all, or the
    // serial is taken or already plugged; unplug, wait-ready and report succeed only for a serial
    // plugged now; any other code fails.
    bool request(uint32_t code, const void* in, size_t inLen, void*, size_t) override {
        std::lock_guard<std::mutex> g(bus_.m_);
        auto* p = static_cast<const uint8_t*>(in);
        bus_.sent_.push_back({path_, code, std::vector<uint8_t>(p, p + inLen)});
        uint32_t serial = serialOf(in, inLen);
        switch (code) {
        case bus::kCheckVersion:
            return bus_.versionAccepted;
        case bus::kPlugIn:
            if (bus_.refuseAllPlugIns || bus_.takenSerials.count(serial) || bus_.plugged_.count(serial)) return false;
            bus_.plugged_.insert(serial);
            mine_.insert(serial);
            return true;
        case bus::kUnplug:
            mine_.erase(serial);
            return bus_.plugged_.erase(serial) > 0;
        case bus::kWaitDeviceReady:
        case bus::kX360Report:
            return bus_.plugged_.count(serial) > 0;
        default:
            return false;
        }
    }
    std::unique_ptr<BusWaiter> newWaiter() override {
        {
            std::lock_guard<std::mutex> g(bus_.m_);
            // Counted here and uncounted in the waiter's destructor.
            bus_.waiters_++;
        }
        return std::make_unique<RecordingWaiter>(bus_, path_);
    }

private:
    RecordingBus& bus_;
    std::string path_;
    std::set<uint32_t> mine_;  // under bus_.m_
};

// Restores the script and clears records and queued news; plugged serials and the counters stay as
// they are.
void RecordingBus::reset() {
    std::lock_guard<std::mutex> g(m_);
    devices = {"\\\\?\\root#system#0001#{bus}"};
    unopenable.clear();
    versionAccepted = true;
    takenSerials.clear();
    refuseAllPlugIns = false;
    refuseWaits = false;
    sent_.clear();
    news_.clear();
}

// Returns a copy, so the caller can read it while other threads keep recording.
std::vector<RecordingBus::Sent> RecordingBus::sent() {
    std::lock_guard<std::mutex> g(m_);
    return sent_;
}

std::vector<RecordingBus::Sent> RecordingBus::sentWithCode(uint32_t code) {
    std::vector<Sent> out;
    for (Sent& s : sent())
        if (s.code == code) out.push_back(std::move(s));
    return out;
}

int RecordingBus::openDevices() {
    std::lock_guard<std::mutex> g(m_);
    return open_;
}

int RecordingBus::liveWaiters() {
    std::lock_guard<std::mutex> g(m_);
    return waiters_;
}

int RecordingBus::waitsInProgress() {
    std::lock_guard<std::mutex> g(m_);
    return waiting_;
}

void RecordingBus::notify(uint8_t large, uint8_t small, uint8_t led) {
    std::lock_guard<std::mutex> g(m_);
    news_.push_back({large, small, led});
    cv_.notify_all();
}

bool RecordingBus::delivered(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(m_);
    // With no wait blocked, waiting_ stays 0, so this times out and returns false even when
    // nothing is queued.
    return cv_.wait_for(g, limit, [&] { return news_.empty() && waiting_ > 0; });
}

std::vector<std::string> RecordingBus::findDevices() {
    std::lock_guard<std::mutex> g(m_);
    return devices;
}

std::unique_ptr<BusDevice> RecordingBus::open(const std::string& path) {
    std::lock_guard<std::mutex> g(m_);
    // Refused paths return null without being counted; a path need not be listed in devices to
    // open.
    if (unopenable.count(path)) return nullptr;
    open_++;
    return std::make_unique<RecordingDevice>(*this, path);
}

RecordingBus& recordingBus() {
    static RecordingBus bus;
    return bus;
}

BusPort& systemBus() { return recordingBus(); }

}  // namespace zcpad
