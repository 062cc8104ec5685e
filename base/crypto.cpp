#include "base/crypto.h"

#include <stdexcept>

#include "base/bytes.h"
#include "base/files.h"

namespace zc {

Digest sha256(const void* p, size_t n) {
    Sha256 h;
    h.update(p, n);
    return h.finish();
}

std::string sha256File(const std::string& path, std::string* err) {
    Sha256 h;
    bool ok = readFileStreamed(path, 64 * 1024, [&](const uint8_t* p, size_t n) { h.update(p, n); }, err);
    if (!ok) return "";
    Digest d = h.finish();
    return hexLower(d.data(), d.size());
}

uint32_t secureUniform(uint32_t bound) {
    if (bound == 0) throw std::invalid_argument("secureUniform: bound must be > 0");
    // Values at or above the largest multiple of bound would favour the low results.
    const uint64_t span = uint64_t(1) << 32;
    const uint64_t limit = span - span % bound;
    for (;;) {
        uint32_t r;
        if (!secureRandom(&r, sizeof r)) throw std::runtime_error("secure random source failed");
        if (r < limit) return r % bound;
    }
}

}  // namespace zc
