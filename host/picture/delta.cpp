#include "host/picture/delta.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "host/core/state.h"
#include "host/picture/encode.h"
#include "host/picture/jpeg.h"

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

namespace {

struct Band {
    int32_t y = 0, h = 0;
    Bytes data;
};

// Dirty bands are encoded while the comparison goes on: the first dirty band starts an
// encode task at once, so a frame with one changed band costs about that band's encode rather
// than the comparison plus the encode. At most four encodes run at a time (three helpers
// while the comparison runs, the calling task joining in once it is done).
class BandEncodes {
public:
    BandEncodes(const YccPicture& pic, int q, size_t maxBands) : pic_(pic), q_(q) { bands_.resize(maxBands); }
    ~BandEncodes() { finish(); }

    void add(int32_t y, int32_t h) {
        {
            std::lock_guard<std::mutex> g(m_);
            bands_[found_++] = Band{y, h, {}};
        }
        cv_.notify_one();
        if (helpers_.size() < 3 && helpers_.size() < found_) helpers_.emplace_back([this] { work(); });
    }
    // Ends the comparison, helps with the remaining encodes and waits for them all.
    std::vector<Band>& finish() {
        if (!finished_) {
            {
                std::lock_guard<std::mutex> g(m_);
                scanned_ = true;
            }
            cv_.notify_all();
            if (found_) work();
            for (auto& t : helpers_) t.join();
            bands_.resize(found_);
            finished_ = true;
        }
        return bands_;
    }

private:
    void work() {
        PooledEncoder enc;
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            cv_.wait(g, [&] { return next_ < found_ || scanned_; });
            if (next_ >= found_) return;
            Band& b = bands_[next_++];
            g.unlock();
            size_t n = enc->encode(rowsOf(pic_, b.y, b.h), q_);
            b.data.assign(enc->data(), enc->data() + n);
            g.lock();
        }
    }

    const YccPicture& pic_;
    const int q_;
    std::vector<Band> bands_;  // sized once, so a band's place never moves while it is encoded
    std::mutex m_;
    std::condition_variable cv_;
    size_t found_ = 0, next_ = 0;
    bool scanned_ = false, finished_ = false;
    std::vector<std::thread> helpers_;
};

}  // namespace

SharedBytes buildDelta(const YccPicture* ref, const ShotFrame& frame) {
    if (!frame.ycc) return nullptr;
    const YccPicture& pic = *frame.ycc;
    const int32_t W = pic.width, H = pic.height;
    if (W > 65535 || H > 255 * kBandRows) return nullptr;
    BandEncodes encodes(pic, frame.q, size_t((H + kBandRows - 1) / kBandRows));
    for (int32_t y = 0; y < H; y += kBandRows) {
        int32_t h = std::min(kBandRows, H - y);
        if (bandDirty(ref, pic, y, y + h)) encodes.add(y, h);
    }
    std::vector<Band>& bands = encodes.finish();
    if (bands.empty()) return nullptr;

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

namespace {
// Neither the ack queue nor the viewer's done signal can wake this task directly, so waits
// are cut into slices of this length and the done signal is looked at between them (which
// also stands in for a slower periodic look at the newest frame).
constexpr auto kSlice = std::chrono::milliseconds(25);
}

void deltaSender(const Writer& writer, AckQueue& acks, const DoneSignal& done, LatestFrame& latest,
                 DeltaTiming timing) {
    YccPtr reference;
    uint64_t handled = 0;
    int inFlight = 0;
    while (!done.closed()) {
        // a. Something new to look at?
        Latest now = latest.get();
        if (!now.frame || now.frame->seq == handled) {
            now.signal->waitFor(kSlice);
            continue;
        }
        // b. At most two frames on their way.
        if (inFlight >= 2) {
            while (acks.poll()) inFlight--;
            auto giveUp = MonoClock::now() + timing.giveUp;
            while (inFlight >= 2) {
                if (done.closed()) return;
                auto left = giveUp - MonoClock::now();
                if (left <= decltype(left)::zero()) {
                    inFlight = 0;
                    break;
                }
                if (acks.pollFor(std::min<MonoClock::duration>(left, kSlice))) inFlight--;
            }
        }
        // c. The newest frame against the last one sent.
        ShotPtr frame = latest.get().frame;
        handled = frame->seq;
        SharedBytes msg = buildDelta(reference.get(), *frame);
        if (!msg) continue;  // d. nothing changed; the reference stays
        if (done.closed()) return;
        if (!writer(*msg)) return;
        reference = frame->ycc;
        HostState.sentBytes += int64_t(msg->size());
        framesPublished += 1;
        inFlight++;
    }
}

void deltaSender(const Writer& writer, AckQueue& acks, const DoneSignal& done) {
    deltaSender(writer, acks, done, latestFrame());
}

}  // namespace zc
