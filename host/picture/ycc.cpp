#include "host/picture/ycc.h"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>
#include <tuple>

#include "host/picture/pool.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace zc {

YccView viewOf(const YccPicture& p) {
    return YccView{p.y.data(), p.cb.data(), p.cr.data(), p.width, p.height, p.width, p.width / 2};
}

YccView rowsOf(const YccPicture& p, int32_t y0, int32_t h) { return rowsOf(viewOf(p), y0, h); }

YccView rowsOf(const YccView& whole, int32_t y0, int32_t h) {
    YccView v = whole;
    v.y += size_t(y0) * v.strideY;
    v.cb += size_t(y0 / 2) * v.strideC;
    v.cr += size_t(y0 / 2) * v.strideC;
    v.height = h;
    return v;
}

std::pair<int32_t, int32_t> outputSize(int32_t srcW, int32_t srcH, int64_t maxw) {
    int32_t w = srcW & ~1, h = srcH & ~1;
    if (maxw > 0 && maxw < srcW) {
        w = int32_t(maxw) & ~1;
        h = int32_t(int64_t(w) * srcH / srcW) & ~1;
    }
    return {w, h};
}

AreaTaps areaTaps(int32_t src, int32_t dst) {
    AreaTaps t;
    if (src <= 0 || dst <= 0 || dst >= src) return t;
    // Positions in 1/dst of a source pixel: destination pixel i spans [i src, (i + 1) src),
    // source pixel r spans [r dst, (r + 1) dst); every bound is a whole number.
    for (int32_t i = 0; i < dst; i++) {
        const int64_t a = int64_t(i) * src, b = a + src;
        t.taps = std::max(t.taps, int32_t((b - 1) / dst - a / dst + 1));
    }
    const size_t n = size_t(t.taps);
    t.first.resize(size_t(dst));
    t.weight.assign(size_t(dst) * n, 0);
    std::vector<int64_t> ws(n);
    for (int32_t i = 0; i < dst; i++) {
        const int64_t a = int64_t(i) * src, b = a + src, r0 = a / dst, r1 = (b - 1) / dst;
        const size_t k = size_t(r1 - r0 + 1);
        t.first[size_t(i)] = int32_t(r0);
        int64_t rest = 65536;
        for (int64_t r = r0; r <= r1; r++) {
            const int64_t cover = std::min(b, (r + 1) * dst) - std::max(a, r * dst);
            ws[size_t(r - r0)] = (cover * 65536 + src / 2) / src;
            rest -= ws[size_t(r - r0)];
        }
        // Rounding each share leaves the sum a little off 65536; the largest shares absorb the
        // difference, none going past what 16 bits hold (no share of a shrink is a whole pixel).
        while (rest != 0) {
            int64_t* pick = nullptr;
            for (size_t j = 0; j < k; j++)
                if ((rest > 0 ? ws[j] < 65535 : ws[j] > 0) && (!pick || ws[j] > *pick)) pick = &ws[j];
            const int64_t step = rest > 0 ? std::min(rest, 65535 - *pick) : std::max(rest, -*pick);
            *pick += step;
            rest -= step;
        }
        for (size_t j = 0; j < k; j++) t.weight[size_t(i) * n + j] = uint16_t(ws[j]);
    }
    return t;
}

std::vector<std::pair<int32_t, int32_t>> rowSplit(int32_t dstH, unsigned processors) {
    int32_t k = int32_t(std::clamp(processors, 1u, 4u));
    int32_t chunk = (dstH / k + 2) & ~1;
    std::vector<std::pair<int32_t, int32_t>> out;
    for (int32_t from = 0; from < dstH; from += chunk) out.push_back({from, std::min(from + chunk, dstH)});
    return out;
}

namespace {

inline uint8_t lumaOf(uint32_t r, uint32_t g, uint32_t b) {
    return uint8_t((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
}
inline uint8_t clamp8(int64_t v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }
inline uint8_t cbOf(int64_t sr, int64_t sg, int64_t sb) {
    return clamp8((32768 * sb - 11056 * sr - 21712 * sg + 33685504) >> 18);
}
inline uint8_t crOf(int64_t sr, int64_t sg, int64_t sb) {
    return clamp8((32768 * sr - 27440 * sg - 5328 * sb + 33685504) >> 18);
}

// Pixels x0 .. w - 1 (pairs) of two contiguous RGBA rows.
void pairRowsScalar(const uint8_t* r0, const uint8_t* r1, int32_t x0, int32_t w, uint8_t* y0,
                    uint8_t* y1, uint8_t* cb, uint8_t* cr) {
    for (int32_t x = x0; x + 1 < w; x += 2) {
        const uint8_t* p[4] = {r0 + 4 * x, r0 + 4 * x + 4, r1 + 4 * x, r1 + 4 * x + 4};
        y0[x] = lumaOf(p[0][0], p[0][1], p[0][2]);
        y0[x + 1] = lumaOf(p[1][0], p[1][1], p[1][2]);
        y1[x] = lumaOf(p[2][0], p[2][1], p[2][2]);
        y1[x + 1] = lumaOf(p[3][0], p[3][1], p[3][2]);
        int64_t sr = p[0][0] + p[1][0] + p[2][0] + p[3][0];
        int64_t sg = p[0][1] + p[1][1] + p[2][1] + p[3][1];
        int64_t sb = p[0][2] + p[1][2] + p[2][2] + p[3][2];
        cb[x / 2] = cbOf(sr, sg, sb);
        cr[x / 2] = crOf(sr, sg, sb);
    }
}

#if defined(__SSE2__)
// Lanes of 32 bits, each one pixel. The products stay within 32 bits, so the 16-bit
// multiply-adds give exactly the 64-bit results of the plain form.
struct Planes4 {
    __m128i r, g, b;
};
inline Planes4 split(__m128i px) {
    const __m128i m = _mm_set1_epi32(0xFF);
    return {_mm_and_si128(px, m), _mm_and_si128(_mm_srli_epi32(px, 8), m),
            _mm_and_si128(_mm_srli_epi32(px, 16), m)};
}
inline __m128i luma4(const Planes4& p) {
    // 38470 G does not fit a signed 16-bit factor: it is (G << 16) - 27066 G.
    __m128i rg = _mm_or_si128(p.r, _mm_slli_epi32(p.g, 16));
    __m128i s = _mm_madd_epi16(rg, _mm_set1_epi32(int32_t(uint32_t(uint16_t(-27066)) << 16 | 19595)));
    s = _mm_add_epi32(s, _mm_madd_epi16(p.b, _mm_set1_epi32(7471)));
    s = _mm_add_epi32(s, _mm_add_epi32(_mm_slli_epi32(p.g, 16), _mm_set1_epi32(32768)));
    return _mm_srli_epi32(s, 16);
}
// Cb and Cr of the two 2x2 blocks in four columns of two rows, in lanes 0 and 2.
inline void chroma2(const Planes4& a, const Planes4& b, __m128i& cbOut, __m128i& crOut) {
    __m128i sr = _mm_add_epi32(a.r, b.r), sg = _mm_add_epi32(a.g, b.g), sb = _mm_add_epi32(a.b, b.b);
    sr = _mm_add_epi32(sr, _mm_srli_epi64(sr, 32));
    sg = _mm_add_epi32(sg, _mm_srli_epi64(sg, 32));
    sb = _mm_add_epi32(sb, _mm_srli_epi64(sb, 32));
    const __m128i bias = _mm_set1_epi32(33685504);
    __m128i rg = _mm_or_si128(sr, _mm_slli_epi32(sg, 16));
    __m128i gb = _mm_or_si128(sg, _mm_slli_epi32(sb, 16));
    __m128i cb = _mm_madd_epi16(rg, _mm_set1_epi32(int32_t(uint32_t(uint16_t(-21712)) << 16 | uint16_t(-11056))));
    cb = _mm_add_epi32(_mm_add_epi32(cb, _mm_slli_epi32(sb, 15)), bias);
    __m128i cr = _mm_madd_epi16(gb, _mm_set1_epi32(int32_t(uint32_t(uint16_t(-5328)) << 16 | uint16_t(-27440))));
    cr = _mm_add_epi32(_mm_add_epi32(cr, _mm_slli_epi32(sr, 15)), bias);
    cbOut = _mm_srai_epi32(cb, 18);
    crOut = _mm_srai_epi32(cr, 18);
}
inline __m128i evenLanes(__m128i a, __m128i b) {
    a = _mm_shuffle_epi32(a, _MM_SHUFFLE(3, 1, 2, 0));
    b = _mm_shuffle_epi32(b, _MM_SHUFFLE(3, 1, 2, 0));
    return _mm_unpacklo_epi64(a, b);
}
inline uint32_t pack4(__m128i v) {
    v = _mm_packs_epi32(v, v);
    return uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(v, v)));
}

void pairRowsSse2(const uint8_t* r0, const uint8_t* r1, int32_t w, uint8_t* y0, uint8_t* y1, uint8_t* cb,
                  uint8_t* cr) {
    int32_t x = 0;
    for (; x + 8 <= w; x += 8) {
        Planes4 a0 = split(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 4 * x)));
        Planes4 b0 = split(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 4 * x + 16)));
        Planes4 a1 = split(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 4 * x)));
        Planes4 b1 = split(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 4 * x + 16)));
        __m128i l0 = _mm_packs_epi32(luma4(a0), luma4(b0));
        __m128i l1 = _mm_packs_epi32(luma4(a1), luma4(b1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y0 + x), _mm_packus_epi16(l0, l0));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y1 + x), _mm_packus_epi16(l1, l1));
        __m128i cbA, crA, cbB, crB;
        chroma2(a0, a1, cbA, crA);
        chroma2(b0, b1, cbB, crB);
        uint32_t cb4 = pack4(evenLanes(cbA, cbB)), cr4 = pack4(evenLanes(crA, crB));
        std::memcpy(cb + x / 2, &cb4, 4);
        std::memcpy(cr + x / 2, &cr4, 4);
    }
    pairRowsScalar(r0, r1, x, w, y0, y1, cb, cr);
}

// The same steps on eight pixels a register, for processors that have AVX2.
#define ZC_AVX2 __attribute__((target("avx2")))
struct Planes8 {
    __m256i r, g, b;
};
ZC_AVX2 inline Planes8 split8(__m256i px) {
    const __m256i m = _mm256_set1_epi32(0xFF);
    return {_mm256_and_si256(px, m), _mm256_and_si256(_mm256_srli_epi32(px, 8), m),
            _mm256_and_si256(_mm256_srli_epi32(px, 16), m)};
}
ZC_AVX2 inline __m256i luma8(const Planes8& p) {
    __m256i rg = _mm256_or_si256(p.r, _mm256_slli_epi32(p.g, 16));
    __m256i s = _mm256_madd_epi16(rg, _mm256_set1_epi32(int32_t(uint32_t(uint16_t(-27066)) << 16 | 19595)));
    s = _mm256_add_epi32(s, _mm256_madd_epi16(p.b, _mm256_set1_epi32(7471)));
    s = _mm256_add_epi32(s, _mm256_add_epi32(_mm256_slli_epi32(p.g, 16), _mm256_set1_epi32(32768)));
    return _mm256_srli_epi32(s, 16);
}
ZC_AVX2 inline void chroma4(const Planes8& a, const Planes8& b, __m256i& cbOut, __m256i& crOut) {
    __m256i sr = _mm256_add_epi32(a.r, b.r), sg = _mm256_add_epi32(a.g, b.g), sb = _mm256_add_epi32(a.b, b.b);
    sr = _mm256_add_epi32(sr, _mm256_srli_epi64(sr, 32));
    sg = _mm256_add_epi32(sg, _mm256_srli_epi64(sg, 32));
    sb = _mm256_add_epi32(sb, _mm256_srli_epi64(sb, 32));
    const __m256i bias = _mm256_set1_epi32(33685504);
    __m256i rg = _mm256_or_si256(sr, _mm256_slli_epi32(sg, 16));
    __m256i gb = _mm256_or_si256(sg, _mm256_slli_epi32(sb, 16));
    __m256i cb = _mm256_madd_epi16(rg, _mm256_set1_epi32(int32_t(uint32_t(uint16_t(-21712)) << 16 | uint16_t(-11056))));
    cb = _mm256_add_epi32(_mm256_add_epi32(cb, _mm256_slli_epi32(sb, 15)), bias);
    __m256i cr = _mm256_madd_epi16(gb, _mm256_set1_epi32(int32_t(uint32_t(uint16_t(-5328)) << 16 | uint16_t(-27440))));
    cr = _mm256_add_epi32(_mm256_add_epi32(cr, _mm256_slli_epi32(sr, 15)), bias);
    cbOut = _mm256_srai_epi32(cb, 18);
    crOut = _mm256_srai_epi32(cr, 18);
}
// Eight 32-bit values of a and b in order as 16 bytes (values already within 0 .. 255 after
// the saturating packs).
ZC_AVX2 inline __m128i bytes16(__m256i a, __m256i b) {
    __m256i w = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
    __m256i v = _mm256_permute4x64_epi64(_mm256_packus_epi16(w, w), 0xD8);
    return _mm256_castsi256_si128(v);
}
// The even lanes of a and b (the chroma results), in order, as 8 bytes.
ZC_AVX2 inline uint64_t evenBytes8(__m256i a, __m256i b) {
    a = _mm256_shuffle_epi32(a, _MM_SHUFFLE(3, 1, 2, 0));
    b = _mm256_shuffle_epi32(b, _MM_SHUFFLE(3, 1, 2, 0));
    __m256i c = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(a, b), 0xD8);
    __m128i lo = _mm256_castsi256_si128(c), hi = _mm256_extracti128_si256(c, 1);
    __m128i w = _mm_packs_epi32(lo, hi);
    return uint64_t(_mm_cvtsi128_si64(_mm_packus_epi16(w, w)));
}

ZC_AVX2 void pairRowsAvx2(const uint8_t* r0, const uint8_t* r1, int32_t w, uint8_t* y0, uint8_t* y1,
                          uint8_t* cb, uint8_t* cr) {
    int32_t x = 0;
    for (; x + 16 <= w; x += 16) {
        Planes8 a0 = split8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + 4 * x)));
        Planes8 b0 = split8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + 4 * x + 32)));
        Planes8 a1 = split8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + 4 * x)));
        Planes8 b1 = split8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + 4 * x + 32)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), bytes16(luma8(a0), luma8(b0)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), bytes16(luma8(a1), luma8(b1)));
        __m256i cbA, crA, cbB, crB;
        chroma4(a0, a1, cbA, crA);
        chroma4(b0, b1, cbB, crB);
        uint64_t cb8 = evenBytes8(cbA, cbB), cr8 = evenBytes8(crA, crB);
        std::memcpy(cb + x / 2, &cb8, 8);
        std::memcpy(cr + x / 2, &cr8, 8);
    }
    pairRowsSse2(r0 + 4 * x, r1 + 4 * x, w - x, y0 + x, y1 + x, cb + x / 2, cr + x / 2);
}
#endif

// Shrinking, in two steps: each source row a destination row needs is first shrunk across,
// into 16-bit values (1/256 of a level), and kept while the next destination row needs it
// too; then the rows under a destination row are blended. Products are cut to 16 bits the
// same way in every row code (the high half of a 16 x 16-bit product), so all give the same
// bytes:
//   across:  h[i][c] = sum over j of ((src[first[i] + j][c] << 8) * w[i taps + j]) >> 16
//   down:    out[i][c] = ((sum over k of (h_k[i][c] * w_k) >> 16) + 128) >> 8

// Columns of one axis prepared for the row code, for destination pixels 0 .. n - 1 with n a
// multiple of 8 (the pixels past the picture's width take its last column's source, with no
// weight).
struct Columns {
    AreaTaps t;
    int32_t n = 0, srcW = 0;
    // `t.weight` laid out for the vector code: for every four pixels i .. i + 3 and tap pair p,
    // 32 weights: those of pixel i (taps 2p and 2p + 1, each four times, once per channel),
    // then of i + 2, i + 1 and i + 3, the order in which the AVX2 code pairs pixels.
    std::vector<uint16_t> wide;
    // Two taps, and every eight pixels' taps within sixteen source pixels (any shrink by less
    // than 1.75): the AVX2 code then picks the pixels out of two loads. For every eight pixels
    // four vectors of sixteen weights: tap 0 of pixels 0, 1 | 4, 5, tap 0 of 2, 3 | 6, 7, then
    // the same for tap 1 (each weight four times), the order in which unpacking leaves them.
    bool picked = false;
    std::vector<uint16_t> pick;
};

constexpr int kSlot[4] = {0, 2, 1, 3};

Columns prepareColumns(int32_t srcW, int32_t dstW) {
    Columns c;
    c.t = areaTaps(srcW, dstW);
    c.srcW = srcW;
    c.n = (dstW + 7) & ~7;
    const int32_t taps = c.t.taps, pairs = (taps + 1) / 2;
    c.t.first.resize(size_t(c.n), c.t.first.back());
    c.t.weight.resize(size_t(c.n) * size_t(taps), 0);
    c.wide.assign(size_t(c.n) * size_t(pairs) * 8, 0);
    for (int32_t i = 0; i < c.n; i++)
        for (int32_t j = 0; j < taps; j++) {
            const size_t at = (size_t(i / 4) * pairs + size_t(j / 2)) * 32 + size_t(kSlot[i % 4]) * 8 + (j % 2) * 4;
            for (int k = 0; k < 4; k++) c.wide[at + size_t(k)] = c.t.weight[size_t(i) * taps + j];
        }
    c.picked = taps == 2;
    for (int32_t i = 0; i < c.n && c.picked; i += 8) c.picked = c.t.first[size_t(i) + 7] + 1 - c.t.first[size_t(i)] < 16;
    if (c.picked) {
        constexpr int kPick[8] = {0, 1, 4, 5, 2, 3, 6, 7};  // pixel of each quarter-vector, in order
        c.pick.assign(size_t(c.n) * 8, 0);
        for (int32_t g = 0; g < c.n; g += 8)
            for (int j = 0; j < 2; j++)
                for (int q = 0; q < 8; q++)
                    for (int k = 0; k < 4; k++)
                        c.pick[size_t(g) * 8 + size_t(j) * 32 + size_t(q) * 4 + size_t(k)] =
                            c.t.weight[size_t(g + kPick[q]) * 2 + size_t(j)];
    }
    return c;
}

// One destination pixel across, plainly (also the vector code's way past the row's end).
inline void acrossOne(const uint8_t* row, const Columns& c, int32_t i, uint16_t* out) {
    const int32_t taps = c.t.taps, f = c.t.first[size_t(i)];
    const uint16_t* w = c.t.weight.data() + size_t(i) * taps;
    for (int k = 0; k < 4; k++) {
        uint32_t s = 0;
        for (int32_t j = 0; j < taps && f + j < c.srcW; j++) s += (uint32_t(row[4 * (f + j) + k]) << 8) * w[j] >> 16;
        out[4 * i + k] = uint16_t(s);
    }
}

// A source row shrunk across into c.n pixels of 16-bit values; `scratch` holds 4 (srcW + taps
// + 2) values for the row code that widens the row first.
using Across = void (*)(const uint8_t* row, const Columns& c, uint16_t* scratch, uint16_t* out);
// The blend down of `count` rows of `values` 16-bit values into bytes (values a multiple of 32).
using Down = void (*)(const uint16_t* const* rows, const uint16_t* w, int32_t count, int32_t values, uint8_t* out);

void acrossPlain(const uint8_t* row, const Columns& c, uint16_t*, uint16_t* out) {
    for (int32_t i = 0; i < c.n; i++) acrossOne(row, c, i, out);
}

void downPlain(const uint16_t* const* rows, const uint16_t* w, int32_t count, int32_t values, uint8_t* out) {
    for (int32_t x = 0; x < values; x++) {
        uint32_t s = 0;
        for (int32_t k = 0; k < count; k++) s += uint32_t(rows[k][x]) * w[k] >> 16;
        out[x] = uint8_t((s + 128) >> 8);
    }
}

#if defined(__SSE2__)
// The row widened to 16-bit values << 8, zero past its end, for the pairwise loads below.
void widen(const uint8_t* row, int32_t srcW, int32_t taps, uint16_t* scratch) {
    const int32_t bytes = srcW * 4;
    const __m128i zero = _mm_setzero_si128();
    int32_t x = 0;
    for (; x + 16 <= bytes; x += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(scratch + x), _mm_unpacklo_epi8(zero, v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(scratch + x + 8), _mm_unpackhi_epi8(zero, v));
    }
    for (; x < bytes; x++) scratch[x] = uint16_t(row[x] << 8);
    std::fill(scratch + bytes, scratch + bytes + 4 * (taps + 2), uint16_t(0));
}

void acrossSse2(const uint8_t* row, const Columns& c, uint16_t* scratch, uint16_t* out) {
    widen(row, c.srcW, c.t.taps, scratch);
    const int32_t pairs = (c.t.taps + 1) / 2;
    const int32_t* first = c.t.first.data();
    for (int32_t i = 0; i < c.n; i += 4) {
        const uint16_t* wg = c.wide.data() + size_t(i / 4) * pairs * 32;
        __m128i px[4];
        for (int q = 0; q < 4; q++) {
            __m128i acc = _mm_setzero_si128();
            for (int32_t p = 0; p < pairs; p++) {
                const __m128i v =
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(scratch + 4 * size_t(first[i + q] + 2 * p)));
                const __m128i wv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wg + p * 32 + kSlot[q] * 8));
                acc = _mm_add_epi16(acc, _mm_mulhi_epu16(v, wv));
            }
            px[q] = _mm_add_epi16(acc, _mm_srli_si128(acc, 8));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * size_t(i)), _mm_unpacklo_epi64(px[0], px[1]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * size_t(i) + 8), _mm_unpacklo_epi64(px[2], px[3]));
    }
}

void downSse2(const uint16_t* const* rows, const uint16_t* w, int32_t count, int32_t values, uint8_t* out) {
    const __m128i half = _mm_set1_epi16(128);
    for (int32_t x = 0; x < values; x += 16) {
        __m128i a = _mm_setzero_si128(), b = _mm_setzero_si128();
        for (int32_t k = 0; k < count; k++) {
            const __m128i wk = _mm_set1_epi16(int16_t(w[k]));
            a = _mm_add_epi16(a, _mm_mulhi_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + x)), wk));
            b = _mm_add_epi16(b, _mm_mulhi_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + x + 8)), wk));
        }
        a = _mm_srli_epi16(_mm_add_epi16(a, half), 8);
        b = _mm_srli_epi16(_mm_add_epi16(b, half), 8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(a, b));
    }
}

ZC_AVX2 inline __m256i two16(const uint16_t* lo, const uint16_t* hi) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

ZC_AVX2 void acrossAvx2(const uint8_t* row, const Columns& c, uint16_t* scratch, uint16_t* out) {
    const int32_t* first = c.t.first.data();
    if (c.picked) {
        const __m256i seven = _mm256_set1_epi32(7), one = _mm256_set1_epi32(1), zero = _mm256_setzero_si256();
        for (int32_t i = 0; i < c.n; i += 8) {
            const int32_t f = first[i];
            if (f + 16 > c.srcW) {
                for (int32_t k = i; k < c.n; k++) acrossOne(row, c, k, out);
                return;
            }
            const uint8_t* p = row + 4 * size_t(f);
            // The next source row follows this one in memory and is shrunk next: asking for it
            // now overlaps its wait for memory with this row's arithmetic. (A prefetch past
            // the picture's end does no harm.)
            _mm_prefetch(reinterpret_cast<const char*>(p + 4 * size_t(c.srcW) + 64), _MM_HINT_T0);
            const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
            const __m256i i0 = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + i)),
                                                _mm256_set1_epi32(f));
            const __m256i i1 = _mm256_add_epi32(i0, one);
            // vpermd looks at the low three bits of each index; indexes 8 .. 15 take from `hi`.
            const __m256i t0 = _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(lo, i0),
                                                  _mm256_permutevar8x32_epi32(hi, i0), _mm256_cmpgt_epi32(i0, seven));
            const __m256i t1 = _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(lo, i1),
                                                  _mm256_permutevar8x32_epi32(hi, i1), _mm256_cmpgt_epi32(i1, seven));
            const __m256i* w = reinterpret_cast<const __m256i*>(c.pick.data() + size_t(i) * 8);
            const __m256i a = _mm256_add_epi16(_mm256_mulhi_epu16(_mm256_unpacklo_epi8(zero, t0), _mm256_loadu_si256(w)),
                                               _mm256_mulhi_epu16(_mm256_unpacklo_epi8(zero, t1), _mm256_loadu_si256(w + 2)));
            const __m256i b = _mm256_add_epi16(_mm256_mulhi_epu16(_mm256_unpackhi_epi8(zero, t0), _mm256_loadu_si256(w + 1)),
                                               _mm256_mulhi_epu16(_mm256_unpackhi_epi8(zero, t1), _mm256_loadu_si256(w + 3)));
            // a: pixels 0, 1 | 4, 5; b: 2, 3 | 6, 7.
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * size_t(i)), _mm256_permute2x128_si256(a, b, 0x20));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * size_t(i) + 16), _mm256_permute2x128_si256(a, b, 0x31));
        }
        return;
    }
    widen(row, c.srcW, c.t.taps, scratch);
    const int32_t pairs = (c.t.taps + 1) / 2;
    for (int32_t i = 0; i < c.n; i += 4) {
        const uint16_t* wg = c.wide.data() + size_t(i / 4) * pairs * 32;
        const int32_t* f = first + i;
        // Pixels i and i + 2 in one register, i + 1 and i + 3 in the other.
        __m256i a = _mm256_setzero_si256(), b = _mm256_setzero_si256();
        for (int32_t p = 0; p < pairs; p++) {
            const __m256i va = two16(scratch + 4 * size_t(f[0] + 2 * p), scratch + 4 * size_t(f[2] + 2 * p));
            const __m256i vb = two16(scratch + 4 * size_t(f[1] + 2 * p), scratch + 4 * size_t(f[3] + 2 * p));
            a = _mm256_add_epi16(a, _mm256_mulhi_epu16(va, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wg + p * 32))));
            b = _mm256_add_epi16(b, _mm256_mulhi_epu16(vb, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wg + p * 32 + 16))));
        }
        a = _mm256_add_epi16(a, _mm256_srli_si256(a, 8));
        b = _mm256_add_epi16(b, _mm256_srli_si256(b, 8));
        // Lane 0: pixels i, i + 1; lane 1: i + 2, i + 3.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * size_t(i)), _mm256_unpacklo_epi64(a, b));
    }
}

ZC_AVX2 inline __m256i at(const uint16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

ZC_AVX2 void downAvx2(const uint16_t* const* rows, const uint16_t* w, int32_t count, int32_t values, uint8_t* out) {
    const __m256i half = _mm256_set1_epi16(128);
    if (count == 2) {
        const __m256i w0 = _mm256_set1_epi16(int16_t(w[0])), w1 = _mm256_set1_epi16(int16_t(w[1]));
        const uint16_t *r0 = rows[0], *r1 = rows[1];
        for (int32_t x = 0; x < values; x += 32) {
            __m256i a = _mm256_add_epi16(_mm256_mulhi_epu16(at(r0 + x), w0), _mm256_mulhi_epu16(at(r1 + x), w1));
            __m256i b = _mm256_add_epi16(_mm256_mulhi_epu16(at(r0 + x + 16), w0), _mm256_mulhi_epu16(at(r1 + x + 16), w1));
            a = _mm256_srli_epi16(_mm256_add_epi16(a, half), 8);
            b = _mm256_srli_epi16(_mm256_add_epi16(b, half), 8);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8));
        }
        return;
    }
    for (int32_t x = 0; x < values; x += 32) {
        __m256i a = _mm256_setzero_si256(), b = _mm256_setzero_si256();
        for (int32_t k = 0; k < count; k++) {
            const __m256i wk = _mm256_set1_epi16(int16_t(w[k]));
            a = _mm256_add_epi16(a, _mm256_mulhi_epu16(at(rows[k] + x), wk));
            b = _mm256_add_epi16(b, _mm256_mulhi_epu16(at(rows[k] + x + 16), wk));
        }
        a = _mm256_srli_epi16(_mm256_add_epi16(a, half), 8);
        b = _mm256_srli_epi16(_mm256_add_epi16(b, half), 8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8));
    }
}
#endif

using PairRows = void (*)(const uint8_t*, const uint8_t*, int32_t, uint8_t*, uint8_t*, uint8_t*, uint8_t*);

void pairRowsPlain(const uint8_t* r0, const uint8_t* r1, int32_t w, uint8_t* y0, uint8_t* y1, uint8_t* cb,
                   uint8_t* cr) {
    pairRowsScalar(r0, r1, 0, w, y0, y1, cb, cr);
}

struct Kernel {
    const char* name;
    PairRows fn;
    Across across;
    Down down;
    bool (*usable)();
};
const Kernel kKernels[] = {
#if defined(__SSE2__)
    {"avx2", pairRowsAvx2, acrossAvx2, downAvx2,
     [] { __builtin_cpu_init(); return bool(__builtin_cpu_supports("avx2")); }},
    {"sse2", pairRowsSse2, acrossSse2, downSse2, [] { return true; }},
#endif
    {"plain", pairRowsPlain, acrossPlain, downPlain, [] { return true; }},
};

const Kernel* bestKernel() {
    for (const Kernel& k : kKernels)
        if (k.usable()) return &k;
    return &kKernels[std::size(kKernels) - 1];
}
std::atomic<const Kernel*> g_kernel{bestKernel()};

}  // namespace

bool useRowKernel(std::string_view name) {
    for (const Kernel& k : kKernels)
        if (name == k.name && k.usable()) {
            g_kernel = &k;
            return true;
        }
    return false;
}

void convertRowPair(const uint8_t* r0, const uint8_t* r1, int32_t w, uint8_t* y0, uint8_t* y1, uint8_t* cb,
                    uint8_t* cr) {
    g_kernel.load(std::memory_order_relaxed)->fn(r0, r1, w, y0, y1, cb, cr);
}

void convRowsReference(const RgbaPicture& pic, YccPicture& ycc, int32_t fromRow, int32_t toRow) {
    const uint8_t* src = pic.px.data();
    const int32_t dstW = ycc.width;
    for (int32_t y = fromRow; y < toRow; y += 2) {
        for (int32_t x = 0; x + 1 < dstW; x += 2) {
            int64_t sr = 0, sg = 0, sb = 0;
            for (int dy = 0; dy < 2; dy++) {
                for (int dx = 0; dx < 2; dx++) {
                    const uint8_t* p = src + (size_t(y + dy) * pic.width + size_t(x + dx)) * 4;
                    int64_t r = p[0], g = p[1], b = p[2];
                    ycc.y[size_t(y + dy) * dstW + x + dx] = uint8_t((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
                    sr += r;
                    sg += g;
                    sb += b;
                }
            }
            size_t c = size_t(y / 2) * (dstW / 2) + x / 2;
            ycc.cb[c] = clamp8((32768 * sb - 11056 * sr - 21712 * sg + 33685504) >> 18);
            ycc.cr[c] = clamp8((32768 * sr - 27440 * sg - 5328 * sb + 33685504) >> 18);
        }
    }
}

struct RowConverter::Shrink {
    int32_t srcW, srcH, dstW, dstH;
    Columns cols;
    AreaTaps rows;
};

RowConverter::RowConverter(const RgbaPicture& pic, int64_t maxw, YccPicture& out) : pic_(pic), out_(out) {
    auto [w, h] = outputSize(pic.width, pic.height, maxw);
    if (w <= 0 || h <= 0) w = h = 0;
    out.width = w;
    out.height = h;
    // A reused picture of the same size keeps its planes: no allocation, no clearing.
    out.y.resize(size_t(w) * h);
    out.cb.resize(size_t(w / 2) * (h / 2));
    out.cr.resize(out.cb.size());
    // A width limit that leaves the size as it is (an odd width one over it) shrinks nothing:
    // such a picture is converted pixel for pixel, as without the limit.
    if (w == 0 || std::make_pair(w, h) == outputSize(pic.width, pic.height, 0)) return;
    // Every capture of a screen shrinks by the same taps: the last ones are kept for the next.
    static std::mutex lastLock;
    static std::shared_ptr<const Shrink> last;
    std::lock_guard<std::mutex> g(lastLock);
    if (!last || last->srcW != pic.width || last->srcH != pic.height || last->dstW != w || last->dstH != h)
        last = std::make_shared<const Shrink>(
            Shrink{pic.width, pic.height, w, h, prepareColumns(pic.width, w), areaTaps(pic.height, h)});
    shrink_ = last;
}

void RowConverter::rows(int32_t from, int32_t to) const {
    to = std::min(to, out_.height);
    if (from >= to) return;
    const Kernel& k = *g_kernel.load(std::memory_order_relaxed);
    const int32_t dstW = out_.width, srcW = pic_.width;
    const auto planes = [&](int32_t y) {
        return std::make_tuple(out_.y.data() + size_t(y) * dstW, out_.y.data() + size_t(y + 1) * dstW,
                               out_.cb.data() + size_t(y / 2) * (dstW / 2), out_.cr.data() + size_t(y / 2) * (dstW / 2));
    };
    const size_t stride = size_t(srcW) * 4;
    if (!shrink_) {
        for (int32_t y = from; y < to; y += 2) {
            const auto [y0, y1, cb, cr] = planes(y);
            k.fn(pic_.px.data() + size_t(y) * stride, pic_.px.data() + size_t(y + 1) * stride, dstW, y0, y1, cb, cr);
        }
        return;
    }
    const Columns& cols = shrink_->cols;
    const AreaTaps& down = shrink_->rows;
    // Source rows shrunk across, each kept in slot (row mod slots): a destination row's rows
    // are consecutive and share at most one with the next one's, so none still needed is
    // overwritten.
    const size_t slots = size_t(down.taps) + 1, rowValues = size_t(cols.n) * 4;
    // Left as they come: every value is written before it is read (a band's worth of clearing
    // would cost more than some of its rows).
    const std::unique_ptr<uint16_t[]> across(new uint16_t[slots * rowValues]);
    std::vector<int32_t> held(slots, -1);
    const std::unique_ptr<uint16_t[]> scratch(new uint16_t[(size_t(srcW) + size_t(cols.t.taps) + 2) * 4]);
    const std::unique_ptr<uint8_t[]> rgba(new uint8_t[rowValues * 2]);
    std::vector<const uint16_t*> src(size_t(down.taps));
    std::vector<uint16_t> ws(size_t(down.taps));
    for (int32_t y = from; y < to; y += 2) {
        for (int32_t d = 0; d < 2; d++) {
            const int32_t row = y + d;
            int32_t count = 0;
            for (int32_t j = 0; j < down.taps; j++) {
                const int32_t sr = down.first[size_t(row)] + j;
                const uint16_t w = down.weight[size_t(row) * down.taps + j];
                if (w == 0 || sr >= pic_.height) continue;
                const size_t slot = size_t(sr) % slots;
                uint16_t* h = across.get() + slot * rowValues;
                if (held[slot] != sr) {
                    k.across(pic_.px.data() + size_t(sr) * stride, cols, scratch.get(), h);
                    held[slot] = sr;
                }
                src[size_t(count)] = h;
                ws[size_t(count++)] = w;
            }
            k.down(src.data(), ws.data(), count, int32_t(rowValues), rgba.get() + size_t(d) * rowValues);
        }
        const auto [y0, y1, cb, cr] = planes(y);
        k.fn(rgba.get(), rgba.get() + rowValues, dstW, y0, y1, cb, cr);
    }
}

void toYCbCrInto(const RgbaPicture& pic, int64_t maxw, YccPicture& out, unsigned tasks, uint64_t order) {
    const RowConverter conv(pic, maxw, out);
    if (out.width == 0) return;
    const auto ranges = rowSplit(out.height, tasks);
    TaskPool::shared().run(order, ranges.size(), [&](size_t i) { conv.rows(ranges[i].first, ranges[i].second); });
}

YccPicture toYCbCr(const RgbaPicture& pic, int64_t maxw, unsigned tasks, uint64_t order) {
    YccPicture out;
    toYCbCrInto(pic, maxw, out, tasks, order);
    return out;
}

unsigned rowTaskCount() { return std::max(1u, std::thread::hardware_concurrency()); }

YccPicture toYCbCr(const RgbaPicture& pic, int64_t maxw) { return toYCbCr(pic, maxw, rowTaskCount()); }

}  // namespace zc
