#include "host/picture/delta.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstring>
#include <vector>

#include "base/clock.h"
#include "host/core/state.h"
#include "host/picture/encode.h"
#include "host/picture/jpeg.h"
#include "host/picture/pool.h"
#include "host/picture/trace.h"

namespace zc {

bool bandDirty(const YccPicture* ref, const YccPicture& cur, int32_t y0, int32_t y1) {
    if (!ref) return true;
    if (ref->width != cur.width || ref->height != cur.height) return true;
    const size_t w = size_t(cur.width), cw = size_t((cur.width + 1) / 2);
    for (int32_t r = y0; r < y1; r++)
        if (std::memcmp(&ref->y[r * w], &cur.y[r * w], w) != 0) return true;
    for (int32_t c = y0 / 2; c < (y1 + 1) / 2; c++) {
        if (std::memcmp(&ref->cb[c * cw], &cur.cb[c * cw], cw) != 0) return true;
        if (std::memcmp(&ref->cr[c * cw], &cur.cr[c * cw], cw) != 0) return true;
    }
    return false;
}

uint64_t newChain() {
    static std::atomic<uint64_t> last{0};
    return ++last;
}

namespace {

size_t bandCount(int32_t height) { return size_t((std::max(height, 0) + kBandRows - 1) / kBandRows); }

}  // namespace

namespace {

// Whether `prev` can vouch for bands of a picture the size of `cur` at all.
bool comparable(const ShotFrame* prev, int32_t width, int32_t height) {
    return prev && prev->ycc && prev->bandSince.size() == bandCount(height) && prev->ycc->width == width &&
           prev->ycc->height == height;
}

// Band b of `cur` against `prev` (comparable): prev's knowledge when equal, else `seq`.
uint64_t sinceOf(const ShotFrame& prev, const YccPicture& cur, size_t b, uint64_t seq) {
    const int32_t y = int32_t(b) * kBandRows;
    return bandDirty(prev.ycc.get(), cur, y, std::min(y + kBandRows, cur.height)) ? seq : prev.bandSince[b];
}

}  // namespace

std::vector<uint64_t> bandsSince(const ShotFrame* prev, const YccPicture& cur, uint64_t seq) {
    const size_t n = bandCount(cur.height);
    std::vector<uint64_t> since(n, seq);
    if (!comparable(prev, cur.width, cur.height)) return since;
    TaskPool::shared().run(seq, n, [&](size_t b) { since[b] = sinceOf(*prev, cur, b, seq); });
    return since;
}

std::vector<uint64_t> convertAndCompare(const RgbaPicture& capture, int64_t maxw, YccPicture& out,
                                        const ShotFrame* prev, uint64_t seq) {
    const RowConverter conv(capture, maxw, out);
    const size_t n = bandCount(out.height);
    std::vector<uint64_t> since(n, seq);
    const bool compare = comparable(prev, out.width, out.height);
    // A piece a band: the runners share them out evenly, whichever core each one got.
    TaskPool::shared().run(seq, n, [&](size_t b) {
        const int32_t y = int32_t(b) * kBandRows;
        conv.rows(y, y + kBandRows);
        if (compare) since[b] = sinceOf(*prev, out, b, seq);
    });
    return since;
}

namespace {

// Rows y0 .. y1 - 1 (y0 even) of `from` into `to`, pictures of one size.
void copyRows(const YccPicture& from, YccPicture& to, int32_t y0, int32_t y1) {
    const size_t w = size_t(from.width), cw = size_t((from.width + 1) / 2);
    std::memcpy(&to.y[size_t(y0) * w], &from.y[size_t(y0) * w], size_t(y1 - y0) * w);
    const size_t c0 = size_t(y0 / 2), c1 = size_t((y1 + 1) / 2);
    std::memcpy(&to.cb[c0 * cw], &from.cb[c0 * cw], (c1 - c0) * cw);
    std::memcpy(&to.cr[c0 * cw], &from.cr[c0 * cw], (c1 - c0) * cw);
}

}  // namespace

std::vector<uint64_t> convertAndCompare(const RgbaPicture& capture, int64_t maxw, YccPicture& out,
                                        const ShotFrame* prev, uint64_t seq, const Damage& damage) {
    if (damage.all()) return convertAndCompare(capture, maxw, out, prev, seq);
    const RowConverter conv(capture, maxw, out);
    if (!comparable(prev, out.width, out.height)) {
        const size_t n = bandCount(out.height);
        TaskPool::shared().run(seq, n, [&](size_t b) {
            const int32_t y = int32_t(b) * kBandRows;
            conv.rows(y, std::min(y + kBandRows, out.height));
        });
        return std::vector<uint64_t>(n, seq);
    }
    const std::vector<bool> dirty = damagedBands(damage, capture.height, out.height, kBandRows);
    std::vector<uint64_t> since = prev->bandSince;
    // Clean bands are plain copies; putting them through the pool as pieces of their own
    // would cost more in hand-overs than the copy itself.
    std::vector<size_t> work;
    for (size_t b = 0; b < dirty.size(); b++) {
        const int32_t y = int32_t(b) * kBandRows, end = std::min(y + kBandRows, out.height);
        if (dirty[b]) work.push_back(b);
        else copyRows(*prev->ycc, out, y, end);
    }
    TaskPool::shared().run(seq, work.size(), [&](size_t i) {
        const size_t b = work[i];
        const int32_t y = int32_t(b) * kBandRows;
        conv.rows(y, std::min(y + kBandRows, out.height));
        since[b] = sinceOf(*prev, out, b, seq);
    });
    return since;
}

namespace {

struct Band {
    int32_t y = 0, h = 0;
    Bytes data;
};

SharedBytes deltaOf(const YccPicture* ref, const ShotFrame* refFrame, const ShotFrame& frame) {
    if (!frame.ycc) return nullptr;
    const YccPicture& pic = *frame.ycc;
    const int32_t W = pic.width, H = pic.height;
    if (W > 65535 || H > 255 * kBandRows) return nullptr;
    const bool known = refFrame && frame.chain != 0 && refFrame->chain == frame.chain && refFrame->seq <= frame.seq &&
                       frame.bandSince.size() == bandCount(H);
    std::vector<Band> bands;
    for (int32_t y = 0; y < H; y += kBandRows) {
        const int32_t h = std::min(kBandRows, H - y);
        if (known && frame.bandSince[size_t(y / kBandRows)] <= refFrame->seq) continue;  // equal ever since
        if (bandDirty(ref, pic, y, y + h)) bands.push_back(Band{y, h, {}});
    }
    if (bands.empty()) return nullptr;
    // The picture task pool runs at most four pieces of one call at a time (three threads and
    // this one), so at most four bands of a delta are encoded at once; a single band is
    // encoded right here.
    TaskPool::shared().run(frame.seq, bands.size(), [&](size_t i) {
        PooledEncoder enc;
        const size_t n = enc->encode(rowsOf(pic, bands[i].y, bands[i].h), frame.q);
        bands[i].data.assign(enc->data(), enc->data() + n);
    });

    size_t payload = 5;
    for (const Band& b : bands) payload += 8 + b.data.size();
    auto m = std::make_shared<Bytes>();
    m->reserve(5 + payload);
    putU8(*m, 'D');
    putU32(*m, uint32_t(payload));
    putU16(*m, uint16_t(W));
    putU16(*m, uint16_t(H));
    putU8(*m, uint8_t(bands.size()));
    for (const Band& b : bands) {
        putU16(*m, uint16_t(b.y));
        putU16(*m, uint16_t(b.h));
        putU32(*m, uint32_t(b.data.size()));
        putBytes(*m, b.data.data(), b.data.size());
    }
    return m;
}

}  // namespace

SharedBytes buildDelta(const YccPicture* ref, const ShotFrame& frame) { return deltaOf(ref, nullptr, frame); }

SharedBytes buildDelta(const ShotFrame* ref, const ShotFrame& frame) {
    return deltaOf(ref ? ref->ycc.get() : nullptr, ref, frame);
}

namespace {
// Neither the ack queue nor the viewer's done signal can wake this task directly, so waits
// are cut into slices of this length and the done signal is looked at between them (which
// also stands in for a slower periodic look at the newest frame).
constexpr auto kSlice = std::chrono::milliseconds(25);
}

void deltaSender(const Writer& writer, AckQueue& acks, const DoneSignal& done, LatestFrame& latest,
                 DeltaTiming timing) {
    ShotPtr reference;
    uint64_t handled = 0;
    int inFlight = 0;
    auto setInFlight = [&](int n) {
        inFlight = n;
        if (timing.onInFlight) timing.onInFlight(n);
    };
    // A token for a frame the timer already wrote off finds the count at 0 and leaves it
    // there; below 0 every late token would let one more frame go out unacknowledged for good.
    auto acked = [&] {
        if (inFlight > 0) setInFlight(inFlight - 1);
    };
    while (!done.closed()) {
        // a. Something new to look at?
        Latest now = latest.get();
        if (!now.frame || now.frame->seq == handled) {
            now.signal->waitFor(kSlice);
            continue;
        }
        // b. At most two frames on their way.
        if (inFlight >= 2) {
            while (acks.poll()) acked();
            auto giveUp = MonoClock::now() + timing.giveUp;
            while (inFlight >= 2) {
                if (done.closed()) return;
                auto left = giveUp - MonoClock::now();
                if (left <= decltype(left)::zero()) {
                    setInFlight(0);
                    break;
                }
                if (acks.pollFor(std::min<MonoClock::duration>(left, kSlice))) acked();
            }
        }
        // c. The newest frame against the last one sent.
        ShotPtr frame = latest.get().frame;
        handled = frame->seq;
        traceMark(handled, PictureStage::DeltaStart);
        SharedBytes msg = buildDelta(reference.get(), *frame);
        traceMark(handled, PictureStage::DeltaEnd, msg ? 0 : 1);
        if (!msg) continue;  // d. nothing changed; the reference stays
        if (done.closed()) return;
        if (!writer(*msg)) return;
        reference = frame;
        HostState.sentBytes += int64_t(msg->size());
        framesPublished += 1;
        setInFlight(inFlight + 1);
    }
}

void deltaSender(const Writer& writer, AckQueue& acks, const DoneSignal& done) {
    deltaSender(writer, acks, done, latestFrame());
}

}  // namespace zc
