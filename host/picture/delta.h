// Band deltas: the picture cut into bands of 64 rows, and only the bands that changed since
// the last frame this viewer was sent, each as a small JPEG, in one 'D' frame.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/queue.h"
#include "host/link/hub.h"
#include "host/picture/damage.h"
#include "host/picture/latest.h"
#include "host/picture/recycler.h"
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
};

// One band-delta viewer's sender: follows `latest`, keeps at most two frames unacknowledged
// (one 'R' token in `acks` per acknowledged frame; the count never goes below 0, so tokens
// arriving after the frames were written off open no extra room), and ends when `done` closes
// or a write fails. Counts what it sends in HostState.sentBytes and framesPublished.
void deltaSender(const Writer& writer, AckQueue& acks, const DoneSignal& done, LatestFrame& latest,
                 DeltaTiming timing = {});
// The host's: follows latestFrame().
void deltaSender(const Writer& writer, AckQueue& acks, const DoneSignal& done);

}  // namespace zc
