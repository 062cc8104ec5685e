// Pairing: the six-digit PIN, the viewer app's proof of the PIN and the per-address lockout.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/crypto.h"

namespace zc {

// A fresh PIN: uniform over 000000..999999 from the secure random source, always 6 digits.
std::string newPin();

// The app proof for `pin`: HMAC-SHA256 keyed with the viewer app key over the PIN bytes.
Digest expectedToken(const std::string& pin);
// True only for a proof of exactly 32 bytes equal to expectedToken(pin); the comparison always
// looks at every byte so its time does not tell where a difference lies.
bool validToken(const std::string& pin, const Bytes& proof);

// Constant-time equality of two byte runs of the same length.
bool sameBytes(const uint8_t* a, const uint8_t* b, size_t n);

// Failed pairing attempts per remote address. More than 5 failures inside 60 s block the
// address until the oldest of them ages out. Times come from a monotonic clock so a change of
// the wall clock neither shortens nor extends a lockout.
class PinLockout {
public:
    using Clock = std::function<MonoTime()>;
    explicit PinLockout(Clock clock = monoNow) : clock_(std::move(clock)) {}

    // Drops failures older than the window (forgetting the address when none remain), then
    // tells whether the address is blocked.
    bool blocked(const std::string& ip);
    // Records one failure now; nothing is pruned here.
    void failed(const std::string& ip);

    // Failures currently on record for the address (without pruning).
    size_t failures(const std::string& ip) const;
    size_t addresses() const;
    void clear();

    static constexpr std::chrono::seconds kWindow{60};
    static constexpr size_t kLimit = 5;

private:
    Clock clock_;
    mutable std::mutex m_;
    std::map<std::string, std::vector<MonoTime>> fails_;
};

// The process-wide table used by the viewer hello.
PinLockout& pinLockout();
bool pinBlocked(const std::string& ip);
void pinFailed(const std::string& ip);

}  // namespace zc
