// The X11 capture behind the system's grabber. Method 0 copies the monitor's area of the root
// window through a shared-memory segment (MIT-SHM); method 1 asks for the pixels over the
// connection, for servers without shared memory (a remote display). Both deliver blue, green,
// red and an unused byte per pixel, which is what the 32-bit true-colour screens of X servers
// hold on a little-endian machine, so everything after the grab is the same as on Windows.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "host/picture/grab_x11.h"
#include "host/picture/x11_display.h"

namespace zc {

namespace {

RawGrab fail(std::string e, Bytes buffer) { return RawGrab{std::move(buffer), 0, 0, std::move(e)}; }

// Premultiplied ARGB pointer pixels over the blue, green, red, x picture.
void drawPointer(Bytes& px, int32_t w, int32_t h, const XFixesCursorImage& c, int32_t x0, int32_t y0) {
    const int32_t cw = c.width, ch = c.height;
    const int32_t xa = std::max(0, -x0), xb = std::min(cw, w - x0);
    const int32_t ya = std::max(0, -y0), yb = std::min(ch, h - y0);
    for (int32_t cy = ya; cy < yb; cy++) {
        uint8_t* row = px.data() + (size_t(y0 + cy) * w + size_t(x0)) * 4;
        // The image's pixels arrive as longs, whatever their width on this machine.
        const unsigned long* src = c.pixels + size_t(cy) * cw;
        for (int32_t cx = xa; cx < xb; cx++) {
            const uint32_t v = uint32_t(src[cx]);
            const uint32_t a = v >> 24;
            if (a == 0) continue;
            uint8_t* d = row + size_t(cx) * 4;
            const uint32_t keep = 255 - a;
            d[0] = uint8_t(std::min<uint32_t>(255, (v & 0xFF) + (d[0] * keep + 127) / 255));
            d[1] = uint8_t(std::min<uint32_t>(255, ((v >> 8) & 0xFF) + (d[1] * keep + 127) / 255));
            d[2] = uint8_t(std::min<uint32_t>(255, ((v >> 16) & 0xFF) + (d[2] * keep + 127) / 255));
        }
    }
}

class X11Screen {
public:
    ~X11Screen() { disconnect(); }

    RawGrab grab(const Rect& r, int method, Bytes buffer) {
        const int32_t w = r.R - r.L, h = r.B - r.T;
        if (w <= 0 || h <= 0) return fail("monitor has no size", std::move(buffer));
        if (!d_ && !connect()) return fail("cannot open the X display", std::move(buffer));
        if (!formatOk_) return fail(formatError_, std::move(buffer));
        if (method == 0 && !shm_) return fail("the X server offers no shared memory (MIT-SHM)", std::move(buffer));

        std::string err;
        RawGrab out = copyArea(r, method, std::move(buffer), err);
        if (!err.empty()) {
            // The screen may have shrunk since it was measured: measure again and retry once.
            const int32_t oldW = rootW_, oldH = rootH_;
            if (!measureRoot()) {
                disconnect();
                return fail(err, std::move(out.px));
            }
            if (rootW_ != oldW || rootH_ != oldH) layoutChanged_ = true;
            err.clear();
            out = copyArea(r, method, std::move(out.px), err);
            if (!err.empty()) return fail(err, std::move(out.px));
        }
        overlayPointer(out.px, r, w, h);
        return out;
    }

    // True once when the screen's layout changed since the last call (RandR told us of a new
    // size, mode, output or monitor, or a grab met a screen of another size), so the monitor
    // list is read again before the next rectangle is chosen. False while not connected: the
    // first grab connects, and the list read at start-up is current until then.
    bool layoutChanged() {
        if (!d_) return false;
        bool changed = std::exchange(layoutChanged_, false);
        while (randr_ && XPending(d_) > 0) {
            XEvent ev;
            XNextEvent(d_, &ev);
            const int kind = ev.type - randrEvents_;
            if (kind == RRScreenChangeNotify || kind == RRNotify) {
                XRRUpdateConfiguration(&ev);
                changed = true;
            }
        }
        if (changed) measureRoot();
        return changed;
    }

private:
    bool connect() {
        d_ = x11::openDisplay();
        if (!d_) return false;
        const int s = DefaultScreen(d_);
        root_ = RootWindow(d_, s);
        visual_ = DefaultVisual(d_, s);
        depth_ = DefaultDepth(d_, s);
        int major = 0, minor = 0;
        Bool pixmaps = False;
        shm_ = XShmQueryExtension(d_) && XShmQueryVersion(d_, &major, &minor, &pixmaps);
        int eventBase = 0, errorBase = 0;
        fixes_ = XFixesQueryExtension(d_, &eventBase, &errorBase);
        // A game's mode change or a docked monitor comes as RandR notices on this connection,
        // which the capture task reads between grabs; nothing else is asked for, so they are
        // the only events that queue up here.
        int randrErrors = 0, rrMajor = 0, rrMinor = 0;
        randr_ = XRRQueryExtension(d_, &randrEvents_, &randrErrors) && XRRQueryVersion(d_, &rrMajor, &rrMinor);
        if (randr_) {
            // Outputs and CRTCs came with RandR 1.2; an older server would refuse their masks.
            const bool outputs = rrMajor > 1 || (rrMajor == 1 && rrMinor >= 2);
            XRRSelectInput(d_, root_,
                           RRScreenChangeNotifyMask | (outputs ? RRCrtcChangeNotifyMask | RROutputChangeNotifyMask : 0));
        }
        // The picture path takes 32-bit pixels with red, green and blue in the three low bytes
        // of a little-endian word; anything else would need a conversion nobody has asked for.
        int bpp = 0, count = 0;
        if (XPixmapFormatValues* f = XListPixmapFormats(d_, &count)) {
            for (int i = 0; i < count; i++)
                if (f[i].depth == depth_) bpp = f[i].bits_per_pixel;
            XFree(f);
        }
        formatOk_ = bpp == 32 && visual_->red_mask == 0xFF0000 && visual_->green_mask == 0xFF00 &&
                    visual_->blue_mask == 0xFF && ImageByteOrder(d_) == LSBFirst;
        if (!formatOk_) formatError_ = fmt::format("unsupported screen format (depth {}, {} bits a pixel)", depth_, bpp);
        if (measureRoot()) return true;
        disconnect();
        return false;
    }

    void disconnect() {
        dropSegment();
        if (d_) XCloseDisplay(d_);
        d_ = nullptr;
    }

    bool measureRoot() {
        Window rootOut = 0;
        int x = 0, y = 0;
        unsigned w = 0, h = 0, border = 0, depth = 0;
        if (!XGetGeometry(d_, root_, &rootOut, &x, &y, &w, &h, &border, &depth)) return false;
        rootW_ = int32_t(w);
        rootH_ = int32_t(h);
        return true;
    }

    void dropSegment() {
        if (!image_) return;
        XShmDetach(d_, &seg_);
        XSync(d_, False);
        shmdt(seg_.shmaddr);
        image_->data = nullptr;  // the segment is not the image's to free
        XDestroyImage(image_);
        image_ = nullptr;
        segW_ = segH_ = 0;
    }

    // A segment for w x h pixels, kept while the grabbed size stays the same.
    bool makeSegment(int32_t w, int32_t h, std::string& err) {
        if (image_ && segW_ == w && segH_ == h) return true;
        dropSegment();
        XImage* img = XShmCreateImage(d_, visual_, unsigned(depth_), ZPixmap, nullptr, &seg_, unsigned(w), unsigned(h));
        if (!img) {
            err = "XShmCreateImage failed";
            return false;
        }
        seg_.shmid = shmget(IPC_PRIVATE, size_t(img->bytes_per_line) * size_t(img->height), IPC_CREAT | 0600);
        if (seg_.shmid < 0) {
            XDestroyImage(img);
            err = fmt::format("shmget failed (error {})", errno);
            return false;
        }
        seg_.shmaddr = img->data = static_cast<char*>(shmat(seg_.shmid, nullptr, 0));
        seg_.readOnly = False;
        if (seg_.shmaddr == reinterpret_cast<char*>(-1)) {
            shmctl(seg_.shmid, IPC_RMID, nullptr);
            img->data = nullptr;
            XDestroyImage(img);
            err = fmt::format("shmat failed (error {})", errno);
            return false;
        }
        x11::ErrorTrap trap(d_);
        XShmAttach(d_, &seg_);
        const bool refused = trap.failed();
        // Marked for removal at once: the segment goes away with the last of us and the server.
        shmctl(seg_.shmid, IPC_RMID, nullptr);
        if (refused) {
            shmdt(seg_.shmaddr);
            img->data = nullptr;
            XDestroyImage(img);
            err = "the X server cannot attach the shared memory";
            return false;
        }
        image_ = img;
        segW_ = w;
        segH_ = h;
        return true;
    }

    // The area's pixels into `buffer`; a part outside the screen stays black.
    RawGrab copyArea(const Rect& r, int method, Bytes buffer, std::string& err) {
        const int32_t w = r.R - r.L, h = r.B - r.T;
        const int32_t L = std::max(r.L, 0), T = std::max(r.T, 0);
        const int32_t R = std::min(r.R, rootW_), B = std::min(r.B, rootH_);
        RawGrab out;
        out.width = w;
        out.height = h;
        out.px = std::move(buffer);
        if (R <= L || B <= T) {
            err = "monitor is outside the screen";
            return out;
        }
        const int32_t iw = R - L, ih = B - T;
        XImage* img = nullptr;
        if (method == 0) {
            if (!makeSegment(iw, ih, err)) return out;
            x11::ErrorTrap trap(d_);
            const Bool ok = XShmGetImage(d_, root_, image_, L, T, AllPlanes);
            if (!ok || trap.failed()) {
                err = fmt::format("XShmGetImage failed (error {})", trap.code());
                return out;
            }
            img = image_;
        } else {
            x11::ErrorTrap trap(d_);
            img = XGetImage(d_, root_, L, T, unsigned(iw), unsigned(ih), AllPlanes, ZPixmap);
            if (!img) {
                err = fmt::format("XGetImage failed (error {})", trap.code());
                return out;
            }
        }
        const auto* from = reinterpret_cast<const uint8_t*>(img->data);
        const size_t stride = size_t(img->bytes_per_line);
        if (iw == w && ih == h && stride == size_t(w) * 4) {
            // One pass: filling the buffer first would write the whole picture twice.
            out.px.assign(from, from + size_t(w) * h * 4);
        } else {
            out.px.assign(size_t(w) * h * 4, 0);
            for (int32_t y = 0; y < ih; y++)
                std::memcpy(&out.px[(size_t(T - r.T + y) * w + size_t(L - r.L)) * 4], from + y * stride, size_t(iw) * 4);
        }
        if (method != 0) XDestroyImage(img);
        return out;
    }

    // The pointer's image with its hot spot on the pointer's position, when any of it is over
    // the grabbed area.
    void overlayPointer(Bytes& px, const Rect& r, int32_t w, int32_t h) {
        if (!fixes_) return;
        XFixesCursorImage* c = XFixesGetCursorImage(d_);
        if (!c) return;
        const int32_t x = int32_t(c->x) - int32_t(c->xhot) - r.L;
        const int32_t y = int32_t(c->y) - int32_t(c->yhot) - r.T;
        if (x > -int32_t(c->width) && y > -int32_t(c->height) && x < w && y < h) drawPointer(px, w, h, *c, x, y);
        XFree(c);
    }

    Display* d_ = nullptr;
    Window root_ = 0;
    Visual* visual_ = nullptr;
    int depth_ = 0;
    bool shm_ = false, fixes_ = false, formatOk_ = false, randr_ = false;
    int randrEvents_ = 0;
    bool layoutChanged_ = false;
    std::string formatError_;
    int32_t rootW_ = 0, rootH_ = 0;
    XShmSegmentInfo seg_{};
    XImage* image_ = nullptr;
    int32_t segW_ = 0, segH_ = 0;
};

}  // namespace

namespace {
GrabAttempt attemptOn(std::shared_ptr<X11Screen> screen) {
    return [screen](const Rect& r, int m, Bytes buffer) { return screen->grab(r, m, std::move(buffer)); };
}

// The first method that gives a picture is kept. A read that X answered is the screen as it
// is, so a black one (a black background before any window, a headless server, a blanked
// display) is served like any other.
class X11Grabber : public Grabber {
public:
    explicit X11Grabber(std::function<void(std::string_view)> log)
        : screen_(std::make_shared<X11Screen>()),
          methods_(attemptOn(screen_), std::move(log), kX11GrabMethods, BlackPictures::served) {}

    Grab grab(int64_t index) override {
        // Before the monitor's rectangle is chosen, so the first picture after a change
        // already has the new layout's size and place.
        if (screen_->layoutChanged()) refreshMonitors();
        return methods_.grab(index);
    }

private:
    std::shared_ptr<X11Screen> screen_;
    MethodGrabber methods_;
};
}  // namespace

GrabAttempt x11GrabAttempt() { return attemptOn(std::make_shared<X11Screen>()); }

std::unique_ptr<Grabber> x11Grabber(std::function<void(std::string_view)> log) {
    return std::make_unique<X11Grabber>(std::move(log));
}

}  // namespace zc
