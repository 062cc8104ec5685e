// race_client: the viewer side of the race. It watches one server the way a viewer does, keeps
// the picture it shows, and notes for every update when it was decoded, its size on the wire
// and, when the update carried a new timestamp block, how old that block was.
//
//   race_client rfb HOST PORT EVENTS FINAL.ppm [--screen W]
//   race_client zc HOST PORT EVENTS FINAL.ppm --pin PIN --mode picture|delta [--width W] [--quality Q]
//                                             [--screen W]
//   race_client psnr REFERENCE.ppm PICTURE.ppm
//
// rfb speaks RFB 3.8 without authentication: 32-bit true colour, Tight (JPEG at quality level 7
// with the fine quality and 4:2:0 pseudo-encodings, zlib basic and fill), CopyRect and Raw, with
// the next incremental update request sent as soon as an update begins to arrive. zc speaks our
// viewer protocol through zcview's library: a picture viewer (version 1, 'F') or a delta viewer
// (version 2, 'D' acknowledged at once with 'R'); it asks for full width and the given quality.
// Both print "ready WxH" after the first picture and run until SIGTERM or SIGINT, then write
// EVENTS (one line per update: decoded-at nanoseconds, bytes, age of the block in nanoseconds or
// -1) and the picture they show as FINAL.ppm. psnr prints the PSNR in dB of PICTURE against
// REFERENCE (the reference is scaled to the picture's size when they differ). --screen gives the
// width of the screen the block was drawn on, for a server that sends it scaled.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/net.h"
#include "bench/race/race_view.h"
#include "tools/zcview/picture.h"

namespace {

using namespace zc;
using zc::view::Image;

std::atomic<bool> g_stop{false};
extern "C" void onStop(int) { g_stop = true; }

void resize(Image& img, int w, int h) {
    if (img.w == w && img.h == h) return;
    img.w = w, img.h = h;
    img.rgb.assign(size_t(w) * h * 3, 0);
}

// ---- pictures ---------------------------------------------------------------------------------

bool readPpm(const std::string& path, Image& img) {
    std::ifstream f(path, std::ios::binary);
    std::string magic;
    int maxv = 0;
    if (!(f >> magic >> img.w >> img.h >> maxv) || magic != "P6" || maxv != 255 || img.w <= 0 || img.h <= 0)
        return false;
    f.get();
    img.rgb.resize(size_t(img.w) * img.h * 3);
    return bool(f.read(reinterpret_cast<char*>(img.rgb.data()), std::streamsize(img.rgb.size())));
}

bool writePpm(const std::string& path, const Image& img) {
    std::ofstream f(path, std::ios::binary);
    f << "P6\n" << img.w << " " << img.h << "\n255\n";
    f.write(reinterpret_cast<const char*>(img.rgb.data()), std::streamsize(img.rgb.size()));
    return bool(f);
}

// Area-averaged down (each pixel the mean of the source area it covers, fractional edges
// weighted by their share; or nearest-neighbour up) to w x h, for a picture sent at another size.
// A box of whole source pixels would be nearly nearest neighbour at 1920 -> 1600 (four columns
// in five take one source column), and would favour a server that drops pixels.
Image scaled(const Image& src, int w, int h) {
    Image out;
    resize(out, w, h);
    // Each destination index's source span [i * s / d, (i + 1) * s / d) as (first pixel, weights).
    const auto spans = [](int s, int d) {
        std::vector<std::vector<std::pair<int, double>>> v(static_cast<size_t>(d));
        for (int i = 0; i < d; i++) {
            const double a = double(i) * s / d, b = double(i + 1) * s / d;
            if (s < d) {
                v[size_t(i)].push_back({std::min(int(a), s - 1), 1.0});
                continue;
            }
            for (int p = int(a); p < s && p < b; p++) {
                const double cover = std::min(b, double(p + 1)) - std::max(a, double(p));
                if (cover > 0) v[size_t(i)].push_back({p, cover / (b - a)});
            }
        }
        return v;
    };
    const auto xs = spans(src.w, w), ys = spans(src.h, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int k = 0; k < 3; k++) {
                double sum = 0;
                for (const auto& [yy, wy] : ys[size_t(y)])
                    for (const auto& [xx, wx] : xs[size_t(x)]) sum += wy * wx * src.rgb[(size_t(yy) * src.w + xx) * 3 + k];
                out.rgb[(size_t(y) * w + x) * 3 + k] = uint8_t(std::min(255.0, sum + 0.5));
            }
    return out;
}

int psnr(const std::string& refPath, const std::string& picPath) {
    Image ref, pic;
    if (!readPpm(refPath, ref) || !readPpm(picPath, pic)) {
        std::fprintf(stderr, "race_client: cannot read %s or %s\n", refPath.c_str(), picPath.c_str());
        return 1;
    }
    // A server may show a taller picture than the screen (a cache below it): the screen is its top.
    if (pic.w == ref.w && pic.h > ref.h) pic.h = ref.h, pic.rgb.resize(size_t(pic.w) * pic.h * 3);
    if (pic.w != ref.w || pic.h != ref.h) ref = scaled(ref, pic.w, pic.h);
    double se = 0;
    for (size_t i = 0; i < ref.rgb.size(); i++) {
        const double d = double(ref.rgb[i]) - double(pic.rgb[i]);
        se += d * d;
    }
    const double mse = se / double(ref.rgb.size());
    std::printf("%.2f\n", mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse));
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: race_client rfb HOST PORT EVENTS FINAL.ppm [--screen W]\n"
                 "       race_client zc HOST PORT EVENTS FINAL.ppm --pin PIN --mode picture|delta [--width W] "
                 "[--quality Q] [--screen W]\n"
                 "       race_client psnr REFERENCE.ppm PICTURE.ppm\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 3 && a[0] == "psnr") return psnr(a[1], a[2]);
    if (a.size() < 5 || (a[0] != "rfb" && a[0] != "zc")) return usage();
    std::string pin, mode = "delta";
    int width = 1920, quality = 70, screen = 0;
    for (size_t i = 5; i + 1 < a.size(); i += 2) {
        if (a[i] == "--pin") pin = a[i + 1];
        else if (a[i] == "--mode") mode = a[i + 1];
        else if (a[i] == "--width") width = std::atoi(a[i + 1].c_str());
        else if (a[i] == "--quality") quality = std::atoi(a[i + 1].c_str());
        else if (a[i] == "--screen") screen = std::atoi(a[i + 1].c_str());
        else return usage();
    }
    if (a[0] == "zc" && (pin.size() != 6 || (mode != "picture" && mode != "delta"))) return usage();

    std::signal(SIGTERM, onStop);
    std::signal(SIGINT, onStop);
    std::string err;
    TcpConn c = TcpConn::connect(a[1], uint16_t(std::atoi(a[2].c_str())), Millis(10000), &err);
    if (!c.valid()) {
        std::fprintf(stderr, "race_client: cannot connect to %s:%s: %s\n", a[1].c_str(), a[2].c_str(), err.c_str());
        return 1;
    }
    c.setNoDelay(true);
    race::Watch w;
    w.screenW = screen;
    w.onFirst = [&w] {
        std::printf("ready %dx%d\n", w.canvas.w, w.canvas.h);
        std::fflush(stdout);
    };
    if (a[0] == "rfb") err = race::watchRfb(c, w, g_stop);
    else err = race::watchZc(c, w, g_stop, pin, mode == "delta", width, quality);
    c.close();
    std::ofstream ev(a[3]);
    for (const race::Event& e : w.events) ev << e.at << ' ' << e.bytes << ' ' << e.age << '\n';
    ev.close();
    if (w.canvas.w > 0 && !writePpm(a[4], w.canvas)) std::fprintf(stderr, "race_client: cannot write %s\n", a[4].c_str());
    if (!err.empty()) {
        std::fprintf(stderr, "race_client: %s\n", err.c_str());
        return 1;
    }
    return 0;
}
