#include "tools/zcview/picture.h"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace zc::view {

namespace {

struct TjHandle {
    tjhandle h;
    explicit TjHandle(tjhandle x) : h(x) {}
    ~TjHandle() {
        if (h) tjDestroy(h);
    }
};

const std::array<uint32_t, 256>& crcTable() {
    static const auto t = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return t;
}

uint32_t crc32(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) c = crcTable()[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void putChunk(Bytes& png, const char* type, const Bytes& data) {
    putU32(png, uint32_t(data.size()));
    size_t start = png.size();
    putBytes(png, type, 4);
    putBytes(png, data.data(), data.size());
    putU32(png, crc32(png.data() + start, png.size() - start));
}

}  // namespace

bool decodeJpeg(const uint8_t* p, size_t n, Image& out, std::string& err) {
    TjHandle tj(tjInitDecompress());
    int w = 0, h = 0, sub = 0, cs = 0;
    if (!tj.h || tjDecompressHeader3(tj.h, p, (unsigned long)n, &w, &h, &sub, &cs) != 0 || w <= 0 || h <= 0) {
        err = std::string("not a JPEG picture: ") + tjGetErrorStr2(tj.h);
        return false;
    }
    // The size comes from the peer; refuse what no screen has before allocating for it.
    if (int64_t(w) * h > (int64_t(1) << 27)) {
        err = "JPEG picture of " + std::to_string(w) + "x" + std::to_string(h) + " pixels is too large";
        return false;
    }
    out.w = w;
    out.h = h;
    out.rgb.assign(size_t(w) * h * 3, 0);
    if (tjDecompress2(tj.h, p, (unsigned long)n, out.rgb.data(), w, w * 3, h, TJPF_RGB, 0) != 0) {
        err = std::string("JPEG decoding failed: ") + tjGetErrorStr2(tj.h);
        return false;
    }
    return true;
}

bool encodeJpeg(const Image& img, int quality, Bytes& out, std::string& err) {
    TjHandle tj(tjInitCompress());
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    if (!tj.h || tjCompress2(tj.h, img.rgb.data(), img.w, img.w * 3, img.h, TJPF_RGB, &buf, &size, TJSAMP_420,
                             quality, 0) != 0) {
        err = std::string("JPEG encoding failed: ") + tjGetErrorStr2(tj.h);
        if (buf) tjFree(buf);
        return false;
    }
    out.assign(buf, buf + size);
    tjFree(buf);
    return true;
}

Bytes encodePng(const Image& img) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    putU32(ihdr, uint32_t(img.w));
    putU32(ihdr, uint32_t(img.h));
    putBytes(ihdr, "\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
    putChunk(png, "IHDR", ihdr);

    // Rows with filter type 0, carried in stored deflate blocks inside a zlib stream.
    const size_t row = size_t(img.w) * 3;
    Bytes raw;
    raw.reserve((row + 1) * img.h);
    for (int y = 0; y < img.h; y++) {
        raw.push_back(0);
        putBytes(raw, img.rgb.data() + y * row, row);
    }
    Bytes z = {0x78, 0x01};
    size_t off = 0;
    do {
        size_t len = std::min<size_t>(65535, raw.size() - off);
        bool last = off + len == raw.size();
        z.push_back(last ? 1 : 0);
        z.push_back(uint8_t(len));
        z.push_back(uint8_t(len >> 8));
        z.push_back(uint8_t(~len));
        z.push_back(uint8_t(~len >> 8));
        putBytes(z, raw.data() + off, len);
        off += len;
    } while (off < raw.size());
    uint32_t a = 1, b = 0;
    for (uint8_t c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    putU32(z, b << 16 | a);
    putChunk(png, "IDAT", z);
    putChunk(png, "IEND", {});
    return png;
}

bool applyDelta(const uint8_t* p, size_t n, Image& canvas, int& bands, std::string& err) {
    if (n < 5) {
        err = "band delta shorter than its header";
        return false;
    }
    const int w = getU16(p), h = getU16(p + 2), count = p[4];
    if (w == 0 || h == 0 || count == 0) {
        err = "band delta with an empty picture or no bands";
        return false;
    }
    if (canvas.w != w || canvas.h != h) {
        canvas.w = w;
        canvas.h = h;
        canvas.rgb.assign(size_t(w) * h * 3, 0);
    }
    size_t off = 5;
    for (int i = 0; i < count; i++) {
        if (n - off < 8) {
            err = "band delta cut short in band " + std::to_string(i);
            return false;
        }
        const int y = getU16(p + off), bh = getU16(p + off + 2);
        const uint32_t len = getU32(p + off + 4);
        off += 8;
        if (len > n - off) {
            err = "band " + std::to_string(i) + " runs past the end of the delta";
            return false;
        }
        if (bh == 0 || y + bh > h) {
            err = "band " + std::to_string(i) + " (rows " + std::to_string(y) + "+" + std::to_string(bh) +
                  ") lies outside the " + std::to_string(h) + "-row picture";
            return false;
        }
        Image band;
        if (!decodeJpeg(p + off, len, band, err)) {
            err = "band " + std::to_string(i) + ": " + err;
            return false;
        }
        if (band.w != w || band.h != bh) {
            err = "band " + std::to_string(i) + " is " + std::to_string(band.w) + "x" + std::to_string(band.h) +
                  ", expected " + std::to_string(w) + "x" + std::to_string(bh);
            return false;
        }
        std::memcpy(canvas.rgb.data() + size_t(y) * w * 3, band.rgb.data(), band.rgb.size());
        off += len;
    }
    if (off != n) {
        err = "band delta has " + std::to_string(n - off) + " bytes after its last band";
        return false;
    }
    bands = count;
    return true;
}

}  // namespace zc::view
