// The newest converted capture, handed from the capture loop to every delta sender.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/queue.h"
#include "host/picture/ycc.h"

namespace zc {

// Published once and never changed afterwards.
struct ShotFrame {
    uint64_t seq = 0;
    YccPtr ycc;
    int q = 70;  // JPEG quality of its bands
    // What the capture loop learnt comparing each frame with the one it published before, so
    // a delta against any earlier frame of the same run skips the bands known to be equal
    // instead of comparing them again for every viewer. `chain` names the capture loop run (0:
    // nothing known, compare bytes); `bandSince[b]` is the oldest seq of that run from which on
    // band b (64 rows) held these very bytes in every published frame.
    uint64_t chain = 0;
    std::vector<uint64_t> bandSince;
};
using ShotPtr = std::shared_ptr<const ShotFrame>;

struct Latest {
    ShotPtr frame;                       // null before the first publication
    std::shared_ptr<DoneSignal> signal;  // closed by the next publication
};

class LatestFrame {
public:
    // Stores `f` as the newest and wakes everyone holding the previous signal. The old
    // signal is fired after the lock is released.
    void publish(ShotPtr f);
    // The newest frame and the signal the next publication fires: a consumer that finds
    // nothing new and waits on that signal cannot miss a publication made in between.
    Latest get() const;

private:
    mutable std::mutex m_;
    ShotPtr frame_;
    std::shared_ptr<DoneSignal> signal_ = std::make_shared<DoneSignal>();
};

// The host's own.
LatestFrame& latestFrame();
inline void publishLatest(ShotPtr f) { latestFrame().publish(std::move(f)); }
inline Latest getLatest() { return latestFrame().get(); }

}  // namespace zc
