// The encode workers: whole-picture JPEGs for the preview and for the picture viewers.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/queue.h"
#include "host/core/state.h"
#include "host/link/hub.h"
#include "host/picture/damage.h"
#include "host/picture/jpeg.h"
#include "host/picture/ycc.h"

namespace zc {

// Frames handed to viewers by every path: 'F' pictures once each, band deltas once per
// viewer, video access units once each.
extern std::atomic<uint64_t> framesPublished;

// What the encode workers of one capture loop keep between its whole pictures, so that a
// picture costs what changed since an earlier one: the loop records the damage of every
// capture it uses before it offers a job of it, and the workers re-encode only the strips
// that damage reaches.
struct WholePictureReuse {
    DamageLog damage;
    StripCache strips;
};

struct EncJob {
    uint64_t seq = 0;   // capture sequence number
    RgbaPtr img;        // the capture, shared read-only
    int64_t maxw = 0;   // 0 or less: no limit
    int q = 70;         // JPEG quality
    bool idle = false;  // refreshes lastPicture only, sent to nobody
    bool refined = false;  // a still screen at the refinement quality: counted apart
    // The capture loop's record and strips when its backend tracks damage (the record must
    // already hold `seq`); null: every picture is encoded whole.
    std::shared_ptr<WholePictureReuse> reuse = nullptr;
};

// Room for exactly one job; the capture loop offers without waiting and loses the job when
// the slot is taken.
using EncodeQueue = BoundedQueue<EncJob>;
EncodeQueue& encodeQueue();

// Accepts results in sequence order: a result older than the newest accepted one is dropped,
// so pictures reach the hub in capture order whichever worker finishes first. A refined picture
// (EncJob::refined) carries the sequence number of the still capture it sharpens and is also
// accepted after that capture's own picture.
class PictureOutput {
public:
    PictureOutput(Hub& hub, HostStateRecord& state, std::atomic<uint64_t>& frames)
        : hub_(hub), state_(state), frames_(frames) {}
    // Returns false when the result was dropped.
    bool accept(uint64_t seq, SharedBytes jpeg, bool idle);
    // The same for a picture already framed as its 'F' message (type, length, JPEG); the last
    // picture becomes the JPEG inside it. A refined picture is also counted in HostState's
    // refined pictures and bytes.
    bool acceptFrame(uint64_t seq, SharedBytes frame, bool refined = false);
    uint64_t lastEncodedSeq() const;

private:
    bool publish(uint64_t seq, SharedBytes jpeg, SharedBytes frame, bool refined = false);
    Hub& hub_;
    HostStateRecord& state_;
    std::atomic<uint64_t>& frames_;
    mutable std::mutex m_;  // taken before the HostState lock and the hub's lock
    uint64_t last_ = 0;
};
// The host's own: the picture hub, HostState and framesPublished.
PictureOutput& pictureOutput();

// Converts (into `ycc`, the worker's own picture, reused), encodes and hands one job to `out`.
// With a job's `reuse`, only the strips the damage since their cached capture reaches are
// converted and encoded. A picture the encoder could not make (an empty one, from a width
// limit of 1 for instance) is dropped rather than shown or sent.
void encodeJob(const EncJob& job, YccPicture& ycc, PictureOutput& out);

// The body of one worker: takes jobs until `stop` (never, for the host's own workers, which
// then sleep until a job comes; with a `stop`, it is looked at five times a second).
void encodeWorker(EncodeQueue& q, PictureOutput& out, const std::atomic<bool>* stop = nullptr);

// min(max(P / 2, 2), 4) for P logical processors.
unsigned encodeWorkerCount(unsigned processors);

}  // namespace zc
