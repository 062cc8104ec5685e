#include "bench/race/race_view.h"

#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "bench/race/marker.h"

namespace zc::race {

using view::Image;

namespace {

constexpr uint64_t kPlausible = 60000000000ull;  // ns

// Reads from the connection through a buffer, counting every byte that arrives. need() waits
// for n bytes, checking for a stop request between short reads; take() hands them out.
class Reader {
public:
    Reader(TcpConn& c, const std::atomic<bool>& stop) : c_(c), stop_(stop) {}
    bool need(size_t n) {
        while (buf_.size() - head_ < n) {
            if (head_ > 0 && head_ == buf_.size()) buf_.clear(), head_ = 0;
            else if (head_ > (4u << 20)) buf_.erase(buf_.begin(), buf_.begin() + long(head_)), head_ = 0;
            uint8_t chunk[256 * 1024];
            const size_t got = c_.readSome(chunk, sizeof chunk, Millis(100));
            if (got == 0) {
                if (c_.timedOut() && !stop_) continue;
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
    const std::atomic<bool>& stop_;
    Bytes buf_;
    size_t head_ = 0;
    uint64_t total_ = 0;
};

void resize(Image& img, int w, int h) {
    if (img.w == w && img.h == h) return;
    img.w = w, img.h = h;
    img.rgb.assign(size_t(w) * h * 3, 0);
}

}  // namespace

void Watch::updated(uint64_t bytes) {
    const uint64_t now = monoNanos();
    int64_t age = -1;
    uint32_t ticks = 0;
    // A block from the future or from long ago is one that passed its check by chance.
    if (readMarker(canvas.rgb.data(), canvas.w, canvas.h, screenW ? screenW : canvas.w, ticks) &&
        (!haveTicks || ticks != lastTicks) && ticksAge(ticks, now) < kPlausible) {
        age = int64_t(ticksAge(ticks, now));
        lastTicks = ticks, haveTicks = true;
    }
    events.push_back({now, bytes, age});
    if (events.size() == 1 && onFirst) onFirst();
}

namespace {

// ---- RFB --------------------------------------------------------------------------------------

class Rfb {
public:
    Rfb(TcpConn& c, Watch& w, const std::atomic<bool>& stop) : c_(c), r_(c, stop), w_(w), stop_(stop) {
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
    const std::atomic<bool>& stop_;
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
        if (!(p = r_.get(1))) return stop_ ? "" : "the server closed the connection";
        switch (p[0]) {
        case 0: {  // FramebufferUpdate
            if (!(p = r_.get(3))) return stop_ ? "" : "cut off in an update";
            const int rects = getU16(p + 1);
            // The next request goes out before this update is decoded, so the server can gather
            // the next one meanwhile.
            if (!request(true)) return "cannot request an update";
            bool last = false;
            int drawn = 0;
            for (int i = 0; (rects == 0xFFFF || i < rects) && !last; i++) {
                if (!(p = r_.get(12))) return stop_ ? "" : "cut off in a rectangle header";
                const int x = getU16(p), y = getU16(p + 2), w = getU16(p + 4), h = getU16(p + 6);
                const int32_t enc = getI32(p + 8);
                std::string e = rect(x, y, w, h, enc, last);
                if (!e.empty()) return stop_ ? "" : e;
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
            if (!(p = r_.get(5))) return stop_ ? "" : "cut off";
            if (!r_.get(size_t(getU16(p + 3)) * 6)) return stop_ ? "" : "cut off";
            break;
        }
        case 2:  // Bell
            break;
        case 3: {  // ServerCutText
            if (!(p = r_.get(7))) return stop_ ? "" : "cut off";
            if (!r_.get(getU32(p + 3))) return stop_ ? "" : "cut off";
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

}  // namespace

std::string watchRfb(TcpConn& c, Watch& w, const std::atomic<bool>& stop) {
    Rfb rfb(c, w, stop);
    return rfb.run();
}

// ---- our viewer protocol ----------------------------------------------------------------------

std::string watchZc(TcpConn& c, Watch& w, const std::atomic<bool>& stop_, const std::string& pin, bool delta,
                    int width, int quality) {
    Reader r(c, stop_);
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
        if (!(p = r.get(5))) return stop_ ? "" : "the host closed the connection";
        const uint8_t type = p[0];
        const uint32_t len = getU32(p + 1);
        if (len > (64u << 20)) return "a message too long";
        if (!(p = r.get(len))) return stop_ ? "" : "cut off in a message";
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

}  // namespace zc::race
