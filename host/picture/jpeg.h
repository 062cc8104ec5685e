// Baseline 4:2:0 JPEG straight from YCbCr planes: the encoder takes the planes as they are,
// so the colour conversion is done once, by toYCbCr.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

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

}  // namespace zc
