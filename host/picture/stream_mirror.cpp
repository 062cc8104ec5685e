/*
 * Keeps a blue-green-red-x copy of the screen, which `frame` fills on the stream's thread and
 * `take` reads on the capture task; one mutex guards all of it. `frame` copies only the damaged
 * rows, turning either byte order into BGRx, and adds their damage to `pending_`. `pointer`
 * records the pointer's place and image and marks it moved. `take` widens the pending damage by
 * the old and new pointer areas, fills a ScreenPictures draft there from the copy, blends the
 * pointer on top and commits. `clear` drops the copy and leaves `take` to reset the pictures.
 */
#include "host/picture/stream_mirror.h"

#include <algorithm>
#include <cstring>

namespace zc {

namespace {

// The rectangle must lie inside both buffers. The source steps by the stream's stride, the copy by
// 4 x w. For rgbx, bytes 0 and 2 are swapped so the copy is always BGRx.
void copyRows(Bytes& screen, int32_t w, const uint8_t* px, size_t stride, const PixelRect& r, StreamPixels order) {
    const size_t n = size_t(r.x1 - r.x0) * 4;
    for (int32_t y = r.y0; y < r.y1; y++) {
        const uint8_t* s = px + size_t(y) * stride + size_t(r.x0) * 4;
        uint8_t* d = screen.data() + (size_t(y) * size_t(w) + size_t(r.x0)) * 4;
        if (order == StreamPixels::bgrx) {
            std::memcpy(d, s, n);
        } else {
            for (size_t i = 0; i < n; i += 4) {
                d[i] = s[i + 2];
                d[i + 1] = s[i + 1];
                d[i + 2] = s[i];
                d[i + 3] = s[i + 3];
            }
        }
    }
}

// For example, {-3, 5, 2, 9} in a 40-wide frame becomes {0, 5, 2, 9}. A rectangle that clips to
// nothing becomes the default PixelRect.
PixelRect clipped(PixelRect r, int32_t w, int32_t h) {
    r.x0 = std::max(r.x0, 0);
    r.y0 = std::max(r.y0, 0);
    r.x1 = std::min(r.x1, w);
    r.y1 = std::min(r.y1, h);
    return r.empty() ? PixelRect{} : r;
}

// Blends the pointer image, its top-left corner at (x0, y0), over `pic` inside `area`.
void drawPointer(RgbaPicture& pic, const PointerImage& img, int32_t x0, int32_t y0, const PixelRect& area) {
    for (int32_t y = area.y0; y < area.y1; y++) {
        // `area` must lie inside the image's own rectangle; take ensures this by clipping
        // pointerRect. The offset is measured from the image's corner.
        const uint8_t* s = img.rgba.data() + (size_t(y - y0) * size_t(img.width) + size_t(area.x0 - x0)) * 4;
        uint8_t* d = pic.px.data() + (size_t(y) * size_t(pic.width) + size_t(area.x0)) * 4;
        for (int32_t x = area.x0; x < area.x1; x++, s += 4, d += 4) {
            const unsigned a = s[3];
            // Rounded blend: with s = 255, d = 0 and a = 128, (32640 + 127) / 255 gives 128. The
            // destination's fourth byte is left as it was.
            for (int c = 0; c < 3; c++) d[c] = uint8_t((s[c] * a + d[c] * (255 - a) + 127) / 255);
        }
    }
}

}  // namespace

void StreamMirror::frame(const uint8_t* px, size_t stride, int32_t w, int32_t h, StreamPixels order, const Damage& damage) {
    // Frames that are empty or have rows shorter than 4 x w bytes are ignored.
    if (w <= 0 || h <= 0 || !px || stride < size_t(w) * 4) return;
    std::lock_guard<std::mutex> g(lock_);
    Damage d = damage;
    // On the first frame or a new size, the copy is reallocated and all of it counts as damaged.
    // The old pointer place is forgotten because it belongs to the old size.
    if (w != w_ || h != h_ || !haveFrame_) {
        w_ = w;
        h_ = h;
        screen_.assign(size_t(w) * size_t(h) * 4, 0);
        d = Damage::everything();
        drawn_ = {};
    }
    if (d.all()) {
        copyRows(screen_, w, px, stride, PixelRect{0, 0, w, h}, order);
    } else {
        // Damage past the frame is cut to it, so {20, 10, 40, 30} in a 32 x 16 frame becomes {20,
        // 10, 32, 16}.
        d.clip(w, h);
        for (const PixelRect& r : d.rects()) copyRows(screen_, w, px, stride, r, order);
    }
    // Damage keeps adding up over frames until the next take.
    pending_.merge(d);
    haveFrame_ = true;
}

void StreamMirror::pointer(bool visible, int32_t x, int32_t y, const PointerImage* image) {
    std::lock_guard<std::mutex> g(lock_);
    // A call that carries an image is never treated as unchanged, even when the image is the same.
    const bool same = visible == pointerVisible_ && x == pointerX_ && y == pointerY_ && !image;
    if (same) return;
    pointerVisible_ = visible;
    pointerX_ = x;
    pointerY_ = y;
    // An image whose bytes do not cover width x height x 4 is dropped, but the new position still
    // takes effect.
    if (image && image->width > 0 && image->height > 0 && image->rgba.size() >= size_t(image->width) * size_t(image->height) * 4)
        image_ = *image;
    pointerMoved_ = true;
}

PixelRect StreamMirror::pointerRect() const {
    if (!pointerVisible_ || image_.width <= 0) return {};
    // The corner is the position minus the hot spot. At (10, 12) with hot spot (1, 2), a 4 x 3
    // image covers {9, 10, 13, 13}.
    const int32_t x0 = pointerX_ - image_.hotX, y0 = pointerY_ - image_.hotY;
    return PixelRect{x0, y0, x0 + image_.width, y0 + image_.height};
}

bool StreamMirror::changed() const {
    std::lock_guard<std::mutex> g(lock_);
    return haveFrame_ && (!pending_.none() || pointerMoved_);
}

Grab StreamMirror::take() {
    std::lock_guard<std::mutex> g(lock_);
    Grab out;
    if (!haveFrame_) {
        out.error = "no picture from the screen stream yet";
        return out;
    }
    // `clear` only sets this flag, because `pictures_` is touched only from take.
    if (forget_) {
        pictures_.reset();
        forget_ = false;
    }
    Damage fresh = pending_;
    const PixelRect pointerAt = clipped(pointerRect(), w_, h_);
    // The old area is filled again from the copy, which erases the trail, and the pointer is drawn
    // in its new area. For example, moving from {9, 10, 13, 13} to {29, 18, 33, 21} damages both
    // rectangles.
    if (pointerMoved_) {
        fresh.add(drawn_);
        fresh.add(pointerAt);
    } else if (!fresh.none()) {
        // What the stream changed may lie under the pointer: it is drawn again over the new pixels.
        fresh.add(pointerAt);
    }
    pending_ = Damage::nothing();
    pointerMoved_ = false;
    RgbaPtr newest = pictures_.newest();
    // With nothing new and a newest picture of the current size, that same picture is handed back
    // with no damage.
    if (fresh.none() && newest && newest->width == w_ && newest->height == h_) {
        out.pic = newest;
        out.damage = Damage::nothing();
        return out;
    }
    // `draft.fill` is what gets copied and reported as damage. The tests show it covers everything
    // on the first picture and after a size change.
    ScreenPictures::Draft draft = pictures_.begin(w_, h_, fresh);
    Damage fill = draft.fill;
    const size_t stride = size_t(w_) * 4;
    auto put = [&](const PixelRect& r) { putBgrx(*draft.pic, r, screen_.data() + size_t(r.y0) * stride + size_t(r.x0) * 4, stride); };
    if (fill.all()) {
        put(PixelRect{0, 0, w_, h_});
    } else {
        Damage cut = fill;
        cut.clip(w_, h_);
        for (const PixelRect& r : cut.rects()) put(r);
    }
    // The pointer is drawn after the fill so it lies over the fresh pixels. `drawn_` keeps its
    // place so the next move can erase it.
    if (!pointerAt.empty()) drawPointer(*draft.pic, image_, pointerX_ - image_.hotX, pointerY_ - image_.hotY, pointerAt);
    drawn_ = pointerAt;
    out.pic = pictures_.commit(std::move(draft), fresh);
    out.damage = fill;
    return out;
}

void StreamMirror::clear() {
    std::lock_guard<std::mutex> g(lock_);
    haveFrame_ = false;
    pending_ = Damage::nothing();
    w_ = h_ = 0;
    screen_.clear();
    drawn_ = {};
    forget_ = true;  // the pictures belong to the capture task: it forgets them at its next take
}

}  // namespace zc
