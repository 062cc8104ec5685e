// The race's viewer side against servers played by the test: every Tight form a server may send
// is drawn where it belongs, and the timestamp block survives the pictures the race compares.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/bytes.h"
#include "base/net.h"
#include "bench/race/marker.h"
#include "bench/race/race_view.h"
#include "tools/zcview/picture.h"

namespace zc::race {
namespace {

using view::Image;

struct Rgb {
    uint8_t r, g, b;
};

Image blank(int w, int h) {
    Image img;
    img.w = w, img.h = h;
    img.rgb.assign(size_t(w) * h * 3, 0);
    return img;
}

void put(Image& img, int x, int y, Rgb c) {
    uint8_t* p = img.rgb.data() + (size_t(y) * img.w + x) * 3;
    p[0] = c.r, p[1] = c.g, p[2] = c.b;
}

Rgb at(const Image& img, int x, int y) {
    const uint8_t* p = img.rgb.data() + (size_t(y) * img.w + x) * 3;
    return {p[0], p[1], p[2]};
}

void drawMarker(Image& img, uint32_t ticks, int scale1000 = 1000) {
    const uint64_t word = markerWord(ticks);
    for (int y = 0; y < kCell * scale1000 / 1000; y++)
        for (int x = 0; x < kMarkerW * scale1000 / 1000 && x < img.w; x++) {
            const int cell = x * 1000 / scale1000 / kCell;
            const uint8_t v = (word >> (kMarkerBits - 1 - cell)) & 1 ? 255 : 0;
            put(img, x, y, {v, v, v});
        }
}

// A busy background, so the encoder has detail to spend its bits on around the block.
Image scene(int w, int h) {
    Image img = blank(w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            put(img, x, y, {uint8_t((x * 3 + y) % 256), uint8_t((x ^ y) & 0xFF), uint8_t((x * y) % 251)});
    return img;
}

TEST(RaceMarker, SurvivesLossyPicturesAndScaling) {
    struct Case {
        int quality, width;  // picture width for a 1920-pixel screen
    } cases[] = {{70, 1920}, {20, 1920}, {70, 1600}, {70, 1280}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "quality " << c.quality << " width " << c.width);
        const uint32_t ticks = 0xA5C3E1 + uint32_t(c.width);
        Image img = scene(c.width, 64);
        drawMarker(img, ticks, c.width * 1000 / 1920);
        Bytes jpeg;
        std::string err;
        ASSERT_TRUE(view::encodeJpeg(img, c.quality, jpeg, err)) << err;
        Image back;
        ASSERT_TRUE(view::decodeJpeg(jpeg.data(), jpeg.size(), back, err)) << err;
        uint32_t got = 0;
        ASSERT_TRUE(readMarker(back.rgb.data(), back.w, back.h, 1920, got));
        EXPECT_EQ(got, ticks);
    }
}

TEST(RaceMarker, RefusesABlockWithOneCellWrongAndAPictureWithoutOne) {
    for (uint32_t ticks : {0x000001u, 0x123456u, 0xFFFFFEu}) {
        for (int cell = 0; cell < kMarkerBits; cell++) {
            Image img = scene(kMarkerW, kCell);
            drawMarker(img, ticks);
            for (int y = 0; y < kCell; y++)
                for (int x = cell * kCell; x < (cell + 1) * kCell; x++) {
                    Rgb p = at(img, x, y);
                    put(img, x, y, {uint8_t(255 - p.r), uint8_t(255 - p.g), uint8_t(255 - p.b)});
                }
            uint32_t got = 0;
            EXPECT_FALSE(readMarker(img.rgb.data(), img.w, img.h, img.w, got)) << "ticks " << ticks << " cell " << cell;
        }
    }
    Image plain = scene(1920, 64);
    uint32_t got = 0;
    EXPECT_FALSE(readMarker(plain.rgb.data(), plain.w, plain.h, plain.w, got));
    EXPECT_FALSE(readMarker(plain.rgb.data(), 100, 10, 1920, got)) << "a picture narrower than the block";
}

TEST(RaceMarker, AgeCountsAcrossTheWrap) {
    const uint64_t now = (uint64_t(kTickMask) + 1 + 5) * 100000u;  // 5 ticks past a wrap
    EXPECT_EQ(ticksAge(kTickMask - 2, now), 8u * 100000u);
    EXPECT_EQ(ticksAge(ticksOf(now), now), 0u);
}

// ---- a scripted RFB server ----------------------------------------------------------------------

class Deflater {
public:
    Deflater() {
        std::memset(&z_, 0, sizeof z_);
        deflateInit(&z_, 6);
    }
    ~Deflater() { deflateEnd(&z_); }
    Bytes pack(const Bytes& in) {
        Bytes out(in.size() + 256);
        z_.next_in = const_cast<uint8_t*>(in.data());
        z_.avail_in = uInt(in.size());
        z_.next_out = out.data();
        z_.avail_out = uInt(out.size());
        deflate(&z_, Z_SYNC_FLUSH);
        out.resize(out.size() - z_.avail_out);
        return out;
    }

private:
    z_stream z_;
};

void compact(Bytes& b, size_t n) {
    b.push_back(uint8_t((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
    if (n > 0x7F) {
        b.push_back(uint8_t(((n >> 7) & 0x7F) | (n > 0x3FFF ? 0x80 : 0)));
        if (n > 0x3FFF) b.push_back(uint8_t(n >> 14));
    }
}

void rectHeader(Bytes& b, int x, int y, int w, int h, int32_t enc) {
    putU16(b, uint16_t(x)), putU16(b, uint16_t(y)), putU16(b, uint16_t(w)), putU16(b, uint16_t(h));
    putU32(b, uint32_t(enc));
}

// The part of the picture a rectangle covers, as 3-byte pixels.
Bytes pixels(const Image& img, int x, int y, int w, int h) {
    Bytes out;
    for (int r = 0; r < h; r++) putBytes(out, img.rgb.data() + (size_t(y + r) * img.w + x) * 3, size_t(w) * 3);
    return out;
}

TEST(RaceRfb, DrawsEveryTightFormCopyAndRawWhereTheServerPutsThem) {
    const int W = 64, H = 48;
    // What the server shows; each rectangle below sends part of it in another form.
    Image want = blank(W, H);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) put(want, x, y, {200, 10, 20});                   // fill
    for (int y = 0; y < 16; y++)
        for (int x = 16; x < 32; x++) put(want, x, y, ((x + y) % 3 == 0) ? Rgb{250, 250, 0} : Rgb{0, 0, 90});
    for (int y = 0; y < 16; y++)
        for (int x = 32; x < 48; x++) put(want, x, y, {uint8_t(x * 5 + y), uint8_t(255 - y * 9), uint8_t(x * y)});
    for (int y = 0; y < 8; y++)
        for (int x = 48; x < 56; x++) put(want, x, y, {uint8_t(x), uint8_t(y * 30), 77});  // raw
    for (int x = 56; x < 59; x++) put(want, x, 0, {9, uint8_t(x), 200});                     // short copy filter
    for (int y = 16; y < 32; y++)
        for (int x = 0; x < 16; x++) put(want, x, y, {40, 160, 220});                        // JPEG
    for (int y = 16; y < 32; y++)
        for (int x = 16; x < 32; x++) put(want, x, y, at(want, x, y - 16));                   // CopyRect
    const Rgb four[] = {{1, 2, 3}, {90, 0, 0}, {0, 90, 0}, {0, 0, 90}};
    for (int y = 32; y < 48; y++)
        for (int x = 40; x < 64; x++) put(want, x, y, four[(x / 3 + y) % 4]);                // palette of 4

    TcpListener listener = TcpListener::listen("127.0.0.1", 0);
    ASSERT_TRUE(listener.valid());
    Bytes encodings, requests;
    std::thread server([&] {
        TcpConn c = listener.accept();
        if (!c.valid()) return;
        const Millis t(5000);
        uint8_t buf[512];
        c.writeAll("RFB 003.008\n", 12, t);
        c.readExactly(buf, 12, t);
        c.writeAll("\x01\x01", 2, t);  // one security type: None
        c.readExactly(buf, 1, t);
        c.writeAll("\0\0\0\0", 4, t);
        c.readExactly(buf, 1, t);  // ClientInit
        Bytes init;
        putU16(init, W), putU16(init, H);
        putBytes(init, "\x20\x18\0\x01\0\xff\0\xff\0\xff\x10\x08\0\0\0\0", 16);
        putU32(init, 4);
        putStr(init, "race");
        c.writeAll(init.data(), init.size(), t);
        c.readExactly(buf, 20, t);  // SetPixelFormat
        c.readExactly(buf, 4, t);   // SetEncodings header
        const size_t n = getU16(buf + 2);
        encodings.resize(n * 4);
        c.readExactly(encodings.data(), encodings.size(), t);
        requests.resize(10);
        c.readExactly(requests.data(), 10, t);

        Deflater z[4];
        Bytes m{0, 0};
        putU16(m, 0xFFFF);  // closed by LastRect
        rectHeader(m, 0, 0, 16, 16, 7);
        putBytes(m, "\x80\xc8\x0a\x14", 4);  // fill
        rectHeader(m, 16, 0, 16, 16, 7);
        {  // palette of two: one bit a pixel, rows padded to bytes, zlib stream 1
            putBytes(m, "\x50\x01\x01\xfa\xfa\x00\x00\x00\x5a", 9);
            Bytes bits;
            for (int y = 0; y < 16; y++)
                for (int bx = 0; bx < 2; bx++) {
                    uint8_t v = 0;
                    for (int i = 0; i < 8; i++)
                        if ((16 + bx * 8 + i + y) % 3 != 0) v |= uint8_t(0x80 >> i);
                    bits.push_back(v);
                }
            Bytes packed = z[1].pack(bits);
            compact(m, packed.size());
            putBytes(m, packed.data(), packed.size());
        }
        rectHeader(m, 32, 0, 16, 16, 7);
        {  // gradient filter, zlib stream 2
            putBytes(m, "\x60\x02", 2);
            Bytes src = pixels(want, 32, 0, 16, 16), diff(src.size());
            const auto V = [&](int r, int cc, int k) { return r < 0 || cc < 0 ? 0 : int(src[(r * 16 + cc) * 3 + k]); };
            for (int r = 0; r < 16; r++)
                for (int cc = 0; cc < 16; cc++)
                    for (int k = 0; k < 3; k++) {
                        const int p = std::clamp(V(r, cc - 1, k) + V(r - 1, cc, k) - V(r - 1, cc - 1, k), 0, 255);
                        diff[(r * 16 + cc) * 3 + k] = uint8_t(V(r, cc, k) - p);
                    }
            Bytes packed = z[2].pack(diff);
            compact(m, packed.size());
            putBytes(m, packed.data(), packed.size());
        }
        rectHeader(m, 48, 0, 8, 8, 0);
        for (int y = 0; y < 8; y++)
            for (int x = 48; x < 56; x++) {
                const Rgb p = at(want, x, y);
                putBytes(m, std::array<uint8_t, 4>{p.b, p.g, p.r, 0}.data(), 4);
            }
        rectHeader(m, 56, 0, 3, 1, 7);
        {  // nine bytes of copy filter: under twelve, so sent without zlib
            m.push_back(0x00);
            Bytes src = pixels(want, 56, 0, 3, 1);
            putBytes(m, src.data(), src.size());
        }
        rectHeader(m, 0, 16, 16, 16, 7);
        {
            Image part = blank(16, 16);
            for (int y = 0; y < 16; y++)
                for (int x = 0; x < 16; x++) put(part, x, y, at(want, x, 16 + y));
            Bytes jpeg;
            std::string err;
            view::encodeJpeg(part, 90, jpeg, err);
            m.push_back(0x90);
            compact(m, jpeg.size());
            putBytes(m, jpeg.data(), jpeg.size());
        }
        rectHeader(m, 16, 16, 16, 16, 1);
        putU16(m, 16), putU16(m, 0);
        rectHeader(m, 0, 0, 0, 0, -224);
        c.writeAll(m.data(), m.size(), t);

        Bytes next(10);
        c.readExactly(next.data(), 10, t);  // the request sent when the first update began
        requests.insert(requests.end(), next.begin(), next.end());
        // A second update on stream 1 again: the stream's state carries over between rectangles.
        Bytes m2{0, 0};
        putU16(m2, 1);
        rectHeader(m2, 40, 32, 24, 16, 7);
        putBytes(m2, "\x50\x01\x03\x01\x02\x03\x5a\x00\x00\x00\x5a\x00\x00\x00\x5a", 15);
        Bytes idx;
        for (int y = 32; y < 48; y++)
            for (int x = 40; x < 64; x++) idx.push_back(uint8_t((x / 3 + y) % 4));
        Bytes packed = z[1].pack(idx);
        compact(m2, packed.size());
        putBytes(m2, packed.data(), packed.size());
        c.writeAll(m2.data(), m2.size(), t);
        c.readExactly(next.data(), 10, t);
        c.close();
    });

    std::string err;
    TcpConn c = TcpConn::connect("127.0.0.1", listener.port(), Millis(5000), &err);
    ASSERT_TRUE(c.valid()) << err;
    Watch w;
    std::atomic<bool> stop{false};
    err = watchRfb(c, w, stop);
    server.join();
    EXPECT_EQ(err, "the server closed the connection");
    EXPECT_EQ(w.events.size(), 2u);

    // Tight, quality level 7, fine quality 70 and 4:2:0 asked for; the first request whole,
    // the next ones incremental.
    std::vector<int32_t> enc;
    for (size_t i = 0; i + 4 <= encodings.size(); i += 4) enc.push_back(getI32(encodings.data() + i));
    for (int32_t e : {7, -25, -512 + 70, -768 + 1})
        EXPECT_NE(std::find(enc.begin(), enc.end(), e), enc.end()) << "encoding " << e;
    ASSERT_EQ(requests.size(), 20u);
    EXPECT_EQ(requests[0], 3);
    EXPECT_EQ(requests[1], 0);
    EXPECT_EQ(requests[11], 1);
    EXPECT_EQ(getU16(requests.data() + 16), W);

    ASSERT_EQ(w.canvas.w, W);
    ASSERT_EQ(w.canvas.h, H);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            const Rgb a = at(w.canvas, x, y), b = at(want, x, y);
            const int tol = (x < 16 && y >= 16 && y < 32) ? 6 : 0;  // only the JPEG rectangle is lossy
            ASSERT_LE(std::abs(a.r - b.r), tol) << x << "," << y;
            ASSERT_LE(std::abs(a.g - b.g), tol) << x << "," << y;
            ASSERT_LE(std::abs(a.b - b.b), tol) << x << "," << y;
        }
}

// ---- a scripted host ----------------------------------------------------------------------------

TEST(RaceZc, DeltaViewerAsksForFullWidthAcknowledgesAndTimesTheBlock) {
    TcpListener listener = TcpListener::listen("127.0.0.1", 0);
    ASSERT_TRUE(listener.valid());
    Bytes hello(11), settings(7);
    uint8_t ack = 0;
    size_t sent = 0;
    std::thread host([&] {
        TcpConn c = listener.accept();
        if (!c.valid()) return;
        const Millis t(5000);
        c.readExactly(hello.data(), 11, t);
        c.writeAll("OK\x01", 3, t);
        c.readExactly(settings.data(), 7, t);
        Image band = scene(kMarkerW, 64);
        drawMarker(band, ticksOf(monoNanos()));
        Bytes jpeg;
        std::string err;
        view::encodeJpeg(band, 70, jpeg, err);
        Bytes payload;
        putU16(payload, kMarkerW), putU16(payload, 64), putU8(payload, 1);
        putU16(payload, 0), putU16(payload, 64), putU32(payload, uint32_t(jpeg.size()));
        putBytes(payload, jpeg.data(), jpeg.size());
        SharedBytes m = frameMessage('D', payload.data(), payload.size());
        sent = m->size();
        c.writeAll(m->data(), m->size(), t);
        c.readExactly(&ack, 1, t);
        c.close();
    });
    std::string err;
    TcpConn c = TcpConn::connect("127.0.0.1", listener.port(), Millis(5000), &err);
    ASSERT_TRUE(c.valid()) << err;
    Watch w;
    std::atomic<bool> stop{false};
    err = watchZc(c, w, stop, "135790", true, 1920, 70);
    host.join();
    EXPECT_EQ(err, "the host closed the connection");
    EXPECT_EQ(std::string(hello.begin(), hello.end()), std::string("ZCST\x02") + "135790");
    EXPECT_EQ(settings, (Bytes{'S', 0, 70, 0x07, 0x80, 0, 0}));
    EXPECT_EQ(ack, 'R');
    ASSERT_EQ(w.events.size(), 1u);
    EXPECT_EQ(w.events[0].bytes, sent);
    EXPECT_GE(w.events[0].age, 0) << "the block was not read";
    EXPECT_LT(w.events[0].age, 60000000000);
}

}  // namespace
}  // namespace zc::race
