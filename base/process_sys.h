// Pieces shared by the two process backends.
#pragma once
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/net.h"

namespace zc {

// Standard error of a child, filled by a background reader. A long-running child (ffmpeg
// prints progress for hours) must not grow it without end, so only the newest kKeep bytes stay.
class ErrSink {
public:
    static constexpr size_t kKeep = 1 << 20;
    void add(const char* p, size_t n);
    void finish();
    std::string text() const;
    // True once the reader saw the end of the stream (within `limit`).
    bool waitDone(Millis limit) const;

private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::string text_;
    bool done_ = false;
};

}  // namespace zc
