#include "host/link/pairing.h"

#include <fmt/format.h>

#ifndef ZC_APP_KEY_HEX
#error "ZC_APP_KEY_HEX must come from the build (ZC_APP_KEY)"
#endif

namespace zc {

namespace {

// Decoded once; the key text lives only in this translation unit and is never logged.
const Bytes& appKey() {
    static const Bytes key = [] {
        Bytes k;
        if (!hexDecode(ZC_APP_KEY_HEX, k) || k.size() != 32) k.clear();
        return k;
    }();
    return key;
}

}  // namespace

std::string newPin() {
    return fmt::format("{:06d}", secureUniform(1000000));
}

Digest expectedToken(const std::string& pin) {
    const Bytes& k = appKey();
    return hmacSha256(k.data(), k.size(), pin.data(), pin.size());
}

bool sameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
    uint8_t diff = 0;
    for (size_t i = 0; i < n; ++i) diff |= uint8_t(a[i] ^ b[i]);
    return diff == 0;
}

bool validToken(const std::string& pin, const Bytes& proof) {
    if (proof.size() != 32) return false;
    Digest want = expectedToken(pin);
    return sameBytes(want.data(), proof.data(), 32);
}

bool PinLockout::blocked(const std::string& ip) {
    std::lock_guard<std::mutex> g(m_);
    MonoTime now = clock_();
    auto it = fails_.find(ip);
    if (it == fails_.end()) return false;
    std::vector<MonoTime> kept;
    for (MonoTime t : it->second)
        if (now - t < kWindow) kept.push_back(t);
    if (kept.empty()) {
        fails_.erase(it);
        return false;
    }
    it->second = std::move(kept);
    return it->second.size() > kLimit;
}

void PinLockout::failed(const std::string& ip) {
    std::lock_guard<std::mutex> g(m_);
    fails_[ip].push_back(clock_());
}

size_t PinLockout::failures(const std::string& ip) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = fails_.find(ip);
    return it == fails_.end() ? 0 : it->second.size();
}

size_t PinLockout::addresses() const {
    std::lock_guard<std::mutex> g(m_);
    return fails_.size();
}

void PinLockout::clear() {
    std::lock_guard<std::mutex> g(m_);
    fails_.clear();
}

PinLockout& pinLockout() {
    static PinLockout table;
    return table;
}

bool pinBlocked(const std::string& ip) { return pinLockout().blocked(ip); }
void pinFailed(const std::string& ip) { pinLockout().failed(ip); }

}  // namespace zc
