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
#include <zlib.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/net.h"
#include "bench/race/marker.h"
#include "tools/zcview/picture.h"

namespace {

using namespace zc;
using zc::race::monoNanos;
using zc::view::Image;

std::atomic<bool> g_stop{false};
extern "C" void onStop(int) { g_stop = true; }

struct Event {
    uint64_t at;
    uint64_t bytes;
    int64_t age;
};

// Reads from the connection through a buffer, counting every byte that arrives. need() waits
// for n bytes, checking for a stop request between short reads; take() hands them out.
class Reader {
public:
    explicit Reader(TcpConn& c) : c_(c) {}
    bool need(size_t n) {
        while (buf_.size() - head_ < n) {
            if (head_ > 0 && head_ == buf_.size()) buf_.clear(), head_ = 0;
            else if (head_ > (4u << 20)) buf_.erase(buf_.begin(), buf_.begin() + long(head_)), head_ = 0;
            uint8_t chunk[256 * 1024];
            const size_t got = c_.readSome(chunk, sizeof chunk, Millis(100));
            if (got == 0) {
                if (c_.timedOut() && !g_stop) continue;
                return false;
            }
            total_ += got;
            buf_.insert(buf_.end(), chunk, chunk + got);
        }
        return true;
    }
    const uint8_t* take(size_t n) {
        const uint8_t* p = buf_.data() + head_;
        head_ += n;
        return p;
    }
    // Reads n bytes in one step; nullptr when the connection ended or a stop was asked for.
    const uint8_t* get(size_t n) { return need(n) ? take(n) : nullptr; }
    uint64_t total() const { return total_; }

private:
    TcpConn& c_;
    Bytes buf_;
    size_t head_ = 0;
    uint64_t total_ = 0;
};

constexpr uint64_t kPlausible = 60000000000ull;  // ns

// What both clients share: the picture shown, the log of updates, the block check.
struct Watch {
    Image canvas;
    std::vector<Event> events;
    uint32_t lastTicks = 0;
    bool haveTicks = false;
    int screenW = 0;  // the width the block was drawn at (0: the picture's own)
    bool ready = false;

    void updated(uint64_t bytes) {
        const uint64_t now = monoNanos();
        int64_t age = -1;
        uint32_t ticks = 0;
        // A block from the future or from long ago is one that passed its check by chance.
        if (race::readMarker(canvas.rgb.data(), canvas.w, canvas.h, screenW ? screenW : canvas.w, ticks) &&
            (!haveTicks || ticks != lastTicks) && race::ticksAge(ticks, now) < kPlausible) {
            age = int64_t(race::ticksAge(ticks, now));
            lastTicks = ticks, haveTicks = true;
        }
        events.push_back({now, bytes, age});
        if (!ready && canvas.w > 0) {
            ready = true;
            std::printf("ready %dx%d\n", canvas.w, canvas.h);
            std::fflush(stdout);
        }
    }
};

void resize(Image& img, int w, int h) {
    if (img.w == w && img.h == h) return;
    img.w = w, img.h = h;
    img.rgb.assign(size_t(w) * h * 3, 0);
}

// ---- RFB --------------------------------------------------------------------------------------

class Rfb {
public:
    Rfb(TcpConn& c, Watch& w) : c_(c), r_(c), w_(w) {
        for (auto& z : zs_) {
            std::memset(&z, 0, sizeof z);
            inflateInit(&z);
        }
        tj_ = tjInitDecompress();
    }
    ~Rfb() {
        for (auto& z : zs_) inflateEnd(&z);
        if (tj_) tjDestroy(tj_);
    }
    // "" when the stream ended by a stop request; otherwise what went wrong.
    std::string run();

private:
    bool send(const Bytes& b) { return c_.writeAll(b.data(), b.size(), Millis(5000)); }
    bool request(bool incremental) {
        Bytes m{3, uint8_t(incremental)};
        putU16(m, 0), putU16(m, 0), putU16(m, uint16_t(w_.canvas.w)), putU16(m, uint16_t(w_.canvas.h));
        return send(m);
    }
    std::string rect(int x, int y, int w, int h, int32_t enc, bool& last);
    std::string tight(int x, int y, int w, int h);
    bool compactLength(size_t& n);
    bool inflateInto(int stream, size_t packed, uint8_t* out, size_t n);
    void putRgb(int x, int y, int w, int h, const uint8_t* rgb);

    TcpConn& c_;
    Reader r_;
    Watch& w_;
    z_stream zs_[4];
    tjhandle tj_ = nullptr;
    Bytes tmp_, tmp2_;
    uint64_t counted_ = 0;
};

std::string Rfb::run() {
    const uint8_t* p = r_.get(12);
    if (!p) return "no protocol version from the server";
    if (std::memcmp(p, "RFB 003.", 8) != 0) return "not an RFB server";
    if (!send(Bytes{'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n'})) return "cannot send the version";
    if (!(p = r_.get(1))) return "connection closed at security";
    const int n = p[0];
    if (n == 0) return "the server refused the connection";
    if (!(p = r_.get(size_t(n)))) return "connection closed at security";
    if (std::memchr(p, 1, size_t(n)) == nullptr) return "the server wants authentication";
    if (!send(Bytes{1})) return "cannot choose the security type";
    if (!(p = r_.get(4)) || getU32(p) != 0) return "security handshake failed";
    if (!send(Bytes{1})) return "cannot send ClientInit";  // shared
    if (!(p = r_.get(24))) return "no ServerInit";
    const int fbW = getU16(p), fbH = getU16(p + 2);
    const uint32_t nameLen = getU32(p + 20);
    if (!r_.get(nameLen)) return "no desktop name";
    resize(w_.canvas, fbW, fbH);

    // 32-bit little-endian true colour, red in bits 16-23: Tight then sends 3-byte RGB pixels.
    Bytes pf{0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
    if (!send(pf)) return "cannot set the pixel format";
    const int32_t encodings[] = {
        7,           // Tight
        1,           // CopyRect
        0,           // Raw
        -32 + 7,     // JPEG quality level 7
        -512 + 70,   // fine JPEG quality 70, where the server offers it
        -768 + 1,    // 4:2:0 chroma subsampling, where the server offers it
        -256 + 1,    // compression level 1
        -224,        // LastRect
        -223,        // DesktopSize
    };
    Bytes se{2, 0};
    putU16(se, uint16_t(std::size(encodings)));
    for (int32_t e : encodings) putU32(se, uint32_t(e));
    if (!send(se)) return "cannot set the encodings";
    if (!request(false)) return "cannot request the first picture";

    for (;;) {
        if (!(p = r_.get(1))) return g_stop ? "" : "the server closed the connection";
        switch (p[0]) {
        case 0: {  // FramebufferUpdate
            if (!(p = r_.get(3))) return g_stop ? "" : "cut off in an update";
            const int rects = getU16(p + 1);
            // The next request goes out before this update is decoded, so the server can gather
            // the next one meanwhile.
            if (!request(true)) return "cannot request an update";
            bool last = false;
            int drawn = 0;
            for (int i = 0; (rects == 0xFFFF || i < rects) && !last; i++) {
                if (!(p = r_.get(12))) return g_stop ? "" : "cut off in a rectangle header";
                const int x = getU16(p), y = getU16(p + 2), w = getU16(p + 4), h = getU16(p + 6);
                const int32_t enc = getI32(p + 8);
                std::string e = rect(x, y, w, h, enc, last);
                if (!e.empty()) return g_stop ? "" : e;
                if (enc >= 0) drawn++;
            }
            // Every byte that arrived since the last update counts for this one (bytes read ahead
            // count for it too, and not for the next): the sum over any stretch stays exact.
            if (drawn > 0) {
                w_.updated(r_.total() - counted_);
                counted_ = r_.total();
            }
            break;
        }
        case 1: {  // SetColourMapEntries: not used with true colour
            if (!(p = r_.get(5))) return g_stop ? "" : "cut off";
            if (!r_.get(size_t(getU16(p + 3)) * 6)) return g_stop ? "" : "cut off";
            break;
        }
        case 2:  // Bell
            break;
        case 3: {  // ServerCutText
            if (!(p = r_.get(7))) return g_stop ? "" : "cut off";
            if (!r_.get(getU32(p + 3))) return g_stop ? "" : "cut off";
            break;
        }
        default:
            return "unknown server message " + std::to_string(p[0]);
        }
    }
}

void Rfb::putRgb(int x, int y, int w, int h, const uint8_t* rgb) {
    Image& c = w_.canvas;
    for (int row = 0; row < h; row++)
        std::memcpy(c.rgb.data() + (size_t(y + row) * c.w + x) * 3, rgb + size_t(row) * w * 3, size_t(w) * 3);
}

std::string Rfb::rect(int x, int y, int w, int h, int32_t enc, bool& last) {
    Image& c = w_.canvas;
    if (enc == -224) {
        last = true;
        return "";
    }
    if (enc == -223) {
        resize(c, w, h);
        return "";
    }
    if (x + w > c.w || y + h > c.h) return "rectangle outside the picture";
    switch (enc) {
    case 0: {
        const uint8_t* p = r_.get(size_t(w) * h * 4);
        if (!p) return "cut off in a raw rectangle";
        tmp_.resize(size_t(w) * h * 3);
        for (size_t i = 0; i < size_t(w) * h; i++) {
            tmp_[i * 3] = p[i * 4 + 2], tmp_[i * 3 + 1] = p[i * 4 + 1], tmp_[i * 3 + 2] = p[i * 4];
        }
        putRgb(x, y, w, h, tmp_.data());
        return "";
    }
    case 1: {
        const uint8_t* p = r_.get(4);
        if (!p) return "cut off in a copy";
        const int sx = getU16(p), sy = getU16(p + 2);
        if (sx + w > c.w || sy + h > c.h) return "copy from outside the picture";
        tmp_.resize(size_t(w) * h * 3);
        for (int row = 0; row < h; row++)
            std::memcpy(tmp_.data() + size_t(row) * w * 3, c.rgb.data() + (size_t(sy + row) * c.w + sx) * 3,
                        size_t(w) * 3);
        putRgb(x, y, w, h, tmp_.data());
        return "";
    }
    case 7:
        return tight(x, y, w, h);
    default:
        return "unexpected encoding " + std::to_string(enc);
    }
}

bool Rfb::compactLength(size_t& n) {
    n = 0;
    for (int i = 0; i < 3; i++) {
        const uint8_t* p = r_.get(1);
        if (!p) return false;
        const uint8_t b = p[0];
        n |= size_t(i < 2 ? b & 0x7F : b) << (7 * i);
        if (i == 2 || !(b & 0x80)) break;
    }
    return true;
}

bool Rfb::inflateInto(int stream, size_t packed, uint8_t* out, size_t n) {
    const uint8_t* p = r_.get(packed);
    if (!p) return false;
    z_stream& z = zs_[stream];
    z.next_in = const_cast<uint8_t*>(p);
    z.avail_in = uInt(packed);
    z.next_out = out;
    z.avail_out = uInt(n);
    while (z.avail_out > 0) {
        const int rc = inflate(&z, Z_SYNC_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && z.avail_in == 0)) return false;
        if (z.avail_in == 0) break;
    }
    return z.avail_out == 0;
}

std::string Rfb::tight(int x, int y, int w, int h) {
    const uint8_t* p = r_.get(1);
    if (!p) return "cut off in a Tight rectangle";
    const uint8_t ctl = p[0];
    for (int i = 0; i < 4; i++)
        if (ctl & (1 << i)) inflateReset(&zs_[i]);
    const int kind = ctl >> 4;
    const size_t pixels = size_t(w) * h;
    tmp_.resize(pixels * 3);
    if (kind == 8) {  // fill
        if (!(p = r_.get(3))) return "cut off in a fill";
        for (size_t i = 0; i < pixels; i++) std::memcpy(tmp_.data() + i * 3, p, 3);
        putRgb(x, y, w, h, tmp_.data());
        return "";
    }
    if (kind == 9) {  // JPEG
        size_t n = 0;
        if (!compactLength(n) || !(p = r_.get(n))) return "cut off in a JPEG rectangle";
        int jw = 0, jh = 0, sub = 0, cs = 0;
        if (tjDecompressHeader3(tj_, p, (unsigned long)n, &jw, &jh, &sub, &cs) != 0 || jw != w || jh != h)
            return "a JPEG rectangle that does not fit";
        if (tjDecompress2(tj_, p, (unsigned long)n, tmp_.data(), w, w * 3, h, TJPF_RGB, 0) != 0)
            return std::string("JPEG decoding failed: ") + tjGetErrorStr2(tj_);
        putRgb(x, y, w, h, tmp_.data());
        return "";
    }
    if (kind > 7) return "unknown Tight compression " + std::to_string(kind);
    const int stream = kind & 3;
    int filter = 0;
    if (kind & 4) {
        if (!(p = r_.get(1))) return "cut off";
        filter = p[0];
    }
    int colours = 0;
    uint8_t palette[256 * 3];
    size_t raw = pixels * 3;
    if (filter == 1) {
        if (!(p = r_.get(1))) return "cut off";
        colours = p[0] + 1;
        if (!(p = r_.get(size_t(colours) * 3))) return "cut off";
        std::memcpy(palette, p, size_t(colours) * 3);
        raw = colours == 2 ? size_t((w + 7) / 8) * h : pixels;
    } else if (filter != 0 && filter != 2) {
        return "unknown Tight filter " + std::to_string(filter);
    }
    tmp2_.resize(raw);
    if (raw < 12) {
        if (!(p = r_.get(raw))) return "cut off";
        std::memcpy(tmp2_.data(), p, raw);
    } else {
        size_t packed = 0;
        if (!compactLength(packed) || !inflateInto(stream, packed, tmp2_.data(), raw))
            return "bad zlib data in a Tight rectangle";
    }
    if (filter == 0) {
        putRgb(x, y, w, h, tmp2_.data());
    } else if (filter == 1) {
        for (int row = 0; row < h; row++)
            for (int col = 0; col < w; col++) {
                int idx = colours == 2 ? (tmp2_[size_t(row) * ((w + 7) / 8) + col / 8] >> (7 - col % 8)) & 1
                                       : tmp2_[size_t(row) * w + col];
                if (idx >= colours) idx = 0;
                std::memcpy(tmp_.data() + (size_t(row) * w + col) * 3, palette + idx * 3, 3);
            }
        putRgb(x, y, w, h, tmp_.data());
    } else {
        // Each component was sent as its difference from left + above - above-left, clamped.
        for (int row = 0; row < h; row++)
            for (int col = 0; col < w; col++)
                for (int k = 0; k < 3; k++) {
                    const auto V = [&](int r, int cc) {
                        return r < 0 || cc < 0 ? 0 : int(tmp_[(size_t(r) * w + cc) * 3 + k]);
                    };
                    const int pred = std::clamp(V(row, col - 1) + V(row - 1, col) - V(row - 1, col - 1), 0, 255);
                    const size_t at = (size_t(row) * w + col) * 3 + k;
                    tmp_[at] = uint8_t(pred + tmp2_[at]);
                }
        putRgb(x, y, w, h, tmp_.data());
    }
    return "";
}

// ---- our viewer protocol ----------------------------------------------------------------------

std::string runZc(TcpConn& c, Watch& w, const std::string& pin, bool delta, int width, int quality) {
    Reader r(c);
    const auto send = [&](const Bytes& b) { return c.writeAll(b.data(), b.size(), Millis(5000)); };
    Bytes hello;
    putStr(hello, "ZCST");
    putU8(hello, delta ? 2 : 1);
    putStr(hello, pin);
    if (!send(hello)) return "cannot send the hello";
    const uint8_t* p = r.get(2);
    if (!p) return "no answer to the hello";
    if (p[0] != 'O' || p[1] != 'K') return "the host refused the hello";
    if (!r.get(1)) return "cut off after OK";
    // Monitor 0, the quality asked for, full width; fps 0 is out of range and keeps the host's own.
    Bytes s{'S', 0, uint8_t(quality)};
    putU16(s, uint16_t(width));
    putU8(s, 0), putU8(s, 0);
    if (!send(s)) return "cannot send the settings";
    uint64_t lastPing = monoNanos();
    for (;;) {
        if (monoNanos() - lastPing > 5000000000ull) {
            if (!send(Bytes{'P'})) return "cannot send a keep-alive";
            lastPing = monoNanos();
        }
        if (!(p = r.get(5))) return g_stop ? "" : "the host closed the connection";
        const uint8_t type = p[0];
        const uint32_t len = getU32(p + 1);
        if (len > (64u << 20)) return "a message too long";
        if (!(p = r.get(len))) return g_stop ? "" : "cut off in a message";
        std::string err;
        if (type == 'F') {
            if (!view::decodeJpeg(p, len, w.canvas, err)) return err;
            w.updated(5 + len);
        } else if (type == 'D') {
            if (!send(Bytes{'R'})) return "cannot acknowledge a delta";
            int bands = 0;
            if (!view::applyDelta(p, len, w.canvas, bands, err)) return err;
            w.updated(5 + len);
        }
    }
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

// Box-filtered down (or nearest-neighbour up) to w x h, for a picture sent at another size.
Image scaled(const Image& src, int w, int h) {
    Image out;
    resize(out, w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const int x0 = int(int64_t(x) * src.w / w), x1 = std::max(x0 + 1, int(int64_t(x + 1) * src.w / w));
            const int y0 = int(int64_t(y) * src.h / h), y1 = std::max(y0 + 1, int(int64_t(y + 1) * src.h / h));
            for (int k = 0; k < 3; k++) {
                int sum = 0;
                for (int yy = y0; yy < y1; yy++)
                    for (int xx = x0; xx < x1; xx++) sum += src.rgb[(size_t(yy) * src.w + xx) * 3 + k];
                out.rgb[(size_t(y) * w + x) * 3 + k] = uint8_t(sum / ((x1 - x0) * (y1 - y0)));
            }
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
    Watch w;
    w.screenW = screen;
    if (a[0] == "rfb") {
        Rfb rfb(c, w);
        err = rfb.run();
    } else {
        err = runZc(c, w, pin, mode == "delta", width, quality);
    }
    c.close();
    std::ofstream ev(a[3]);
    for (const Event& e : w.events) ev << e.at << ' ' << e.bytes << ' ' << e.age << '\n';
    ev.close();
    if (w.canvas.w > 0 && !writePpm(a[4], w.canvas)) std::fprintf(stderr, "race_client: cannot write %s\n", a[4].c_str());
    if (!err.empty()) {
        std::fprintf(stderr, "race_client: %s\n", err.c_str());
        return 1;
    }
    return 0;
}
