/*
 * Tracks changed screen areas as capped lists of rectangles and uses them to limit work. Damage is
 * the rectangle set. damagedBands maps it onto row bands of a scaled picture. DamageLog keeps
 * per-capture damage keyed by consecutive sequence numbers under a mutex. ScreenPictures reuses
 * released picture buffers from a shared pool and catches each one up to the newest picture. It
 * does this by copying only the areas its version history marks as changed; begin hands out a
 * draft and commit publishes it.
 */
#include "host/picture/damage.h"

#include <algorithm>
#include <cstring>

namespace zc {

// A default-constructed Damage has all_ set, so it already means the whole monitor.
Damage Damage::everything() { return Damage{}; }

Damage Damage::nothing() {
    Damage d;
    d.all_ = false;
    return d;
}

void Damage::addAll() {
    all_ = true;
    rects_.clear();
}

// Once all() holds, rects_ stays empty, so every later add is a no-op.
void Damage::add(const PixelRect& r) {
    if (all_ || r.empty()) return;
    // This only drops a rectangle that a single existing one covers; a new rectangle that covers
    // older ones leaves them in the list.
    for (const PixelRect& have : rects_)
        if (have.x0 <= r.x0 && have.y0 <= r.y0 && have.x1 >= r.x1 && have.y1 >= r.y1) return;
    rects_.push_back(r);
    // For example, the 65th disjoint rectangle makes the list collapse to one bounding box, which
    // may cover far more area than the rectangles did.
    if (rects_.size() > kMaxRects) {
        PixelRect b = rects_.front();
        for (const PixelRect& q : rects_) b = {std::min(b.x0, q.x0), std::min(b.y0, q.y0), std::max(b.x1, q.x1), std::max(b.y1, q.y1)};
        rects_.assign(1, b);
    }
}

void Damage::merge(const Damage& other) {
    // An unknown side makes the result unknown and discards the collected rectangles.
    if (other.all_) return addAll();
    for (const PixelRect& r : other.rects_) add(r);
}

void Damage::clip(int32_t w, int32_t h) {
    if (all_) return;
    std::vector<PixelRect> kept;
    for (PixelRect r : rects_) {
        // Example: {-5, 90, 30, 120} on a 100 x 100 monitor becomes {0, 90, 30, 100}; a rectangle
        // wholly outside becomes empty and is dropped.
        r = {std::max(r.x0, 0), std::max(r.y0, 0), std::min(r.x1, w), std::min(r.y1, h)};
        if (!r.empty()) kept.push_back(r);
    }
    rects_ = std::move(kept);
}

PixelRect Damage::bounds(int32_t w, int32_t h) const {
    if (all_) return {0, 0, w, h};
    // No damage gives the all-zero (empty) rectangle.
    if (rects_.empty()) return {};
    PixelRect b = rects_.front();
    for (const PixelRect& q : rects_) b = {std::min(b.x0, q.x0), std::min(b.y0, q.y0), std::max(b.x1, q.x1), std::max(b.y1, q.y1)};
    return b;
}

std::vector<bool> damagedBands(const Damage& d, int32_t srcH, int32_t dstH, int32_t bandRows) {
    // Band count rounds up: dstH 200 with bandRows 64 gives 4 bands, the last holding 8 rows.
    const int32_t n = dstH > 0 && bandRows > 0 ? (dstH + bandRows - 1) / bandRows : 0;
    std::vector<bool> out(size_t(n), d.all());
    if (d.all() || srcH <= 0 || n == 0) return out;
    for (PixelRect r : d.rects()) {
        r.y0 = std::max(r.y0, 0);
        r.y1 = std::min(r.y1, srcH);
        if (r.y1 <= r.y0) continue;
        // Destination row k covers source rows [k * srcH / dstH, (k + 1) * srcH / dstH): it meets
        // [y0, y1) from floor(y0 * dstH / srcH) to ceil(y1 * dstH / srcH) - 1.
        const int64_t first = int64_t(r.y0) * dstH / srcH;
        // Worked case: srcH 1080, dstH 900, rows [76, 77) give first 68400 / 1080 = 63 and last
        // (69300 + 1079) / 1080 - 1 = 64, so bands 0 and 1 are set.
        const int64_t last = std::min<int64_t>((int64_t(r.y1) * dstH + srcH - 1) / srcH - 1, dstH - 1);
        for (int64_t b = first / bandRows; b <= last / bandRows; b++) out[size_t(b)] = true;
    }
    return out;
}

DamageLog::DamageLog(size_t keep) : keep_(std::max<size_t>(keep, 1)) {}

void DamageLog::add(uint64_t seq, const Damage& d) {
    std::lock_guard<std::mutex> g(m_);
    // A gap or repeat makes earlier entries unusable, since between indexes the deque by sequence
    // offset.
    if (!log_.empty() && log_.back().first + 1 != seq) log_.clear();
    log_.emplace_back(seq, d);
    while (log_.size() > keep_) log_.pop_front();
}

Damage DamageLog::between(uint64_t a, uint64_t b) const {
    if (a == b) return Damage::nothing();
    const uint64_t lo = std::min(a, b), hi = std::max(a, b);
    std::lock_guard<std::mutex> g(m_);
    // The changes after `lo` are recorded under lo + 1 .. hi.
    if (log_.empty() || lo + 1 < log_.front().first || hi > log_.back().first) return Damage::everything();
    Damage out = Damage::nothing();
    // The start index relies on the entries being consecutive. The loop stops early once the
    // result is already everything.
    for (size_t i = size_t(lo + 1 - log_.front().first); i < log_.size() && log_[i].first <= hi && !out.all(); i++)
        out.merge(log_[i].second);
    return out;
}

// Source bytes are blue, green, red, x; each is written as red, green, blue with alpha forced to
// 255.
void putBgrx(RgbaPicture& dst, const PixelRect& r, const uint8_t* src, size_t srcStride) {
    const size_t w = size_t(r.x1 - r.x0);
    for (int32_t y = r.y0; y < r.y1; y++) {
        const uint8_t* s = src + size_t(y - r.y0) * srcStride;
        uint8_t* d = dst.px.data() + (size_t(y) * size_t(dst.width) + size_t(r.x0)) * 4;
        for (size_t x = 0; x < w; x++, s += 4, d += 4) {
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
            d[3] = 255;
        }
    }
}

namespace {

// Copies `r` (inside both) from one picture to another of the same size.
void copyRect(const RgbaPicture& from, RgbaPicture& to, const PixelRect& r) {
    const size_t stride = size_t(from.width) * 4, n = size_t(r.x1 - r.x0) * 4;
    for (int32_t y = r.y0; y < r.y1; y++) {
        const size_t at = size_t(y) * stride + size_t(r.x0) * 4;
        std::memcpy(to.px.data() + at, from.px.data() + at, n);
    }
}

}  // namespace

// This state is shared with every handed-out picture's deleter, so released pictures can still
// return to the pool after ScreenPictures is gone.
struct ScreenPictures::Pool {
    struct Slot {
        RgbaPicture pic;
        uint64_t version = 0;  // the newest picture's version it holds the pixels of; 0: none
    };
    std::mutex m;
    size_t keep = 4;
    std::vector<std::unique_ptr<Slot>> free;
    Slot* drafting = nullptr;  // the slot of the draft between begin and commit
};

ScreenPictures::ScreenPictures(size_t keep) : pool_(std::make_shared<Pool>()) { pool_->keep = keep; }
ScreenPictures::~ScreenPictures() = default;

void ScreenPictures::reset() {
    newest_.reset();
    history_.clear();
}

ScreenPictures::Draft ScreenPictures::begin(int32_t w, int32_t h, const Damage& fresh) {
    std::unique_ptr<Pool::Slot> slot;
    {
        std::lock_guard<std::mutex> g(pool_->m);
        // The most recent released picture of this size needs the least copying.
        auto best = pool_->free.end();
        for (auto it = pool_->free.begin(); it != pool_->free.end(); ++it)
            if ((*it)->pic.width == w && (*it)->pic.height == h &&
                (best == pool_->free.end() || (*it)->version > (*best)->version))
                best = it;
        // With no slot of this size, any slot is taken. Its size differs, so sameSize is false and
        // the draft is copied whole below.
        if (best == pool_->free.end() && !pool_->free.empty()) best = pool_->free.begin();
        if (best != pool_->free.end()) {
            slot = std::move(*best);
            pool_->free.erase(best);
        }
    }
    if (!slot) slot = std::make_unique<Pool::Slot>();
    const bool sameSize = slot->pic.width == w && slot->pic.height == h;
    slot->pic.width = w;
    slot->pic.height = h;
    slot->pic.px.resize(size_t(w) * size_t(h) * 4);

    Draft d;
    const bool haveNewest = newest_ && newest_->width == w && newest_->height == h;
    if (!haveNewest) {
        d.fill = Damage::everything();
    } else {
        d.fill = fresh;
        d.fill.clip(w, h);
        // What changed between the slot's version and the newest comes from the newest picture.
        const uint64_t age = sameSize && slot->version > 0 && slot->version <= version_ ? version_ - slot->version : UINT64_MAX;
        if (age <= history_.size()) {
            Damage since = Damage::nothing();
            for (uint64_t i = 0; i < age; i++) since.merge(history_[i]);
            since.clip(w, h);
            if (since.all()) copyRect(*newest_, slot->pic, {0, 0, w, h});
            else
                for (const PixelRect& r : since.rects()) copyRect(*newest_, slot->pic, r);
        } else {
            copyRect(*newest_, slot->pic, {0, 0, w, h});
        }
    }
    // The slot's version stays 0 until commit, so a draft that comes back uncommitted is treated
    // as holding nothing.
    slot->version = 0;
    Pool::Slot* raw = slot.release();
    pool_->drafting = raw;
    // This is an aliasing shared_ptr that owns the slot but points at its picture. The last
    // release puts the slot back in the pool if there is room, and frees it otherwise.
    d.pic = std::shared_ptr<RgbaPicture>(std::shared_ptr<Pool::Slot>(raw, [pool = pool_](Pool::Slot* s) {
                                             std::unique_ptr<Pool::Slot> back(s);
                                             std::lock_guard<std::mutex> g(pool->m);
                                             if (pool->free.size() < pool->keep) pool->free.push_back(std::move(back));
                                         }),
                                         &raw->pic);
    return d;
}

RgbaPtr ScreenPictures::commit(Draft draft, const Damage& fresh) {
    constexpr size_t kHistory = 8;
    const bool continues = newest_ && newest_->width == draft.pic->width && newest_->height == draft.pic->height;
    // A size change makes this step everything, so any slot older than this version gets a full
    // copy.
    Damage step = continues ? fresh : Damage::everything();
    history_.insert(history_.begin(), std::move(step));
    if (history_.size() > kHistory) history_.pop_back();
    version_++;
    {
        // The slot's version is read by begin under the same lock once the picture comes back.
        std::lock_guard<std::mutex> g(pool_->m);
        if (pool_->drafting) pool_->drafting->version = version_;
        pool_->drafting = nullptr;
    }
    newest_ = std::move(draft.pic);
    return newest_;
}

}  // namespace zc
