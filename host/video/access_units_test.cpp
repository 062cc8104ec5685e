#include "host/video/access_units.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace zc {
namespace {

struct Unit {
    Bytes bytes;
    bool key;
    bool operator==(const Unit&) const = default;
};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A NAL unit: start code of `code` bytes, header bytes, then `len` payload bytes free of zeros.
Bytes nal(std::initializer_list<uint8_t> header, size_t len = 5, int code = 4, uint8_t fill = 0x5A) {
    Bytes b(size_t(code - 1), 0);
    b.push_back(1);
    b.insert(b.end(), header);
    b.insert(b.end(), len, fill);
    return b;
}

struct Collector {
    std::vector<Unit> units;
    AuSink sink() {
        return [this](Bytes&& frame, bool key) {
            EXPECT_GE(frame.size(), kVFrameHeader);
            units.push_back({Bytes(frame.begin() + kVFrameHeader, frame.end()), key});
        };
    }
};

std::vector<Unit> cutInPieces(const Bytes& stream, bool hevc, const std::vector<size_t>& cuts) {
    Collector c;
    AuCutter cut(hevc, c.sink());
    size_t at = 0;
    for (size_t p : cuts) {
        cut.feed(stream.data() + at, p - at);
        at = p;
    }
    cut.feed(stream.data() + at, stream.size() - at);
    return c.units;
}

// H.264 stream: three units (key, not key, key with a 3-byte code inside), then a delimiter and
// the beginning of the next unit so that all three are complete.
struct H264Stream {
    Unit u1{cat({nal({0x09, 0xF0}, 0), nal({0x67}, 9), nal({0x68}, 3, 3), nal({0x65}, 40, 3)}), true};
    Unit u2{cat({nal({0x09, 0xF0}, 0), nal({0x41}, 30)}), false};
    Unit u3{cat({nal({0x09, 0xF0}, 0, 3), nal({0x67}, 9), nal({0x25}, 12, 3), nal({0x01}, 7, 3)}), true};
    Bytes tail = cat({nal({0x09, 0xF0}, 0), nal({0x41}, 2)});
    Bytes stream = cat({u1.bytes, u2.bytes, u3.bytes, tail});
};

TEST(AuCutter, EverySplitPositionGivesTheSameUnits) {
    H264Stream s;
    const std::vector<Unit> want = {s.u1, s.u2, s.u3};
    EXPECT_EQ(cutInPieces(s.stream, false, {}), want);
    for (size_t p = 0; p <= s.stream.size(); p++) EXPECT_EQ(cutInPieces(s.stream, false, {p}), want) << p;
    // Every pair of split points inside or next to the start codes of the second unit.
    for (size_t a = s.u1.bytes.size() - 2; a < s.u1.bytes.size() + 12; a++)
        for (size_t b = a; b < a + 6; b++) EXPECT_EQ(cutInPieces(s.stream, false, {a, b}), want) << a << " " << b;
    std::vector<size_t> bytewise;
    for (size_t p = 1; p < s.stream.size(); p++) bytewise.push_back(p);
    EXPECT_EQ(cutInPieces(s.stream, false, bytewise), want);
}

struct EdgeCase {
    const char* what;
    Bytes stream;
    std::vector<Unit> want;
};

TEST(AuCutter, EdgeCases) {
    const Bytes aud = nal({0x09, 0xF0}, 0);
    const Bytes slice = nal({0x41}, 6, 3);
    const EdgeCase cases[] = {
        {"bytes before the first start code are not part of any unit",
         cat({Bytes{0x12, 0x00, 0x34, 0x00, 0x00}, aud, slice, aud, slice}), {{cat({aud, slice}), false}}},
        {"a zero before a 3-byte code makes it a 4-byte code of the next unit",
         cat({aud, nal({0x41}, 6, 3), Bytes{0x00}, nal({0x09, 0xF0}, 0, 3), slice, aud, slice}),
         {{cat({aud, nal({0x41}, 6, 3)}), false}, {cat({nal({0x09, 0xF0}, 0, 4), slice}), false}}},
        {"a start code with nothing after it is dropped",
         cat({aud, Bytes{0, 0, 1}, slice, Bytes{0, 0, 1}, aud, slice}), {{cat({aud, slice}), false}}},
        {"units before the first delimiter are published when it arrives",
         cat({slice, aud, slice, aud, slice}), {{slice, false}, {cat({aud, slice}), false}}},
        {"the stream's last unit without a following delimiter is held back", cat({aud, slice, slice}), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(cutInPieces(c.stream, false, {}), c.want) << c.what;
}

TEST(AuCutter, KeyTypes) {
    struct KeyCase {
        bool hevc;
        std::initializer_list<uint8_t> header;
        bool key;
    };
    const KeyCase cases[] = {
        {false, {0x65}, true},        {false, {0x25}, true},       {false, {0x45}, true},
        {false, {0x41}, false},       {false, {0x67}, false},      {false, {0x06}, false},
        {true, {16 << 1, 1}, true},   {true, {19 << 1, 1}, true},  {true, {21 << 1, 1}, true},  // CRA
        {true, {23 << 1, 1}, true},   {true, {15 << 1, 1}, false}, {true, {24 << 1, 1}, false},
        {true, {1 << 1, 1}, false},   {true, {33 << 1, 1}, false}, {true, {(21 << 1) | 1, 1}, true},
    };
    for (const auto& c : cases) {
        const Bytes aud = c.hevc ? nal({35 << 1, 1, 0x50}, 0) : nal({0x09, 0xF0}, 0);
        const Bytes unit = cat({aud, nal(c.header, 8)});
        const auto got = cutInPieces(cat({unit, aud, nal(c.header, 1)}), c.hevc, {});
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], (Unit{unit, c.key})) << int(*c.header.begin()) << " hevc " << c.hevc;
    }
    // Seen as H.264, a HEVC delimiter is not one (and the other way round).
    const Bytes hevcAud = nal({35 << 1, 1, 0x50}, 0);
    EXPECT_TRUE(cutInPieces(cat({hevcAud, nal({0x41}), hevcAud, nal({0x41})}), false, {}).empty());
}

TEST(AuCutter, PublishesOnceTheNextUnitsFirstNalBegins) {
    Collector c;
    AuCutter cut(false, c.sink());
    const Bytes first = cat({nal({0x09, 0xF0}, 0), nal({0x65}, 50)});
    const Bytes aud2 = nal({0x09, 0xF0}, 0);
    cut.feed(first.data(), first.size());
    cut.feed(aud2.data(), aud2.size());
    EXPECT_TRUE(c.units.empty());
    const uint8_t code[] = {0, 0, 0, 1};
    cut.feed(code, 3);
    EXPECT_TRUE(c.units.empty());  // 00 00 00 may still be the middle of something else
    cut.feed(code + 3, 1);
    ASSERT_EQ(c.units.size(), 1u);
    EXPECT_EQ(c.units[0], (Unit{first, true}));
}

TEST(AuCutter, NalUnitLargerThanTheInitialBufferGrowsIt) {
    const size_t big = 1536 * 1024;
    Bytes idr = nal({0x65}, big, 4, 0x77);
    for (size_t i = 100; i < idr.size(); i += 4096) idr[i] = 0x00;  // lone zeros, no start code
    const Bytes unit = cat({nal({0x09, 0xF0}, 0), idr});
    const Bytes stream = cat({unit, nal({0x09, 0xF0}, 0), nal({0x41})});
    Collector c;
    size_t at = 0;
    readAUs(
        [&](void* buf, size_t n) {
            size_t k = std::min(n, stream.size() - at);
            std::memcpy(buf, stream.data() + at, k);
            at += k;
            return k;
        },
        false, c.sink());
    ASSERT_EQ(c.units.size(), 1u);
    EXPECT_EQ(c.units[0].bytes.size(), unit.size());
    EXPECT_TRUE(c.units[0] == (Unit{unit, true}));
    AuCutter cut(false, [](Bytes&&, bool) {});
    const size_t before = cut.bufferCapacity();
    cut.feed(stream.data(), stream.size());
    EXPECT_GT(cut.bufferCapacity(), before);
}

TEST(AuCutter, ReadsInPiecesOfAtMost64KiB) {
    H264Stream s;
    std::vector<size_t> asked;
    size_t at = 0;
    Collector c;
    readAUs(
        [&](void* buf, size_t n) {
            asked.push_back(n);
            size_t k = std::min<size_t>(7, s.stream.size() - at);  // short reads, as a pipe gives
            std::memcpy(buf, s.stream.data() + at, k);
            at += k;
            return k;
        },
        false, c.sink());
    EXPECT_EQ(c.units, (std::vector<Unit>{s.u1, s.u2, s.u3}));
    EXPECT_EQ(*std::max_element(asked.begin(), asked.end()), 64u * 1024);
}

}  // namespace
}  // namespace zc
