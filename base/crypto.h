// SHA-256 (streaming), HMAC-SHA256 and the secure random source
// (libcrypto on POSIX, CNG on Windows).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zc {

using Digest = std::array<uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* p, size_t n);
    Digest finish();
    struct Impl;
private:
    std::unique_ptr<Impl> impl_;
};

Digest sha256(const void* p, size_t n);
// Streams the whole file through SHA-256; returns 64 lowercase hex digits, or "" with `err` set.
std::string sha256File(const std::string& path, std::string* err = nullptr);
Digest hmacSha256(const void* key, size_t keyLen, const void* msg, size_t msgLen);
// Fills the buffer from the system's cryptographically secure source; false only if it failed.
bool secureRandom(void* p, size_t n);
// Uniform in [0, bound) without modulo bias (rejection sampling). bound must be > 0.
uint32_t secureUniform(uint32_t bound);

}  // namespace zc
