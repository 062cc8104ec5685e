// What changed on a monitor between two grabs, for backends that hear it from the display system
// (X DAMAGE, desktop duplication, a compositor's stream) instead of comparing whole pictures, and
// the screen picture such a backend keeps up to date by copying only what changed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "host/picture/ycc.h"

namespace zc {

// An area of the grabbed monitor in its own pixels ((0, 0) is the monitor's top-left corner);
// right and bottom are exclusive.
struct PixelRect {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    bool operator==(const PixelRect&) const = default;
};

// The changed part of a monitor: a list of rectangles, or "unknown", which means everything.
class Damage {
public:
    // Unknown: whoever uses it treats the whole monitor as changed.
    static Damage everything();
    // Nothing changed.
    static Damage nothing();

    bool all() const { return all_; }
    // Nothing changed: not unknown and no rectangle.
    bool none() const { return !all_ && rects_.empty(); }
    // The rectangles (none when all()); they may overlap and are not clipped to any size.
    const std::vector<PixelRect>& rects() const { return rects_; }

    // Adds a rectangle; empty ones are ignored, and so is anything once all() holds. A list
    // that grows past kMaxRects becomes its bounding box, so that a storm of tiny reports costs
    // a bounded amount of bookkeeping.
    void add(const PixelRect& r);
    void addAll();
    void merge(const Damage& other);
    // Cuts the rectangles to a w x h monitor, dropping what lies outside (everything stays
    // everything).
    void clip(int32_t w, int32_t h);
    // The smallest rectangle holding every rectangle (for all(): the whole w x h monitor).
    PixelRect bounds(int32_t w, int32_t h) const;

    static constexpr size_t kMaxRects = 64;

private:
    bool all_ = true;
    std::vector<PixelRect> rects_;
};

// Which bands of `bandRows` rows of a picture scaled from srcH rows to dstH rows hold a row
// whose value can depend on a damaged source row: destination row r is made from source rows
// r * srcH / dstH up to (r + 1) * srcH / dstH, whatever filter scales it. One flag per band
// of the destination picture (its last band may be short); all set for all().
std::vector<bool> damagedBands(const Damage& d, int32_t srcH, int32_t dstH, int32_t bandRows);

// What changed between the captures one capture loop used, by their sequence numbers, for the
// encode workers that reuse work done for another capture. Workers finish out of order and
// jobs get dropped, so they ask about any two captures, older or newer. Bounded: only the
// last `keep` captures are remembered, anything older counts as everything. Thread-safe.
class DamageLog {
public:
    explicit DamageLog(size_t keep = 64);
    // Records that capture `seq` differs from the capture used just before it by `d`, in the
    // monitor's own pixels (everything when the backend does not know). Sequence numbers come
    // in increasing order; one that skips or repeats a number forgets all before it.
    void add(uint64_t seq, const Damage& d);
    // What changed between captures a and b, in either order: every change recorded after the
    // older one up to and including the newer one. Nothing when a == b; everything when any of
    // those captures is not (or no longer) in the record.
    Damage between(uint64_t a, uint64_t b) const;

private:
    const size_t keep_;
    mutable std::mutex m_;
    std::deque<std::pair<uint64_t, Damage>> log_;  // consecutive sequence numbers, oldest first
};

// Writes rectangle `r` of `dst` (already sized) from blue, green, red, x pixels: `src` points at
// the pixel that goes to (r.x0, r.y0) and `srcStride` is the source's row length in bytes. The
// rectangle must lie inside `dst`.
void putBgrx(RgbaPicture& dst, const PixelRect& r, const uint8_t* src, size_t srcStride);

// The screen picture of a damage-tracking backend. The pictures it hands out are never changed
// afterwards (encode workers and viewers read them on other threads); each new one starts as a
// picture nobody holds any more, brought up to the newest one's pixels by copying only what
// changed since it was last used, so a small change costs a small copy. One thread (the capture
// task) calls begin and commit; pictures may be released on any thread.
class ScreenPictures {
public:
    // `keep`: how many released pictures wait for reuse.
    explicit ScreenPictures(size_t keep = 4);
    ~ScreenPictures();
    ScreenPictures(const ScreenPictures&) = delete;
    ScreenPictures& operator=(const ScreenPictures&) = delete;

    struct Draft {
        std::shared_ptr<RgbaPicture> pic;  // w x h, held by nobody else
        // What the caller must now write into `pic` from the screen: `fresh` cut to the size,
        // or everything when no newest picture of this size exists (the first one, a new size,
        // after reset).
        Damage fill;
    };
    // Starts the next picture of w x h. `fresh` is what changed on the screen since the newest
    // picture; everywhere else the draft already holds the newest picture's pixels.
    Draft begin(int32_t w, int32_t h, const Damage& fresh);
    // The draft, now filled, becomes the newest picture and is returned (for the Grab). `fresh`
    // must be the damage begin was given.
    RgbaPtr commit(Draft draft, const Damage& fresh);
    // The newest picture (null before the first commit or after reset).
    RgbaPtr newest() const { return newest_; }
    // Forgets the newest picture: the next draft is filled whole.
    void reset();

private:
    struct Pool;
    std::shared_ptr<Pool> pool_;
    RgbaPtr newest_;
    uint64_t version_ = 0;             // the newest picture's
    std::vector<Damage> history_;      // history_[i]: damage from version_ - i - 1 to version_ - i
};

}  // namespace zc
