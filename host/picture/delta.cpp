#include "host/picture/delta.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <deque>
#include <functional>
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

// Three long-lived helpers for band encodes, shared by every delta under construction, so a
// delta never waits for a thread to be created or to end.
class BandHelpers {
public:
    BandHelpers() {
        for (int i = 0; i < 3; i++) std::thread([this] { run(); }).detach();
    }
    void post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> g(m_);
            tasks_.push_back(std::move(task));
        }
        cv_.notify_one();
    }

private:
    [[noreturn]] void run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> g(m_);
                cv_.wait(g, [&] { return !tasks_.empty(); });
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
};

BandHelpers& bandHelpers() {
    static auto* h = new BandHelpers;  // lives as long as its threads: to the end of the process
    return *h;
}

// Dirty bands are encoded while the comparison goes on: each dirty band found wakes a helper
// at once, so a frame with one changed band costs about that band's encode rather than the
// comparison plus the encode. At most four encodes of one delta run at a time: the three
// helpers, and the calling task once its comparison is done. Shared with the helpers, so one
// that wakes late finds nothing left and lets go.
class BandEncodes : public std::enable_shared_from_this<BandEncodes> {
public:
    BandEncodes(YccPtr pic, int q, size_t maxBands) : pic_(std::move(pic)), q_(q) { bands_.resize(maxBands); }

    void add(int32_t y, int32_t h) {
        {
            std::lock_guard<std::mutex> g(m_);
            bands_[found_++] = Band{y, h, {}};
        }
        bandHelpers().post([self = shared_from_this()] { while (self->encodeOne()) {} });
    }
    // Ends the comparison, encodes what no helper has taken and waits for the rest.
    std::vector<Band>& finish() {
        while (encodeOne()) {}
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return encoded_ == found_; });
        bands_.resize(found_);
        return bands_;
    }

private:
    bool encodeOne() {
        std::unique_lock<std::mutex> g(m_);
        if (next_ >= found_) return false;
        Band& b = bands_[next_++];  // bands_ never grows, so the reference stays valid unlocked
        g.unlock();
        {
            PooledEncoder enc;
            size_t n = enc->encode(rowsOf(*pic_, b.y, b.h), q_);
            b.data.assign(enc->data(), enc->data() + n);
        }
        g.lock();
        if (++encoded_ == found_) cv_.notify_all();
        return true;
    }

    const YccPtr pic_;
    const int q_;
    std::vector<Band> bands_;
    std::mutex m_;
    std::condition_variable cv_;
    size_t found_ = 0, next_ = 0, encoded_ = 0;
};

}  // namespace

SharedBytes buildDelta(const YccPicture* ref, const ShotFrame& frame) {
    if (!frame.ycc) return nullptr;
    const YccPicture& pic = *frame.ycc;
    const int32_t W = pic.width, H = pic.height;
    if (W > 65535 || H > 255 * kBandRows) return nullptr;
    auto encodes = std::make_shared<BandEncodes>(frame.ycc, frame.q, size_t((H + kBandRows - 1) / kBandRows));
    for (int32_t y = 0; y < H; y += kBandRows) {
        int32_t h = std::min(kBandRows, H - y);
        if (bandDirty(ref, pic, y, y + h)) encodes->add(y, h);
    }
    std::vector<Band>& bands = encodes->finish();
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
