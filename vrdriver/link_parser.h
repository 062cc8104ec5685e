// Cuts the host's byte stream into link frames (type, 32-bit big-endian length, payload).
// Receives of any size may split or join frames; a frame announcing more than 4 MiB means the
// stream is not ours to trust, so everything buffered is thrown away and parsing starts afresh.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace zc::vrd {

inline constexpr uint32_t kMaxHostFrame = 4194304;

class LinkParser {
public:
    using Handler = std::function<void(uint8_t type, const uint8_t* payload, uint32_t length)>;
    // Appends n received bytes and hands every complete frame to `onFrame`, in order.
    void feed(const uint8_t* data, size_t n, const Handler& onFrame);
    // Bytes held for a frame that is not complete yet.
    size_t buffered() const { return buf_.size(); }
    void clear() { buf_.clear(); }

private:
    std::vector<uint8_t> buf_;
};

}  // namespace zc::vrd
