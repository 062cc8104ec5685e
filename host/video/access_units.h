// Cutting ffmpeg's Annex-B elementary stream into access units, one per delimiter.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/bytes.h"

namespace zc {

// Bytes reserved in front of each access unit so that it becomes a 'V' frame without a copy.
inline constexpr size_t kVFrameHeader = 6;

// Receives one access unit: `frame` holds kVFrameHeader bytes of room, then the unit's NAL units
// (each with its start code as received, the delimiter first).
using AuSink = std::function<void(Bytes&& frame, bool key)>;

class AuCutter {
public:
    AuCutter(bool hevc, AuSink sink);
    // Appends stream bytes; every access unit completed by them goes to the sink before this
    // returns. A unit is complete once the NAL unit after the next delimiter has begun.
    void feed(const uint8_t* data, size_t n);
    // Reads up to 64 KiB straight into the buffer and cuts; false at the end of the stream.
    bool pull(const std::function<size_t(void* buf, size_t n)>& read);
    size_t bufferCapacity() const { return buf_.capacity(); }

private:
    void scan();
    void nal(size_t begin, size_t end, size_t codeLen);
    bool hevc_;
    AuSink sink_;
    Bytes buf_;           // unconsumed input; the incomplete NAL unit starts at cur_
    long cur_ = -1;       // start of the incomplete NAL unit, -1 before the first start code
    size_t curCode_ = 0;  // its start code's length, 3 or 4
    size_t scan_ = 0;     // the next position where a start code's first zero may lie
    Bytes au_;            // the access unit under construction, after its header room
    bool key_ = false;
};

// Reads the stream to its end in pieces of up to 64 KiB, passing every complete access unit to
// `sink`; a unit still incomplete at the end is dropped. `read` returns 0 at the end or on error.
void readAUs(const std::function<size_t(void* buf, size_t n)>& read, bool hevc, const AuSink& sink);
// The same, publishing each unit as a 'V' frame to the video subscribers.
void readAUs(const std::function<size_t(void* buf, size_t n)>& read, bool hevc);

}  // namespace zc
