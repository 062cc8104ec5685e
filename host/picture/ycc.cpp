#include "host/picture/ycc.h"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <cstring>
#include <iterator>
#include <thread>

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

std::vector<uint32_t> columnMap(int32_t srcW, int32_t dstW) {
    std::vector<uint32_t> map(size_t(std::max(dstW, 0)));
    for (int32_t i = 0; i < dstW; i++) map[size_t(i)] = uint32_t(4 * (int64_t(srcW) * i / dstW));
    return map;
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

// Pixels `map[0 .. n)` (byte offsets) of a source row of `rowBytes` bytes, one after another.
using Gather = void (*)(const uint8_t* row, size_t rowBytes, const uint32_t* map, int32_t n, uint8_t* out);

void gatherPlain(const uint8_t* row, size_t, const uint32_t* map, int32_t n, uint8_t* out) {
    for (int32_t i = 0; i < n; i++) std::memcpy(out + 4 * i, row + map[i], 4);
}

#if defined(__SSE2__)
// Eight pixels a step when they lie within sixteen source pixels, which holds for any picture
// shrunk to more than half its width (1920 to 1600 is the default): two loads and two
// permutes instead of eight loads and stores. Other steps, and those whose sixteen pixels
// would reach past the row, take the pixels one by one.
ZC_AVX2 void gatherAvx2(const uint8_t* row, size_t rowBytes, const uint32_t* map, int32_t n, uint8_t* out) {
    const __m256i seven = _mm256_set1_epi32(7);
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint32_t first = map[i];
        if (map[i + 7] - first >= 64 || first + 64 > rowBytes) {
            gatherPlain(row, rowBytes, map + i, 8, out + 4 * i);
            continue;
        }
        const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(map + i));
        const __m256i idx = _mm256_srli_epi32(_mm256_sub_epi32(at, _mm256_set1_epi32(int32_t(first))), 2);
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + first));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + first + 32));
        // vpermd looks at the low three bits of each index; indexes 8 .. 15 take from `hi`.
        const __m256i px = _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(lo, idx),
                                              _mm256_permutevar8x32_epi32(hi, idx), _mm256_cmpgt_epi32(idx, seven));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i), px);
    }
    gatherPlain(row, rowBytes, map + i, n - i, out + 4 * i);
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
    Gather gather;
    bool (*usable)();
};
const Kernel kKernels[] = {
#if defined(__SSE2__)
    {"avx2", pairRowsAvx2, gatherAvx2, [] { __builtin_cpu_init(); return bool(__builtin_cpu_supports("avx2")); }},
    {"sse2", pairRowsSse2, gatherPlain, [] { return true; }},
#endif
    {"plain", pairRowsPlain, gatherPlain, [] { return true; }},
};

const Kernel* bestKernel() {
    for (const Kernel& k : kKernels)
        if (k.usable()) return &k;
    return &kKernels[std::size(kKernels) - 1];
}
std::atomic<const Kernel*> g_kernel{bestKernel()};

bool isIdentity(const std::vector<uint32_t>& map, int32_t dstW) {
    for (int32_t i = 0; i < dstW; i++)
        if (map[size_t(i)] != uint32_t(4 * i)) return false;
    return true;
}

}  // namespace

bool useRowKernel(std::string_view name) {
    for (const Kernel& k : kKernels)
        if (name == k.name && k.usable()) {
            g_kernel = &k;
            return true;
        }
    return false;
}

void convRows(const RgbaPicture& pic, YccPicture& ycc, const std::vector<uint32_t>& colMap, int32_t srcW,
              int32_t srcH, int32_t dstW, int32_t dstH, int32_t fromRow, int32_t toRow) {
    const bool direct = isIdentity(colMap, dstW);
    const size_t srcStride = size_t(srcW) * 4;
    const Kernel& k = *g_kernel.load(std::memory_order_relaxed);
    for (int32_t y = fromRow; y < toRow; y += 2) {
        int32_t s0 = int32_t(int64_t(srcH) * y / dstH), s1 = int32_t(int64_t(srcH) * (y + 1) / dstH);
        const uint8_t* r0 = pic.px.data() + size_t(s0) * srcStride;
        const uint8_t* r1 = pic.px.data() + size_t(s1) * srcStride;
        uint8_t* y0 = ycc.y.data() + size_t(y) * dstW;
        uint8_t* y1 = ycc.y.data() + size_t(y + 1) * dstW;
        uint8_t* cb = ycc.cb.data() + size_t(y / 2) * (dstW / 2);
        uint8_t* cr = ycc.cr.data() + size_t(y / 2) * (dstW / 2);
        if (direct) {
            k.fn(r0, r1, dstW, y0, y1, cb, cr);
            continue;
        }
        // A scaled picture's pixels are gathered through the column map a few at a time, right
        // before the kernel converts them: the reads from memory then overlap the arithmetic
        // instead of a whole row's gathering waiting for memory on its own.
        constexpr int32_t kChunk = 256;
        alignas(32) uint8_t g0[kChunk * 4], g1[kChunk * 4];
        const uint32_t* map = colMap.data();
        for (int32_t x = 0; x < dstW; x += kChunk) {
            const int32_t n = std::min(kChunk, dstW - x);
            k.gather(r0, srcStride, map + x, n, g0);
            k.gather(r1, srcStride, map + x, n, g1);
            k.fn(g0, g1, n, y0 + x, y1 + x, cb + x / 2, cr + x / 2);
        }
    }
}

void convRowsReference(const RgbaPicture& pic, YccPicture& ycc, const std::vector<uint32_t>& colMap,
                       int32_t srcW, int32_t srcH, int32_t dstW, int32_t dstH, int32_t fromRow,
                       int32_t toRow) {
    const uint8_t* src = pic.px.data();
    for (int32_t y = fromRow; y < toRow; y += 2) {
        for (int32_t x = 0; x + 1 < dstW; x += 2) {
            int64_t sr = 0, sg = 0, sb = 0;
            for (int dy = 0; dy < 2; dy++) {
                int64_t srow = int64_t(srcH) * (y + dy) / dstH;
                for (int dx = 0; dx < 2; dx++) {
                    const uint8_t* p = src + srow * srcW * 4 + colMap[size_t(x + dx)];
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

RowConverter::RowConverter(const RgbaPicture& pic, int64_t maxw, YccPicture& out) : pic_(pic), out_(out) {
    auto [w, h] = outputSize(pic.width, pic.height, maxw);
    if (w <= 0 || h <= 0) w = h = 0;
    out.width = w;
    out.height = h;
    // A reused picture of the same size keeps its planes: no allocation, no clearing.
    out.y.resize(size_t(w) * h);
    out.cb.resize(size_t(w / 2) * (h / 2));
    out.cr.resize(out.cb.size());
    if (w > 0) map_ = columnMap(pic.width, w);
}

void RowConverter::rows(int32_t from, int32_t to) const {
    to = std::min(to, out_.height);
    if (from >= to) return;
    convRows(pic_, out_, map_, pic_.width, pic_.height, out_.width, out_.height, from, to);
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
