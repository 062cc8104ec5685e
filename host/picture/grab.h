// Taking one still picture of a monitor. The system's grabber tries up to four capture
// methods and from then on uses only the first one that gave a picture; on a backend whose
// reads can come back falsely black (GDI), all-black pictures do not count as proof.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "host/picture/damage.h"
#include "host/picture/monitors.h"
#include "host/picture/recycler.h"
#include "host/picture/ycc.h"

namespace zc {

struct Grab {
    RgbaPtr pic;        // null on failure
    std::string error;  // why there is no picture
    // What changed since this grabber's previous picture of the same monitor and size:
    // everything unless the backend tracks damage (and for its first picture, a new size or
    // another monitor). The pixels are the final word: a damaged area may hold the same bytes.
    Damage damage = Damage::everything();
};

class Grabber {
public:
    virtual ~Grabber() = default;
    // An RGBA picture (alpha 255, stride 4 x width) of monitor `index`; an index without a
    // monitor, 200 included, means monitor 0. Called by the capture task only.
    virtual Grab grab(int64_t index) = 0;

    // Whether this backend hears of changes from the display system. When it does, each Grab's
    // damage is what changed, and the backend calls the function given to onDamage whenever
    // something changed after its last grab, so the capture loop waits for that instead of
    // grabbing at a fixed rate. Backends that may miss a change still get a slow safety grab.
    virtual bool tracksDamage() const { return false; }
    // `notify` may be called from any thread, at any time after this call, until the grabber is
    // destroyed; it must be cheap (it pokes a wake). Called once, before the first grab.
    virtual void onDamage(std::function<void()> notify) { (void)notify; }
    // The capture method in use for the status line and /api/state: "Desktop Duplication",
    // "GDI", "X11 damage", "X11 polling", ...; empty before the first picture.
    virtual std::string methodName() const { return {}; }
};

// The screen of this system (desktop duplication, else GDI, on Windows; elsewhere there is none
// and every grab fails).
Grabber& systemGrabber();

// One attempt by one capture method: blue, green, red and an unused byte per pixel, rows top
// to bottom without padding; or an error text.
struct RawGrab {
    Bytes px;
    int32_t width = 0, height = 0;
    std::string error;
};
// `buffer` is storage for the pixels that nobody else holds: an attempt fills it (its old
// contents do not matter) and returns it as `px`, so that a picture's memory is reused from one
// capture to the next instead of being new memory each time.
using GrabAttempt = std::function<RawGrab(const Rect& r, int method, Bytes buffer)>;

// What an all-black picture from a method not yet proven means, a property of the backend.
enum class BlackPictures {
    // GDI hands back black for a screen it could not read (a secure desktop, a method that
    // does not apply), so black is refused until some method has shown something else.
    refusedUntilProven,
    // A successful read is the screen itself (X11): black is a black screen, and is served.
    served,
};

// How the status line names a backend's method in use: the bare name ("X11 polling"), or the
// name and the method's number when its methods are told apart ("GDI, method 2").
struct MethodLabel {
    std::string name = "GDI";
    bool numbered = true;
};

// The method choice, the black test, the failure count and the capture status around the
// attempts of one backend.
class MethodGrabber : public Grabber {
public:
    // `methods`: how many capture methods the backend has (numbered from 0; at most 4).
    explicit MethodGrabber(GrabAttempt attempt, std::function<void(std::string_view)> log = nullptr,
                           int methods = 4, BlackPictures black = BlackPictures::refusedUntilProven,
                           MethodLabel label = {});
    Grab grab(int64_t index) override;
    // The label's name once a method gave a picture.
    std::string methodName() const override { return method_ >= 0 ? label_.name : std::string(); }
    int method() const { return method_; }         // -1 until a picture was accepted
    uint64_t failures() const { return failures_; }  // grabs that produced no picture

private:
    GrabAttempt attempt_;
    // The capture loop, the encode queue's slot and each encode worker hold a picture at once;
    // three kept back cover what comes back between two grabs, and cost 24 MB at 1080p while
    // nothing is streamed.
    Recycler<RgbaPicture> pictures_{3};
    std::function<void(std::string_view)> log_;
    int method_ = -1;
    int methods_ = 4;
    BlackPictures black_ = BlackPictures::refusedUntilProven;
    MethodLabel label_;
    uint64_t failures_ = 0;
};

// True when the ~400 sampled pixels are all black (the fourth byte does not count).
bool looksBlack(const Bytes& bgrx);
// Blue, green, red, x becomes red, green, blue, 255, in place.
void bgrxToRgba(Bytes& px);
// Whether a pointer whose image's top-left corner is at (x, y) relative to the grabbed area
// is drawn: any part of a pointer up to 64 pixels wide or tall can show.
inline bool pointerDrawn(int32_t x, int32_t y, int32_t w, int32_t h) {
    return x > -64 && y > -64 && x < w && y < h;
}

// One line for the window and the web page: "starting", "capturing with " and the method's
// name ("capturing with X11 damage", "capturing with GDI, method 2") or "cannot capture the
// screen: ...".
std::string captureStatusText();
// The bare name of the method in use ("GDI", "X11 damage", ...; empty while none gives a
// picture), for /api/state.
std::string captureMethodName();
// Sets both; `method` is empty when the status is a failure.
void setCaptureStatus(std::string text, std::string method = {});

}  // namespace zc
