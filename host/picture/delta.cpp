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
#include "host/picture/tiles.h"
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

// The 'D' message of `bands` of `pic`, each encoded at `q`. With `pieces` (one per band of
// the picture: what each band's last JPEG to this viewer was made of, from `ref`), a band is
// encoded in tiles and only the tiles that differ from `ref` are encoded again.
SharedBytes layOut(const YccPicture& pic, std::vector<Band>& bands, int q, uint64_t seq,
                   const YccPicture* ref = nullptr, std::vector<BandPieces>* pieces = nullptr) {
    // The picture task pool runs at most four pieces of one call at a time (three threads and
    // this one), so at most four bands of a delta are encoded at once; a single band is
    // encoded right here.
    TaskPool::shared().run(seq, bands.size(), [&](size_t i) {
        const Band& b = bands[i];
        if (pieces) {
            BandPieces& mine = (*pieces)[size_t(b.y / kBandRows)];
            const bool comparable = ref && ref->width == pic.width && ref->height == pic.height;
            const std::vector<bool> changed = comparable ? changedTiles(*ref, pic, b.y, b.y + b.h) : std::vector<bool>{};
            bands[i].data = encodeTiledBand(rowsOf(pic, b.y, b.h), q, comparable ? &changed : nullptr, mine);
            return;
        }
        PooledEncoder enc;
        const size_t n = enc->encode(rowsOf(pic, b.y, b.h), q);
        bands[i].data.assign(enc->data(), enc->data() + n);
    });

    size_t payload = 5;
    for (const Band& b : bands) payload += 8 + b.data.size();
    auto m = std::make_shared<Bytes>();
    m->reserve(5 + payload);
    putU8(*m, 'D');
    putU32(*m, uint32_t(payload));
    putU16(*m, uint16_t(pic.width));
    putU16(*m, uint16_t(pic.height));
    putU8(*m, uint8_t(bands.size()));
    for (const Band& b : bands) {
        putU16(*m, uint16_t(b.y));
        putU16(*m, uint16_t(b.h));
        putU32(*m, uint32_t(b.data.size()));
        putBytes(*m, b.data.data(), b.data.size());
    }
    return m;
}

bool carriable(const YccPicture& pic) { return pic.width <= 65535 && pic.height <= 255 * kBandRows; }

// The delta and, in `sent`, the indexes of the bands it holds.
SharedBytes deltaOf(const YccPicture* ref, const ShotFrame* refFrame, const ShotFrame& frame,
                    std::vector<size_t>* sent = nullptr, std::vector<BandPieces>* pieces = nullptr) {
    if (!frame.ycc) return nullptr;
    const YccPicture& pic = *frame.ycc;
    const int32_t H = pic.height;
    if (!carriable(pic)) return nullptr;
    const bool known = refFrame && frame.chain != 0 && refFrame->chain == frame.chain && refFrame->seq <= frame.seq &&
                       frame.bandSince.size() == bandCount(H);
    std::vector<Band> bands;
    for (int32_t y = 0; y < H; y += kBandRows) {
        const int32_t h = std::min(kBandRows, H - y);
        if (known && frame.bandSince[size_t(y / kBandRows)] <= refFrame->seq) continue;  // equal ever since
        if (bandDirty(ref, pic, y, y + h)) bands.push_back(Band{y, h, {}});
    }
    if (bands.empty()) return nullptr;
    if (sent)
        for (const Band& b : bands) sent->push_back(size_t(b.y / kBandRows));
    if (pieces && pieces->size() != bandCount(H)) pieces->assign(bandCount(H), BandPieces{});
    return layOut(pic, bands, frame.q, frame.seq, ref, pieces);
}

}  // namespace

SharedBytes buildDelta(const YccPicture* ref, const ShotFrame& frame) { return deltaOf(ref, nullptr, frame); }

SharedBytes buildDelta(const ShotFrame* ref, const ShotFrame& frame) {
    return deltaOf(ref ? ref->ycc.get() : nullptr, ref, frame);
}

namespace {
// The ack queue cannot wake this task directly, so while the window is full its waits are cut
// into slices of this length and the done signal is looked at between them.
constexpr auto kSlice = std::chrono::milliseconds(25);

int hostRefineQuality() {
    std::lock_guard<std::mutex> g(HostState.lock);
    return int(HostState.settings.RefineQuality);
}
}  // namespace

DeltaSend::DeltaSend(const Writer& writer, LatestFrame& latest, DeltaTiming timing)
    : writer_(writer), latest_(latest), timing_(std::move(timing)) {
    if (!timing_.refineQuality) timing_.refineQuality = hostRefineQuality;
}

void DeltaSend::setInFlight(int n) {
    inFlight_ = n;
    if (timing_.onInFlight) timing_.onInFlight(n);
}

// A token for a frame the timer already wrote off finds the count at 0 and leaves it there;
// below 0 every late token would let one more frame go out unacknowledged for good.
void DeltaSend::acked() {
    if (inFlight_ > 0) setInFlight(inFlight_ - 1);
}

bool DeltaSend::refinementDue(MonoTime now) const {
    for (const BandState& b : bands_)
        if (!b.settled && now - b.sentAt >= timing_.still) return true;
    return false;
}

MonoTime DeltaSend::wakeBy() const {
    MonoTime t = MonoTime::max();
    for (const BandState& b : bands_)
        if (!b.settled) t = std::min(t, b.sentAt + std::chrono::duration_cast<MonoClock::duration>(timing_.still));
    return t;
}

DeltaSend::Result DeltaSend::step(MonoTime now, AckQueue& acks, const DoneSignal& done) {
    // a. Something new to look at, or bands still long enough to refine?
    const Latest l = latest_.get();
    signal_ = l.signal;
    const bool fresh = l.frame && l.frame->seq != handled_;
    if (!fresh && !refinementDue(now)) return Result::Nothing;
    // b. At most two frames on their way.
    if (inFlight_ >= 2) {
        while (acks.poll()) acked();
        if (inFlight_ >= 2) {
            if (!waitingForRoom_) {
                waitingForRoom_ = true;
                giveUpAt_ = now + timing_.giveUp;
            }
            if (now < giveUpAt_) return Result::Full;
            setInFlight(0);
        }
    }
    waitingForRoom_ = false;
    // c. The newest frame against the last one sent; it may be newer than the one seen in a.
    if (fresh) return sendChange(now, latest_.get().frame, done);
    return sendRefinement(now, done);
}

DeltaSend::Result DeltaSend::sendChange(MonoTime now, const ShotPtr& frame, const DoneSignal& done) {
    handled_ = frame->seq;
    traceMark(handled_, PictureStage::DeltaStart);
    std::vector<size_t> sent;
    SharedBytes msg = deltaOf(reference_ ? reference_->ycc.get() : nullptr, reference_.get(), *frame, &sent, &pieces_);
    traceMark(handled_, PictureStage::DeltaEnd, msg ? 0 : 1);
    if (!msg) return Result::Nothing;  // d. nothing changed; the reference stays
    if (done.closed() || !writer_(*msg)) return Result::Stopped;
    // A picture of another size has every band in the frame.
    if (bands_.size() != bandCount(frame->ycc->height) || !reference_ || !reference_->ycc ||
        reference_->ycc->width != frame->ycc->width)
        bands_.assign(bandCount(frame->ycc->height), BandState{});
    reference_ = frame;
    const int rq = timing_.refineQuality();
    for (size_t b : sent) bands_[b] = BandState{now, frame->q, rq <= frame->q};
    HostState.sentBytes += int64_t(msg->size());
    framesPublished += 1;
    setInFlight(inFlight_ + 1);
    return Result::Sent;
}

DeltaSend::Result DeltaSend::sendRefinement(MonoTime now, const DoneSignal& done) {
    const YccPicture& pic = *reference_->ycc;
    const int rq = timing_.refineQuality();
    std::vector<Band> bands;
    std::vector<size_t> which;
    for (size_t b = 0; b < bands_.size(); b++) {
        BandState& st = bands_[b];
        if (st.settled || now - st.sentAt < timing_.still) continue;
        // The setting may have come down since the band went: then it is as sharp as it gets.
        if (rq <= st.q) {
            st.settled = true;
            continue;
        }
        const int32_t y = int32_t(b) * kBandRows;
        bands.push_back(Band{y, std::min(kBandRows, pic.height - y), {}});
        which.push_back(b);
    }
    if (bands.empty()) return Result::Nothing;
    // The tiles are all the frame last sent's: the refined bands are encoded whole.
    SharedBytes msg = layOut(pic, bands, rq, reference_->seq, nullptr, &pieces_);
    if (done.closed() || !writer_(*msg)) return Result::Stopped;
    for (size_t b : which) bands_[b].settled = true;
    const auto n = int64_t(msg->size());
    HostState.sentBytes += n;
    HostState.refinedBands += int64_t(bands.size());
    HostState.refinedBytes += n;
    framesPublished += 1;
    setInFlight(inFlight_ + 1);
    return Result::Refined;
}

void deltaSender(const Writer& writer, AckQueue& acks, const DoneSignal& done, LatestFrame& latest,
                 DeltaTiming timing) {
    const std::function<MonoTime()> now = timing.now ? timing.now : [] { return monoNow(); };
    const std::chrono::nanoseconds idleLook = timing.idleLook;
    DeltaSend send(writer, latest, std::move(timing));
    // Poked by the viewer's going and by the publication after the step's look; both signals
    // may outlive this task, so the wake is taken off them before it goes.
    Wake wake;
    std::shared_ptr<DoneSignal> watched;
    done.addWake(&wake);
    struct Unwatch {
        const DoneSignal& done;
        Wake& wake;
        std::shared_ptr<DoneSignal>& watched;
        ~Unwatch() {
            done.removeWake(&wake);
            if (watched) watched->removeWake(&wake);
        }
    } unwatch{done, wake, watched};
    while (!done.closed()) {
        switch (send.step(now(), acks, done)) {
        case DeltaSend::Result::Stopped:
            return;
        case DeltaSend::Result::Full:
            if (acks.pollFor(kSlice)) send.acked();
            break;
        case DeltaSend::Result::Nothing: {
            // Until the next publication, or the next refinement falls due. The signal of the
            // step's own look: a publication since then has fired it, and adding the wake to a
            // fired signal pokes it at once.
            if (watched != send.signal()) {
                if (watched) watched->removeWake(&wake);
                watched = send.signal();
                watched->addWake(&wake);
            }
            auto wait = idleLook;
            const MonoTime due = send.wakeBy();
            if (due != MonoTime::max())
                wait = std::clamp(std::chrono::duration_cast<std::chrono::nanoseconds>(due - now()),
                                  std::chrono::nanoseconds::zero(), wait);
            wake.waitFor(wait);
            break;
        }
        default:
            break;
        }
    }
}

void deltaSender(const Writer& writer, AckQueue& acks, const DoneSignal& done) {
    deltaSender(writer, acks, done, latestFrame());
}

}  // namespace zc
