// Big-endian reads and writes for the wire formats, and the shared message buffer type.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zc {

using Bytes = std::vector<uint8_t>;
// A message built once by its producer and shared read-only by every queue that carries it.
using SharedBytes = std::shared_ptr<const Bytes>;

inline void putU8(Bytes& b, uint8_t v) { b.push_back(v); }
inline void putU16(Bytes& b, uint16_t v) { b.push_back(uint8_t(v >> 8)); b.push_back(uint8_t(v)); }
inline void putU32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
inline void putU64(Bytes& b, uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
inline void putF32(Bytes& b, float f) { uint32_t v; std::memcpy(&v, &f, 4); putU32(b, v); }
inline void putF64(Bytes& b, double f) { uint64_t v; std::memcpy(&v, &f, 8); putU64(b, v); }
inline void putBytes(Bytes& b, const void* p, size_t n) {
    auto* c = static_cast<const uint8_t*>(p);
    b.insert(b.end(), c, c + n);
}
inline void putStr(Bytes& b, std::string_view s) { putBytes(b, s.data(), s.size()); }

inline uint16_t getU16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t getU32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t getU64(const uint8_t* p) { return uint64_t(getU32(p)) << 32 | getU32(p + 4); }
inline int16_t getI16(const uint8_t* p) { return int16_t(getU16(p)); }
inline int32_t getI32(const uint8_t* p) { return int32_t(getU32(p)); }
inline float getF32(const uint8_t* p) { uint32_t v = getU32(p); float f; std::memcpy(&f, &v, 4); return f; }
inline double getF64(const uint8_t* p) { uint64_t v = getU64(p); double f; std::memcpy(&f, &v, 8); return f; }

// A framed host-to-viewer (or driver link) message: type byte, 32-bit payload length, payload.
inline SharedBytes frameMessage(uint8_t type, const void* payload, size_t n) {
    auto m = std::make_shared<Bytes>();
    m->reserve(5 + n);
    putU8(*m, type);
    putU32(*m, uint32_t(n));
    putBytes(*m, payload, n);
    return m;
}

std::string hexLower(const uint8_t* p, size_t n);
// Decodes hexadecimal text (either case); false on odd length or a non-hex digit.
bool hexDecode(std::string_view hex, Bytes& out);

}  // namespace zc
