// Band deltas: the picture cut into bands of 64 rows, and only the bands that changed since
// the last frame this viewer was sent, each as a small JPEG, in one 'D' frame.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/queue.h"
#include "host/link/hub.h"
#include "host/picture/damage.h"
#include "host/picture/latest.h"
#include "host/picture/recycler.h"
#include "host/picture/refine.h"
#include "host/picture/tiles.h"
#include "host/picture/ycc.h"

namespace zc {

inline constexpr int32_t kBandRows = 64;

// Tokens from the viewer's reader, one per acknowledged frame (the same type the viewer link
// names).
using AckQueue = BoundedQueue<uint8_t>;

// True when rows y0 .. y1 - 1 differ (luma and both chroma planes, exact bytes) or cannot be
// compared: no reference, or pictures of different sizes.
bool bandDirty(const YccPicture* reference, const YccPicture& current, int32_t y0, int32_t y1);

// The whole 'D' message (header included) for `frame` against `reference` (null: every band),
// or null when no band changed. Dirty bands are encoded at the frame's quality, at most four at
// a time. A picture the frame format cannot carry (wider than 65535 or more than 255 bands)
// gives null too.
SharedBytes buildDelta(const YccPicture* reference, const ShotFrame& frame);
// The same against the frame last sent (null: none). Bands that the capture loop found equal
// in every frame since `reference` are known clean without a comparison; the others are
// compared byte for byte (a band that changed and changed back is clean), so the result is
// the same as comparing the pictures.
SharedBytes buildDelta(const ShotFrame* reference, const ShotFrame& frame);

// A fresh capture loop run's name for ShotFrame::chain (never 0).
uint64_t newChain();
// `bandSince` for a frame `seq` of picture `current` following `previous` (null: the first of
// its chain), comparing the two pictures band by band on the picture task pool.
std::vector<uint64_t> bandsSince(const ShotFrame* previous, const YccPicture& current, uint64_t seq);
// Converts `capture` (limited to `maxw`) into `out` and gives bandsSince of the result in the
// same pass: each band is compared right after its rows are converted, while they are still in
// the core's cache, instead of reading the whole picture again afterwards. `out` must not be
// the picture of `previous`.
std::vector<uint64_t> convertAndCompare(const RgbaPicture& capture, int64_t maxw, YccPicture& out,
                                        const ShotFrame* previous, uint64_t seq);
// The same when `damage` is what changed in the capture since the one `previous` was made from
// (same grabber, same size): only the bands the damage reaches are converted and compared; the
// others are copied from `previous` with its bandSince, since their source rows are the same.
// Without a comparable `previous`, or for damage that is everything, the whole capture is done.
std::vector<uint64_t> convertAndCompare(const RgbaPicture& capture, int64_t maxw, YccPicture& out,
                                        const ShotFrame* previous, uint64_t seq, const Damage& damage);

// Pictures for the capture loop's delta frames: a few are enough for the frames in use at once
// (the newest, each viewer's last sent and the one being built).
using YccRecycler = Recycler<YccPicture>;

struct DeltaTiming {
    std::chrono::milliseconds giveUp{1500};  // unacknowledged frames are assumed lost after this
    // Told the number of frames on their way each time it changes (tests watch it).
    std::function<void(int)> onInFlight;
    // A band unchanged this long since it was last sent goes once more at the refinement
    // quality.
    std::chrono::nanoseconds still = kStillSpell;
    // The refinement quality now; null: the host's setting. At or below the quality a band was
    // sent at, that band is not re-sent.
    std::function<int()> refineQuality;
    // The sender's clock; null: the monotonic clock.
    std::function<MonoTime()> now;
    // With nothing to send, the sender sleeps until a publication, the viewer's going or a due
    // refinement wakes it, and looks at the newest frame at least this often anyway.
    std::chrono::nanoseconds idleLook = std::chrono::seconds(1);
};

// One band-delta viewer's sending, one decision at a time, on whatever clock the caller keeps
// (the sender task's loop below drives it; tests drive it on scripted time).
//
// A change always goes first: a frame newer than the last one looked at is built against the
// frame last sent, and only its changed bands go, at the frame's quality. When nothing new is
// waiting, the bands that have stayed unchanged for `still` since they were last sent, and were
// not refined since, go once in one 'D' frame at the refinement quality, cut from the frame last
// sent (which is what the screen still shows). Either kind counts against the window of two
// unacknowledged frames.
class DeltaSend {
public:
    DeltaSend(const Writer& writer, LatestFrame& latest, DeltaTiming timing);

    enum class Result {
        Sent,     // a frame of changes went
        Refined,  // a frame of refined bands went
        Nothing,  // nothing to send now (a new frame may have turned out unchanged): see wakeBy
        Full,     // something to send, but two frames are unacknowledged: wait for a token
        Stopped,  // `done` closed before a write, or a write failed: the sender ends
    };
    // Looks once at `now`: takes tokens from `acks` when the window is full and sends at most
    // one frame. Counts what it sends in HostState (sentBytes, and the refined counters for a
    // refinement) and framesPublished.
    Result step(MonoTime now, AckQueue& acks, const DoneSignal& done);
    // One 'R' token taken by the caller while it waited after Full.
    void acked();
    // After Nothing: the time a refinement falls due, if one is pending (MonoTime::max() if not).
    MonoTime wakeBy() const;
    int inFlight() const { return inFlight_; }
    // The wake-up signal of the newest frame as the last step saw it: fired by the next
    // publication after that look.
    const std::shared_ptr<DoneSignal>& signal() const { return signal_; }

private:
    struct BandState {
        MonoTime sentAt{};
        int q = 0;
        bool settled = true;  // refined, or not worth refining, since it was last sent
    };
    void setInFlight(int n);
    bool refinementDue(MonoTime now) const;
    Result sendChange(MonoTime now, const ShotPtr& frame, const DoneSignal& done);
    Result sendRefinement(MonoTime now, const DoneSignal& done);

    Writer writer_;
    LatestFrame& latest_;
    DeltaTiming timing_;
    ShotPtr reference_;  // the frame last sent
    uint64_t handled_ = 0;
    int inFlight_ = 0;
    bool waitingForRoom_ = false;
    MonoTime giveUpAt_{};
    std::vector<BandState> bands_;  // per band of the reference
    // Per band: what its last JPEG to this viewer was made of, so a band that changed in part is
    // encoded again only in the tiles that changed.
    std::vector<BandPieces> pieces_;
    std::shared_ptr<DoneSignal> signal_;
};

// One band-delta viewer's sender: follows `latest`, keeps at most two frames unacknowledged
// (one 'R' token in `acks` per acknowledged frame; the count never goes below 0, so tokens
// arriving after the frames were written off open no extra room), re-sends still bands once at
// the refinement quality (see DeltaSend), and ends when `done` closes or a write fails. Counts
// what it sends in HostState.sentBytes and framesPublished.
void deltaSender(const Writer& writer, AckQueue& acks, const DoneSignal& done, LatestFrame& latest,
                 DeltaTiming timing = {});
// The host's: follows latestFrame().
void deltaSender(const Writer& writer, AckQueue& acks, const DoneSignal& done);

}  // namespace zc
