// Fan-out of complete viewer messages to bounded per-viewer queues. A producer never waits:
// a full queue loses its oldest message.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "base/bytes.h"
#include "base/queue.h"

namespace zc {

using MsgQueue = BoundedQueue<SharedBytes>;
using MsgQueuePtr = std::shared_ptr<MsgQueue>;

// A viewer's send operation: writes one whole framed message under the viewer's write lock with
// a 5 s deadline; false when the write failed.
using Writer = std::function<bool(const Bytes& msg)>;

class Hub {
public:
    // size 0 means queues of 2.
    explicit Hub(size_t size) : size_(size ? size : 2) {}

    // The queue's consumer may pass a Wake that is poked on every message put into it.
    MsgQueuePtr sub(Wake* wake = nullptr) {
        auto q = std::make_shared<MsgQueue>(size_, wake);
        std::lock_guard<std::mutex> g(m_);
        subs_.insert(q);
        return q;
    }
    void unsub(const MsgQueuePtr& q) {
        std::lock_guard<std::mutex> g(m_);
        subs_.erase(q);
    }
    void pub(const SharedBytes& msg) {
        std::lock_guard<std::mutex> g(m_);
        for (auto& q : subs_) q->offerDropOldest(msg);
    }
    size_t subscribers() const {
        std::lock_guard<std::mutex> g(m_);
        return subs_.size();
    }

private:
    const size_t size_;
    mutable std::mutex m_;
    std::set<MsgQueuePtr> subs_;
};

// The two process-wide hubs.
Hub& pictureHub();  // 'F' pictures, queues of 2
Hub& auxHub();      // 'A' audio and 'C' clipboard, queues of 256

// Viewer counters, raised and lowered by the viewer link.
extern std::atomic<int32_t> videoViewers;
extern std::atomic<int32_t> deltaViewers;
extern std::atomic<int32_t> pictureViewers;
extern std::atomic<uint64_t> msgCounts[256];

}  // namespace zc
