// race_activity: one scripted desktop activity of the race, drawn on the X display in DISPLAY
// with plain Xlib, the same for every server raced.
//
//   race_activity ACTIVITY SECONDS SHOT.ppm [SETTLE_SECONDS]
//
// ACTIVITY is terminal (a terminal printing 20 lines a second), drag (a window dragged across
// the screen at 60 steps a second), video (a full-screen moving picture at 30 a second) or
// idle (only the timestamp block, once a second). Every change is followed by the timestamp
// block of marker.h. The program sets its scene up, waits SETTLE seconds so the servers have
// sent it, prints "start NANOS", runs for SECONDS, prints "stop NANOS CHANGES" and freezes, waits SETTLE
// seconds again, writes the screen as a PPM picture to SHOT.ppm, prints "shot" and keeps the
// scene until its input ends (or brings a line). NANOS are read from the monotonic clock the
// clients use.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/race/marker.h"

namespace {

using namespace zc::race;

struct Channel {
    int shift = 0, bits = 8;
    explicit Channel(unsigned long mask = 0) {
        if (!mask) return;
        while (!(mask & 1)) mask >>= 1, shift++;
        bits = 0;
        while (mask & 1) mask >>= 1, bits++;
    }
    uint32_t put(int v) const { return uint32_t(v >> (8 - bits)) << shift; }
    int get(unsigned long px) const { return int((px >> shift) & ((1u << bits) - 1)) << (8 - bits); }
};

struct X {
    Display* d = nullptr;
    int scr = 0;
    Window root = 0;
    Visual* vis = nullptr;
    int depth = 0;
    int w = 0, h = 0;
    Channel r, g, b;

    uint32_t pixel(int R, int G, int B) const { return r.put(R) | g.put(G) | b.put(B); }
};

// An image in the server's format, in memory this program owns (freed by XDestroyImage).
XImage* newImage(const X& x, int w, int h) {
    char* data = static_cast<char*>(std::calloc(size_t(w) * h, 4));
    return XCreateImage(x.d, x.vis, unsigned(x.depth), ZPixmap, 0, data, unsigned(w), unsigned(h), 32, w * 4);
}

inline void setPx(XImage* im, int x, int y, uint32_t v) {
    *reinterpret_cast<uint32_t*>(im->data + size_t(y) * im->bytes_per_line + size_t(x) * 4) = v;
}

Window newWindow(const X& x, int px, int py, int w, int h, unsigned long bg) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = bg;
    return XCreateWindow(x.d, x.root, px, py, unsigned(w), unsigned(h), 0, x.depth, InputOutput, x.vis,
                         CWOverrideRedirect | CWBackPixel, &a);
}

// The desktop behind everything: a soft diagonal gradient with a column of icon tiles.
void paintWallpaper(const X& x) {
    XImage* im = newImage(x, x.w, x.h);
    for (int y = 0; y < x.h; y++)
        for (int c = 0; c < x.w; c++) {
            const int t = (c + y) * 255 / (x.w + x.h);
            setPx(im, c, y, x.pixel(30 + t / 4, 60 + t / 3, 110 + t / 2));
        }
    for (int i = 0; i < 8; i++)
        for (int y = 0; y < 56; y++)
            for (int c = 0; c < 56; c++) {
                const int py = 120 + i * 96 + y, px = x.w - 100 + c;
                if (py < x.h) setPx(im, px, py, x.pixel(200 - i * 12, 180 + (c ^ y) % 40, 90 + i * 20));
            }
    Pixmap pm = XCreatePixmap(x.d, x.root, unsigned(x.w), unsigned(x.h), unsigned(x.depth));
    GC gc = XCreateGC(x.d, pm, 0, nullptr);
    XPutImage(x.d, pm, gc, im, 0, 0, 0, 0, unsigned(x.w), unsigned(x.h));
    XSetWindowBackgroundPixmap(x.d, x.root, pm);
    XClearWindow(x.d, x.root);
    XFreeGC(x.d, gc);
    XFreePixmap(x.d, pm);
    XDestroyImage(im);
}

// A document window whose content the server repaints by itself (its background picture), so a
// moved window costs this program nothing but the move.
Window makeDocument(const X& x, int px, int py, int w, int h, XFontStruct* font) {
    Pixmap pm = XCreatePixmap(x.d, x.root, unsigned(w), unsigned(h), unsigned(x.depth));
    GC gc = XCreateGC(x.d, pm, 0, nullptr);
    if (font) XSetFont(x.d, gc, font->fid);
    XSetForeground(x.d, gc, x.pixel(250, 250, 246));
    XFillRectangle(x.d, pm, gc, 0, 0, unsigned(w), unsigned(h));
    XSetForeground(x.d, gc, x.pixel(48, 56, 72));
    XFillRectangle(x.d, pm, gc, 0, 0, unsigned(w), 28);
    XSetForeground(x.d, gc, x.pixel(235, 235, 235));
    const char* title = "report.txt - notes";
    XDrawString(x.d, pm, gc, 12, 19, title, int(std::strlen(title)));
    XSetForeground(x.d, gc, x.pixel(20, 20, 20));
    for (int i = 0; i < (h - 60) / 16; i++) {
        char line[160];
        std::snprintf(line, sizeof line, "%3d  The quarterly figures for region %c show %d units shipped, %d returned "
                      "and %d.%d%% growth.", i + 1, 'A' + i % 7, 1200 + i * 37, i * 3 % 17, i % 9, i * 7 % 10);
        XDrawString(x.d, pm, gc, 16, 50 + i * 16, line, int(std::strlen(line)));
    }
    for (int i = 0; i < 4; i++) {
        XSetForeground(x.d, gc, x.pixel(60 + i * 50, 140 - i * 20, 200 - i * 40));
        XFillRectangle(x.d, pm, gc, w - 180 + i * 40, h - 40 - (30 + i * 25), 28, unsigned(30 + i * 25));
    }
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixmap = pm;
    Window win = XCreateWindow(x.d, x.root, px, py, unsigned(w), unsigned(h), 0, x.depth, InputOutput, x.vis,
                               CWOverrideRedirect | CWBackPixmap, &a);
    XFreeGC(x.d, gc);
    XFreePixmap(x.d, pm);
    return win;
}

class Marker {
public:
    explicit Marker(const X& x) : x_(x) {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixmap = None;
        win_ = XCreateWindow(x.d, x.root, 0, 0, kMarkerW, kMarkerH, 0, x.depth, InputOutput, x.vis,
                             CWOverrideRedirect | CWBackPixmap, &a);
        gc_ = XCreateGC(x.d, win_, 0, nullptr);
        im_ = newImage(x, kMarkerW, kMarkerH);
        XMapRaised(x.d, win_);
    }
    ~Marker() {
        XDestroyImage(im_);
        XFreeGC(x_.d, gc_);
    }
    void raise() { XRaiseWindow(x_.d, win_); }
    // One request, so a server never grabs half a block.
    void stamp() {
        const uint64_t word = markerWord(ticksOf(monoNanos()));
        const uint32_t white = x_.pixel(255, 255, 255), black = x_.pixel(0, 0, 0);
        for (int i = 0; i < kMarkerBits; i++) {
            const uint32_t v = (word >> (kMarkerBits - 1 - i)) & 1 ? white : black;
            for (int y = 0; y < kCell; y++)
                for (int c = 0; c < kCell; c++) setPx(im_, i * kCell + c, y, v);
        }
        XPutImage(x_.d, win_, gc_, im_, 0, 0, 0, 0, kMarkerW, kMarkerH);
    }

private:
    const X& x_;
    Window win_ = 0;
    GC gc_ = nullptr;
    XImage* im_ = nullptr;
};

// A terminal printing a build log: each line scrolls the window up by one text row.
class Terminal {
public:
    static constexpr int kCols = 120, kRows = 32;
    Terminal(const X& x, XFontStruct* font, int px, int py) : x_(x) {
        lineH_ = font ? font->ascent + font->descent : 13;
        charW_ = font ? font->max_bounds.width : 6;
        w_ = kCols * charW_ + 8;
        h_ = kRows * lineH_ + 8;
        ascent_ = font ? font->ascent : 10;
        win_ = newWindow(x, px, py, w_, h_, x.pixel(12, 12, 12));
        XGCValues v{};
        v.graphics_exposures = False;
        gc_ = XCreateGC(x.d, win_, GCGraphicsExposures, &v);
        if (font) XSetFont(x.d, gc_, font->fid);
        XMapWindow(x.d, win_);
    }
    ~Terminal() { XFreeGC(x_.d, gc_); }
    void print() {
        static const char* kFiles[] = {"capture", "delta", "encode", "grab_x11", "hub", "viewer", "pairing",
                                       "ycc", "pool", "web", "config", "discovery"};
        char line[200];
        const int pct = int(n_ * 7 % 101);
        if (n_ % 5 == 4)
            std::snprintf(line, sizeof line, "[%3d%%] Linking CXX static library libzc_%s.a", pct, kFiles[n_ % 12]);
        else
            std::snprintf(line, sizeof line, "[%3d%%] Building CXX object host/CMakeFiles/zc.dir/%s_%ld.cpp.o", pct,
                          kFiles[n_ % 12], n_);
        n_++;
        XCopyArea(x_.d, win_, win_, gc_, 0, 4 + lineH_, unsigned(w_), unsigned(h_ - 8 - lineH_), 0, 4);
        XSetForeground(x_.d, gc_, x_.pixel(12, 12, 12));
        XFillRectangle(x_.d, win_, gc_, 0, 4 + (kRows - 1) * lineH_, unsigned(w_), unsigned(lineH_ + 4));
        XSetForeground(x_.d, gc_, n_ % 5 == 0 ? x_.pixel(120, 220, 120) : x_.pixel(210, 210, 210));
        XDrawString(x_.d, win_, gc_, 4, 4 + (kRows - 1) * lineH_ + ascent_, line, int(std::strlen(line)));
    }

private:
    const X& x_;
    Window win_ = 0;
    GC gc_ = nullptr;
    int lineH_ = 13, charW_ = 6, ascent_ = 10, w_ = 0, h_ = 0;
    long n_ = 0;
};

// A full-screen moving picture: a loop of one second of plasma (sums of sines with a fine
// texture), made before the activity starts so that drawing a picture costs one copy, put through
// a shared memory segment when the server offers one.
class Video {
public:
    static constexpr int kLoop = 30;
    explicit Video(const X& x) : x_(x) {
        win_ = newWindow(x, 0, 0, x.w, x.h, x.pixel(0, 0, 0));
        gc_ = XCreateGC(x.d, win_, 0, nullptr);
        if (XShmQueryExtension(x.d)) {
            im_ = XShmCreateImage(x.d, x.vis, unsigned(x.depth), ZPixmap, nullptr, &shm_, unsigned(x.w),
                                  unsigned(x.h));
            if (im_) {
                shm_.shmid = shmget(IPC_PRIVATE, size_t(im_->bytes_per_line) * im_->height, IPC_CREAT | 0600);
                shm_.shmaddr = im_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
                shm_.readOnly = False;
                if (shm_.shmaddr == reinterpret_cast<char*>(-1) || !XShmAttach(x.d, &shm_)) {
                    XDestroyImage(im_);
                    im_ = nullptr;
                } else {
                    XSync(x.d, False);
                    shmctl(shm_.shmid, IPC_RMID, nullptr);
                    useShm_ = true;
                }
            }
        }
        if (!im_) im_ = newImage(x, x.w, x.h);
        frameBytes_ = size_t(im_->bytes_per_line) * im_->height;
        int sine[1024];
        for (int i = 0; i < 1024; i++) sine[i] = int(63.5 + 63.5 * std::sin(i * 2 * M_PI / 1024));
        const auto S = [&](int i) { return sine[i & 1023]; };
        loop_.resize(frameBytes_ * kLoop);
        for (int t = 0; t < kLoop; t++) {
            // Whole periods of every term over the loop, so its end joins its start.
            const int k = t * 1024 / kLoop;
            for (int y = 0; y < x.h; y++) {
                const int ay = S(y * 2 + k), by = S(y + 2 * k), cy = S(y * 3 - k);
                uint32_t* row = reinterpret_cast<uint32_t*>(loop_.data() + frameBytes_ * t +
                                                            size_t(y) * im_->bytes_per_line);
                for (int c = 0; c < x.w; c++) {
                    const int a = S(c + 3 * k) + ay, b = S(c * 2 - 2 * k) + by, e = S(c + y + 4 * k) + cy;
                    const int n = ((c * 7 + y * 13 + t * 3) & 15) - 8;
                    row[c] = x.pixel(std::clamp(a + n, 0, 255), std::clamp(b + n, 0, 255),
                                     std::clamp(e / 2 + 60 + n, 0, 255));
                }
            }
        }
        XMapWindow(x.d, win_);
    }
    ~Video() {
        if (useShm_) {
            XShmDetach(x_.d, &shm_);
            XSync(x_.d, False);
            shmdt(shm_.shmaddr);
            im_->data = nullptr;
        }
        XDestroyImage(im_);
        XFreeGC(x_.d, gc_);
    }
    void frame(int t) {
        std::memcpy(im_->data, loop_.data() + frameBytes_ * size_t(t % kLoop), frameBytes_);
        if (useShm_) {
            XShmPutImage(x_.d, win_, gc_, im_, 0, 0, 0, 0, unsigned(x_.w), unsigned(x_.h), False);
            XSync(x_.d, False);  // the segment is written again only after the server has read it
        } else {
            XPutImage(x_.d, win_, gc_, im_, 0, 0, 0, 0, unsigned(x_.w), unsigned(x_.h));
        }
    }

private:
    const X& x_;
    Window win_ = 0;
    GC gc_ = nullptr;
    XImage* im_ = nullptr;
    XShmSegmentInfo shm_{};
    bool useShm_ = false;
    size_t frameBytes_ = 0;
    std::vector<uint8_t> loop_;
};

bool writeShot(const X& x, const std::string& path) {
    XImage* im = XGetImage(x.d, x.root, 0, 0, unsigned(x.w), unsigned(x.h), AllPlanes, ZPixmap);
    if (!im) return false;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return XDestroyImage(im), false;
    std::fprintf(f, "P6\n%d %d\n255\n", x.w, x.h);
    std::vector<uint8_t> row(size_t(x.w) * 3);
    for (int y = 0; y < x.h; y++) {
        for (int c = 0; c < x.w; c++) {
            const unsigned long px = XGetPixel(im, c, y);
            row[size_t(c) * 3] = uint8_t(x.r.get(px));
            row[size_t(c) * 3 + 1] = uint8_t(x.g.get(px));
            row[size_t(c) * 3 + 2] = uint8_t(x.b.get(px));
        }
        std::fwrite(row.data(), 1, row.size(), f);
    }
    XDestroyImage(im);
    return std::fclose(f) == 0;
}

double tri(double u) { return 1 - std::fabs(2 * (u - std::floor(u)) - 1); }

using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: race_activity terminal|drag|video|idle SECONDS SHOT.ppm [SETTLE_SECONDS]\n");
        return 1;
    }
    const std::string activity = argv[1];
    const double seconds = std::atof(argv[2]);
    const std::string shot = argv[3];
    const double settle = argc > 4 ? std::atof(argv[4]) : 1.5;
    double period = 0;
    if (activity == "terminal") period = 1.0 / 20;
    else if (activity == "drag") period = 1.0 / 60;
    else if (activity == "video") period = 1.0 / 30;
    else if (activity == "idle") period = 1.0;
    if (period == 0 || seconds <= 0) {
        std::fprintf(stderr, "race_activity: unknown activity \"%s\" or no duration\n", activity.c_str());
        return 1;
    }

    X x;
    x.d = XOpenDisplay(nullptr);
    if (!x.d) {
        std::fprintf(stderr, "race_activity: cannot open the X display\n");
        return 1;
    }
    x.scr = DefaultScreen(x.d);
    x.root = RootWindow(x.d, x.scr);
    x.vis = DefaultVisual(x.d, x.scr);
    x.depth = DefaultDepth(x.d, x.scr);
    x.w = DisplayWidth(x.d, x.scr);
    x.h = DisplayHeight(x.d, x.scr);
    if (x.depth < 24 || x.vis->c_class != TrueColor) {
        std::fprintf(stderr, "race_activity: needs a 24-bit true-colour screen\n");
        return 1;
    }
    x.r = Channel(x.vis->red_mask), x.g = Channel(x.vis->green_mask), x.b = Channel(x.vis->blue_mask);
    XFontStruct* font = XLoadQueryFont(x.d, "fixed");

    // The pointer waits in the bottom-right corner, out of every picture compared.
    XWarpPointer(x.d, None, x.root, 0, 0, 0, 0, x.w - 1, x.h - 1);
    paintWallpaper(x);

    std::unique_ptr<Terminal> term;
    std::unique_ptr<Video> video;
    Window doc = 0;
    const int docW = 800, docH = 560;
    if (activity == "terminal" || activity == "idle") term = std::make_unique<Terminal>(x, font, 96, 64);
    if (activity == "drag" || activity == "idle") {
        doc = makeDocument(x, x.w - docW - 160, x.h - docH - 60, docW, docH, font);
        XMapWindow(x.d, doc);
    }
    if (activity == "video") video = std::make_unique<Video>(x);
    auto marker = std::make_unique<Marker>(x);
    marker->raise();
    if (term)
        for (int i = 0; i < Terminal::kRows; i++) term->print();
    if (video) video->frame(0);
    marker->stamp();
    XSync(x.d, False);
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));

    const auto start = Clock::now();
    std::printf("start %llu\n", (unsigned long long)monoNanos());
    std::fflush(stdout);
    const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period));
    auto next = start;
    int changes = 0;
    for (int tick = 1;; tick++) {
        next += step;
        const auto now = Clock::now();
        if (now >= start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))) break;
        if (next > now) std::this_thread::sleep_until(next);
        else next = now;  // behind: keep the rate from here rather than bursting to catch up
        const double t = std::chrono::duration<double>(Clock::now() - start).count();
        if (term && activity == "terminal") term->print();
        if (doc && activity == "drag") {
            const int px = 40 + int((x.w - docW - 80) * tri(t / 5.0));
            const int py = 40 + int((x.h - docH - 80) * tri(t / 3.3));
            XMoveWindow(x.d, doc, px, py);
        }
        if (video) video->frame(tick);
        marker->stamp();
        XFlush(x.d);
        changes++;
    }
    XSync(x.d, False);
    std::printf("stop %llu %d\n", (unsigned long long)monoNanos(), changes);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    if (!writeShot(x, shot)) {
        std::fprintf(stderr, "race_activity: cannot write %s\n", shot.c_str());
        return 1;
    }
    std::printf("shot\n");
    std::fflush(stdout);
    // The scene stays until the caller has taken the clients' pictures: it closes our input.
    for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
    }
    term.reset();
    video.reset();
    marker.reset();
    if (font) XFreeFont(x.d, font);
    XCloseDisplay(x.d);
    return 0;
}
