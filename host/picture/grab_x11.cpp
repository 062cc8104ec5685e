// The X11 capture behind the system's grabber. Where the server has the DAMAGE extension (and
// shared memory), the server tells which parts of the screen were drawn, and only those are
// read, into a screen picture kept current between grabs. Elsewhere the screen is polled: method
// 0 copies the monitor's area of the root window through a shared-memory segment (MIT-SHM);
// method 1 asks for the pixels over the connection, for servers without shared memory (a remote
// display). Reads deliver blue, green, red and an unused byte per pixel, which is what the
// 32-bit true-colour screens of X servers hold on a little-endian machine.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "host/core/log.h"
#include "host/picture/grab_x11.h"
#include "host/picture/x11_display.h"

namespace zc {

namespace {

RawGrab fail(std::string e, Bytes buffer) { return RawGrab{std::move(buffer), 0, 0, std::move(e)}; }

// Premultiplied ARGB pointer pixels over the blue, green, red, x picture, or over a red, green,
// blue, alpha one when `rgba`.
template <class Pixel>
void drawPointerPixels(Bytes& px, int32_t w, int32_t h, int32_t cw, int32_t ch, const Pixel* pixels, int32_t x0,
                       int32_t y0, bool rgba = false) {
    const int ib = rgba ? 2 : 0, ir = rgba ? 0 : 2;
    const int32_t xa = std::max(0, -x0), xb = std::min(cw, w - x0);
    const int32_t ya = std::max(0, -y0), yb = std::min(ch, h - y0);
    for (int32_t cy = ya; cy < yb; cy++) {
        uint8_t* row = px.data() + (size_t(y0 + cy) * w + size_t(x0)) * 4;
        // The server's image arrives as longs, whatever their width on this machine.
        const Pixel* src = pixels + size_t(cy) * cw;
        for (int32_t cx = xa; cx < xb; cx++) {
            const uint32_t v = uint32_t(src[cx]);
            const uint32_t a = v >> 24;
            if (a == 0) continue;
            uint8_t* d = row + size_t(cx) * 4;
            const uint32_t keep = 255 - a;
            d[ib] = uint8_t(std::min<uint32_t>(255, (v & 0xFF) + (d[ib] * keep + 127) / 255));
            d[1] = uint8_t(std::min<uint32_t>(255, ((v >> 8) & 0xFF) + (d[1] * keep + 127) / 255));
            d[ir] = uint8_t(std::min<uint32_t>(255, ((v >> 16) & 0xFF) + (d[ir] * keep + 127) / 255));
        }
    }
}

void drawPointer(Bytes& px, int32_t w, int32_t h, const XFixesCursorImage& c, int32_t x0, int32_t y0) {
    drawPointerPixels(px, w, h, int32_t(c.width), int32_t(c.height), c.pixels, x0, y0);
}

bool meets(const PixelRect& a, const PixelRect& b) {
    return !a.empty() && !b.empty() && a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

bool meets(const Damage& d, const PixelRect& r) {
    if (r.empty()) return false;
    if (d.all()) return true;
    return std::any_of(d.rects().begin(), d.rects().end(), [&](const PixelRect& q) { return meets(q, r); });
}

// Pokes the capture loop whenever the screen is drawn on, the pointer moves or its shape
// changes. It only wakes: the grab learns what changed on a connection of its own, in order
// with its reads. Its own connection is read by a thread of its own, which ends before the
// object does.
class DamageWaker {
public:
    // False from ok() when the display cannot be opened or has no DAMAGE.
    explicit DamageWaker(std::function<void()> notify) : notify_(std::move(notify)) {
        if (pipe(stop_) != 0) return;
        d_ = x11::openDisplay();
        if (!d_) return;
        const Window root = DefaultRootWindow(d_);
        int errors = 0, major = 0, minor = 0;
        if (!XDamageQueryExtension(d_, &damageEvents_, &errors) || !XDamageQueryVersion(d_, &major, &minor)) return;
        // One report until it is taken back: a storm of drawing costs one wake per look.
        damage_ = XDamageCreate(d_, root, XDamageReportNonEmpty);
        if (XFixesQueryExtension(d_, &fixesEvents_, &errors)) XFixesSelectCursorInput(d_, root, XFixesDisplayCursorNotifyMask);
        // Raw motion comes for every move of the pointer, whichever window has it; without XI2
        // the position is looked at every few milliseconds instead.
        int opcode = 0, event = 0, error = 0, xiMajor = 2, xiMinor = 0;
        if (XQueryExtension(d_, "XInputExtension", &opcode, &event, &error) && XIQueryVersion(d_, &xiMajor, &xiMinor) == Success) {
            unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
            XISetMask(bits, XI_RawMotion);
            XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
            xi_ = XISelectEvents(d_, root, &mask, 1) == Success;
        }
        // The server reports the whole screen as damaged when a damage object is made; the
        // first grab reads it whole anyway.
        XSync(d_, False);
        XDamageSubtract(d_, damage_, 0, 0);
        while (XPending(d_) > 0) {
            XEvent ev;
            XNextEvent(d_, &ev);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~DamageWaker() {
        if (thread_.joinable()) {
            const char c = 0;
            (void)!write(stop_[1], &c, 1);
            thread_.join();
        }
        if (d_) XCloseDisplay(d_);
        for (int fd : stop_)
            if (fd >= 0) close(fd);
    }
    DamageWaker(const DamageWaker&) = delete;
    DamageWaker& operator=(const DamageWaker&) = delete;

    bool ok() const { return thread_.joinable(); }

private:
    void run() {
        const Window root = DefaultRootWindow(d_);
        int lastX = -1, lastY = -1;
        for (;;) {
            XFlush(d_);
            pollfd p[2] = {{ConnectionNumber(d_), POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (XPending(d_) == 0 && poll(p, 2, xi_ ? -1 : 8) < 0 && errno != EINTR) return;
            if (p[1].revents) return;
            bool poke = false, damaged = false;
            while (XPending(d_) > 0) {
                XEvent ev;
                XNextEvent(d_, &ev);
                damaged |= ev.type == damageEvents_ + XDamageNotify;
                poke = true;
            }
            if (damaged) XDamageSubtract(d_, damage_, 0, 0);
            if (!xi_) {
                Window r = 0, child = 0;
                int x = 0, y = 0, wx = 0, wy = 0;
                unsigned mask = 0;
                if (XQueryPointer(d_, root, &r, &child, &x, &y, &wx, &wy, &mask) && (x != lastX || y != lastY)) {
                    poke |= lastX >= 0;
                    lastX = x;
                    lastY = y;
                }
            }
            if (poke) notify_();
        }
    }

    std::function<void()> notify_;
    Display* d_ = nullptr;
    ::Damage damage_ = 0;
    int damageEvents_ = 0, fixesEvents_ = 0;
    bool xi_ = false;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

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
        // Damage reports made before now are all in the queue after a round trip, so the grab
        // that follows misses none of the changes made before it; asking where the pointer is
        // makes that round trip.
        if (damage_) {
            Window rr = 0, child = 0;
            int wx = 0, wy = 0;
            unsigned mask = 0;
            pointerKnown_ = XQueryPointer(d_, root_, &rr, &child, &pointerX_, &pointerY_, &wx, &wy, &mask);
        }
        bool changed = std::exchange(layoutChanged_, false);
        while (XPending(d_) > 0) {
            XEvent ev;
            XNextEvent(d_, &ev);
            const int kind = ev.type - randrEvents_;
            if (randr_ && (kind == RRScreenChangeNotify || kind == RRNotify)) {
                XRRUpdateConfiguration(&ev);
                changed = true;
            } else if (damage_ && ev.type == damageEvents_ + XDamageNotify) {
                const XRectangle& a = reinterpret_cast<const XDamageNotifyEvent&>(ev).area;
                pending_.add({a.x, a.y, a.x + int32_t(a.width), a.y + int32_t(a.height)});
            } else if (damage_ && ev.type == fixesEvents_ + XFixesCursorNotify) {
                cursorChanged_ = true;
            }
        }
        if (changed) {
            measureRoot();
            pending_.addAll();
        }
        return changed;
    }

    // Starts following the server's damage reports on this connection: false when the server
    // lacks DAMAGE, shared memory or XFixes, or its screen format is not ours.
    bool followDamage() {
        if (!d_ && !connect()) return false;
        int errors = 0, major = 0, minor = 0;
        if (!formatOk_ || !shm_ || !fixes_ || !XDamageQueryExtension(d_, &damageEvents_, &errors) ||
            !XDamageQueryVersion(d_, &major, &minor))
            return false;
        // Every drawing's own rectangle: the list is bounded (Damage::kMaxRects), and nothing
        // needs to be taken back from the server between grabs.
        damage_ = XDamageCreate(d_, root_, XDamageReportRawRectangles);
        XFixesSelectCursorInput(d_, root_, XFixesDisplayCursorNotifyMask);
        XSync(d_, False);
        return damage_ != 0;
    }

    // The next picture of area `r` (call layoutChanged first): only what the damage reports,
    // the pointer's move or its new shape touched since the last one is read.
    Grab grabDamaged(const Rect& r) {
        const int32_t w = r.R - r.L, h = r.B - r.T;
        if (w <= 0 || h <= 0) return Grab{nullptr, "monitor has no size"};
        Damage fresh = Damage::nothing();
        if (!(r == lastRect_)) fresh.addAll();
        lastRect_ = r;
        const Damage drawn = std::exchange(pending_, Damage::nothing());
        if (drawn.all()) fresh.addAll();
        else
            for (const PixelRect& q : drawn.rects()) fresh.add({q.x0 - r.L, q.y0 - r.T, q.x1 - r.L, q.y1 - r.T});
        fresh.clip(w, h);

        // The pointer is ours to draw: where it was is read again from the screen, and where
        // it is now is read and drawn on, whenever it moved, changed shape or the screen under
        // it was drawn on.
        const PixelRect pointer = pointerRect(r);
        if (cursorShapeChanged_ || !(pointer == drawnAt_)) {
            fresh.add(drawnAt_);
            fresh.add(pointer);
        } else if (meets(fresh, pointer)) {
            fresh.add(pointer);
        }
        cursorShapeChanged_ = false;
        fresh.clip(w, h);

        std::string err;
        if (!makeSegment(w, h, err)) {
            pictures_.reset();
            return Grab{nullptr, err};
        }
        ScreenPictures::Draft draft = pictures_.begin(w, h, fresh);
        const bool whole = draft.fill.all();
        Damage reads = draft.fill;
        if (whole) {
            // Parts of the monitor off the screen stay black.
            std::fill(draft.pic->px.begin(), draft.pic->px.end(), uint8_t(0));
            for (size_t i = 3; i < draft.pic->px.size(); i += 4) draft.pic->px[i] = 255;
            if (!readRect(*draft.pic, r, {0, 0, w, h}, err)) {
                pictures_.reset();
                return Grab{nullptr, err};
            }
        } else {
            reads = readsFor(draft.fill, w, h);
            for (const PixelRect& q : reads.rects())
                if (!readRect(*draft.pic, r, q, err)) {
                    pictures_.reset();
                    return Grab{nullptr, err};
                }
        }
        // A read wider than the damage may have covered the pointer with the screen's pixels.
        if (!pointer.empty() && (whole || meets(reads, pointer)))
            drawPointerPixels(draft.pic->px, w, h, cursor_.w, cursor_.h, cursor_.argb.data(), pointer.x0, pointer.y0, true);
        drawnAt_ = pointer;
        Grab g{pictures_.commit(std::move(draft), fresh), {}};
        if (!whole) g.damage = fresh;
        return g;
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
        fixesEvents_ = eventBase;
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

    // The reads for damage `fill` of a w x h area: its rectangles, or their bounding box when
    // that is hardly larger (a moved window's old and new places, the pieces of one drawing):
    // each read is a round trip to the server, which costs more than copying a little more.
    static Damage readsFor(const Damage& fill, int32_t w, int32_t h) {
        if (fill.rects().size() < 2) return fill;
        int64_t sum = 0;
        for (const PixelRect& q : fill.rects()) sum += int64_t(q.x1 - q.x0) * (q.y1 - q.y0);
        const PixelRect b = fill.bounds(w, h);
        if (int64_t(b.x1 - b.x0) * (b.y1 - b.y0) * 4 > sum * 5) return fill;
        Damage one = Damage::nothing();
        one.add(b);
        return one;
    }

    // Reads rectangle `q` of area `r` (in the area's pixels) from the screen into `pic`; what
    // lies off the screen is left alone.
    bool readRect(RgbaPicture& pic, const Rect& r, const PixelRect& q, std::string& err) {
        const int32_t L = std::max(q.x0 + r.L, 0), T = std::max(q.y0 + r.T, 0);
        const int32_t R = std::min(q.x1 + r.L, rootW_), B = std::min(q.y1 + r.T, rootH_);
        if (R <= L || B <= T) return true;
        // A header of the rectangle's size over the monitor-sized segment: the server writes
        // just the rectangle's rows, packed, at the segment's start.
        XImage* part = XShmCreateImage(d_, visual_, unsigned(depth_), ZPixmap, seg_.shmaddr, &seg_, unsigned(R - L),
                                       unsigned(B - T));
        if (!part) {
            err = "XShmCreateImage failed";
            return false;
        }
        // The request waits for its reply, and an error comes before it: no extra round trips
        // for an error trap, which would triple the cost of a small read.
        x11::detail::t_lastError = 0;
        const Bool ok = XShmGetImage(d_, root_, part, L, T, AllPlanes);
        const bool failed = !ok || x11::detail::t_lastError != 0;
        if (!failed)
            putBgrx(pic, {L - r.L, T - r.T, R - r.L, B - r.T}, reinterpret_cast<const uint8_t*>(part->data),
                    size_t(part->bytes_per_line));
        else
            err = fmt::format("XShmGetImage failed (error {})", x11::detail::t_lastError);
        part->data = nullptr;  // the segment is not the header's to free
        XDestroyImage(part);
        return !failed;
    }

    // Where the pointer's image lies in area `r` (empty when it is elsewhere), its image fetched
    // again when its shape changed.
    PixelRect pointerRect(const Rect& r) {
        if (cursorChanged_ || cursor_.argb.empty()) {
            cursorChanged_ = false;
            cursorShapeChanged_ = true;
            cursor_ = {};
            if (XFixesCursorImage* c = XFixesGetCursorImage(d_)) {
                cursor_.w = c->width;
                cursor_.h = c->height;
                cursor_.xhot = c->xhot;
                cursor_.yhot = c->yhot;
                cursor_.argb.assign(c->pixels, c->pixels + size_t(c->width) * c->height);
                XFree(c);
            }
        }
        if (cursor_.argb.empty() || !pointerKnown_) return {};
        const int32_t x0 = pointerX_ - cursor_.xhot - r.L, y0 = pointerY_ - cursor_.yhot - r.T;
        const PixelRect p{x0, y0, x0 + cursor_.w, y0 + cursor_.h};
        return meets(p, {0, 0, r.R - r.L, r.B - r.T}) ? p : PixelRect{};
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

    // Following damage: the reports not yet taken (screen pixels), the screen picture, the
    // pointer's image and where it was drawn in the newest picture.
    ::Damage damage_ = 0;
    int damageEvents_ = 0, fixesEvents_ = 0;
    Damage pending_ = Damage::nothing();
    ScreenPictures pictures_;
    Rect lastRect_{};
    struct Cursor {
        int32_t w = 0, h = 0, xhot = 0, yhot = 0;
        std::vector<unsigned long> argb;
    } cursor_;
    bool cursorChanged_ = true, cursorShapeChanged_ = true;
    bool pointerKnown_ = false;
    int pointerX_ = 0, pointerY_ = 0;
    PixelRect drawnAt_{};
};

}  // namespace

namespace {
GrabAttempt attemptOn(std::shared_ptr<X11Screen> screen) {
    return [screen](const Rect& r, int m, Bytes buffer) { return screen->grab(r, m, std::move(buffer)); };
}

// With DAMAGE, the damaged parts are read as reported. Without it the first polling method
// that gives a picture is kept. A read that X answered is the screen as it is, so a black one
// (a black background before any window, a headless server, a blanked display) is served like
// any other.
class X11Grabber : public Grabber {
public:
    explicit X11Grabber(std::function<void(std::string_view)> log)
        : screen_(std::make_shared<X11Screen>()),
          log_(log ? log : [](std::string_view s) { logLine(s); }),
          methods_(attemptOn(screen_), std::move(log), kX11GrabMethods, BlackPictures::served,
                   MethodLabel{"X11 polling", false}),
          damage_(screen_->followDamage()) {}

    Grab grab(int64_t index) override {
        // Before the monitor's rectangle is chosen, so the first picture after a change
        // already has the new layout's size and place.
        if (screen_->layoutChanged()) refreshMonitors();
        if (!damage_) return methods_.grab(index);
        Grab g = screen_->grabDamaged(grabRect(index));
        std::string status = g.pic ? "capturing with X11 damage" : "cannot capture the screen: " + g.error;
        if (status != status_) {
            setCaptureStatus(status, g.pic ? "X11 damage" : "");
            log_(status);
            status_ = std::move(status);
        }
        return g;
    }
    bool tracksDamage() const override { return damage_; }
    void onDamage(std::function<void()> notify) override {
        if (damage_) waker_ = std::make_unique<DamageWaker>(std::move(notify));
    }
    std::string methodName() const override {
        if (!damage_) return methods_.methodName();
        return status_.rfind("capturing", 0) == 0 ? "X11 damage" : "";
    }

private:
    std::shared_ptr<X11Screen> screen_;
    std::function<void(std::string_view)> log_;
    MethodGrabber methods_;
    bool damage_ = false;
    std::string status_;
    std::unique_ptr<DamageWaker> waker_;
};
}  // namespace

GrabAttempt x11GrabAttempt() { return attemptOn(std::make_shared<X11Screen>()); }

std::unique_ptr<Grabber> x11Grabber(std::function<void(std::string_view)> log) {
    return std::make_unique<X11Grabber>(std::move(log));
}

}  // namespace zc
