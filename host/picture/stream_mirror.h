// The screen as a video stream delivers it (a compositor's stream of a monitor): each frame's
// changed parts are copied out of the stream's buffer at once (the buffer goes back to the
// compositor), into a copy of the screen kept here; the capture task then takes pictures from it
// through ScreenPictures, copying only what changed since its last picture. A pointer sent beside
// the frames (not drawn into them) is drawn in here, with its hot spot on its position.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/bytes.h"
#include "host/picture/damage.h"
#include "host/picture/grab.h"

namespace zc {

// The byte order of a stream's pixels; a fourth byte that is alpha is ignored like padding.
enum class StreamPixels {
    bgrx,  // blue, green, red, x (BGRx, BGRA)
    rgbx,  // red, green, blue, x (RGBx, RGBA)
};

// A pointer image: rows of red, green, blue, alpha (not premultiplied), stride 4 x width.
struct PointerImage {
    int32_t width = 0, height = 0;
    int32_t hotX = 0, hotY = 0;
    Bytes rgba;
};

class StreamMirror {
public:
    // One frame of w x h pixels, rows `stride` bytes apart starting at `px`. `damage` is what
    // changed since the stream's previous frame (everything when the stream did not say); a new
    // size counts as everything. Called by the stream's thread.
    void frame(const uint8_t* px, size_t stride, int32_t w, int32_t h, StreamPixels order, const Damage& damage);

    // The pointer's hot spot is at (x, y) of the frame, or it is hidden (`visible` false). A null
    // `image` keeps the image it had. Called by the stream's thread.
    void pointer(bool visible, int32_t x, int32_t y, const PointerImage* image);

    // Whether a frame came that no picture has shown yet (or the pointer changed).
    bool changed() const;

    // The newest screen as a picture, with what changed since the previous take (the first one
    // and one after a size change: everything). No frame yet: no picture, the error says so.
    // Called by the capture task only.
    Grab take();

    // Forgets the frames: the next take waits for a new one (a new stream).
    void clear();

private:
    mutable std::mutex lock_;
    Bytes screen_;  // blue, green, red, x; w x h, stride 4 x w
    int32_t w_ = 0, h_ = 0;
    Damage pending_ = Damage::nothing();  // changed since the last take
    bool haveFrame_ = false;

    PointerImage image_;
    bool pointerVisible_ = false;
    int32_t pointerX_ = 0, pointerY_ = 0;
    PixelRect drawn_;  // where the last picture shows the pointer (empty: nowhere)
    bool pointerMoved_ = false;
    bool forget_ = false;

    ScreenPictures pictures_;  // the capture task's alone
    PixelRect pointerRect() const;
};

}  // namespace zc
