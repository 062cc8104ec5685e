// Baseline 4:2:0 JPEG straight from YCbCr planes: the encoder takes the planes as they are,
// so the colour conversion is done once, by toYCbCr.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/bytes.h"
#include "host/picture/ycc.h"

namespace zc {

// One per task; reuses its output buffer for every picture.
class JpegEncoder {
public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // Encodes at quality q (1 .. 100). Returns the length of the result in data(); 0 when the
    // encoder produced nothing (an empty picture, for one).
    size_t encode(const YccView& v, int q);
    const uint8_t* data() const { return buf_; }

private:
    void* handle_ = nullptr;
    unsigned char* buf_ = nullptr;
    unsigned long cap_ = 0;
};

// An encoder lent from a process-wide pool for the length of one task, so short tasks do not
// set one up per picture. (Not thread_local: MinGW's static runtime can crash running such
// destructors at thread exit.)
class PooledEncoder {
public:
    PooledEncoder();
    ~PooledEncoder();
    PooledEncoder(const PooledEncoder&) = delete;
    PooledEncoder& operator=(const PooledEncoder&) = delete;
    JpegEncoder& operator*() { return *enc_; }
    JpegEncoder* operator->() { return enc_.get(); }

private:
    std::unique_ptr<JpegEncoder> enc_;
};

// The encoded bytes of one picture in a block of their own.
Bytes encodeJpeg(const YccView& v, int q);

// Rows per strip for encodeInStrips: a multiple of 16 (one row of 4:2:0 blocks) and at least
// 32, about a third of each thread's share of the picture, so a picture is shared out evenly
// even when a thread is held up; 0 when the picture is better encoded whole (too small, or too
// wide for the restart interval field).
int32_t stripRows(int32_t width, int32_t height, unsigned threads);

// The picture cut into strips of `rows` rows, encoded at the same time on the picture task
// pool (at `order`), and joined into one baseline JPEG: the strips' entropy-coded data one
// after the other with restart markers in between, under one header of the full size. Every
// strip starts on a block row and with fresh DC predictions, exactly what a restart interval
// of one strip means, so the picture decodes to the same pixels as a whole encode. Strips
// that cannot be joined are given up for a whole encode; empty when that fails too.
// `fill`, when given, is called for each strip's rows (y0, y1) right before they are encoded,
// on the same thread: the rows of `v` need not hold the picture before that, and a strip
// converted just before its encode is still in that core's cache. `headroom` bytes are left
// free at the front of the result, for a message header.
Bytes encodeInStrips(const YccView& v, int q, int32_t rows, uint64_t order,
                     const std::function<void(int32_t, int32_t)>& fill = {}, size_t headroom = 0);

// Rows of every strip a StripCache encodes: one fixed height, so the strips of any two
// pictures of the same size line up (the band height of the delta path).
inline constexpr int32_t kCachedStripRows = 64;

// The strips of the last few pictures encoded through it, so that a picture that differs from
// an earlier one of the same size and quality only in some strips costs the encode of those
// strips alone. Every strip of kCachedStripRows rows starts on a block row with fresh DC
// predictions (a restart interval of one strip), so its entropy-coded data depends only on its
// own pixels, the quality and the width: a strip kept from another capture is joined as it is
// wherever that capture's rows equal this one's. Pictures are told apart by their size,
// quality and `source` (whatever else decides their pixels: the captured monitor's size); a
// picture of another one misses. Thread-safe: several workers encode through one cache, in any
// order of captures.
class StripCache {
public:
    // `pictures`: how many different (size, quality, source) pictures keep their strips.
    explicit StripCache(size_t pictures = 4);
    ~StripCache();
    StripCache(const StripCache&) = delete;
    StripCache& operator=(const StripCache&) = delete;

    // Which strips of this picture may differ from those of capture `other`, one flag per strip
    // (true: may differ). Anything but one flag per strip counts as all of them.
    using Changed = std::function<std::vector<bool>(uint64_t other)>;
    struct Result {
        Bytes bytes;         // as encodeInStrips gives it, `headroom` bytes free at the front
        size_t strips = 0;   // strips the picture has (1: encoded whole)
        size_t encoded = 0;  // of those, encoded now rather than taken from the cache
    };
    // Encodes `v`, capture `seq`'s picture, at quality q in strips of kCachedStripRows rows,
    // joined like encodeInStrips's, which it decodes exactly like. Only the strips `changed`
    // says may differ from the capture their cached copy was made from are encoded (on the
    // picture task pool, at order `seq`); `fill` is called for the rows of those strips alone,
    // right before their encode, so only they need hold the picture. A picture of one strip,
    // or too wide for the restart interval field, is encoded whole and not kept. Strips made
    // now are kept for the next picture, under `seq`.
    Result encode(const YccView& v, int q, uint64_t seq, uint64_t source, const Changed& changed,
                  const std::function<void(int32_t, int32_t)>& fill = {}, size_t headroom = 0);

private:
    struct Entry;
    const size_t pictures_;
    std::mutex m_;
    uint64_t uses_ = 0;
    std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace zc
