#include "host/picture/jpeg.h"

#include <turbojpeg.h>

#include <mutex>
#include <vector>

namespace zc {

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
    if (buf_) tjFree(buf_);
    if (handle_) tjDestroy(static_cast<tjhandle>(handle_));
}

size_t JpegEncoder::encode(const YccView& v, int q) {
    if (!handle_ || v.width <= 0 || v.height <= 0) return 0;
    unsigned long need = tjBufSize(v.width, v.height, TJSAMP_420);
    if (need > cap_) {
        if (buf_) tjFree(buf_);
        buf_ = tjAlloc(int(need));
        cap_ = buf_ ? need : 0;
        if (!buf_) return 0;
    }
    const unsigned char* planes[3] = {v.y, v.cb, v.cr};
    int strides[3] = {v.strideY, v.strideC, v.strideC};
    unsigned char* out = buf_;
    unsigned long size = cap_;
    if (tjCompressFromYUVPlanes(static_cast<tjhandle>(handle_), planes, v.width, strides, v.height, TJSAMP_420,
                                &out, &size, q, TJFLAG_NOREALLOC) != 0)
        return 0;
    return size_t(size);
}

namespace {
std::mutex g_poolMx;
std::vector<std::unique_ptr<JpegEncoder>> g_pool;
}  // namespace

PooledEncoder::PooledEncoder() {
    {
        std::lock_guard<std::mutex> g(g_poolMx);
        if (!g_pool.empty()) {
            enc_ = std::move(g_pool.back());
            g_pool.pop_back();
        }
    }
    if (!enc_) enc_ = std::make_unique<JpegEncoder>();
}

PooledEncoder::~PooledEncoder() {
    std::lock_guard<std::mutex> g(g_poolMx);
    g_pool.push_back(std::move(enc_));
}

Bytes encodeJpeg(const YccView& v, int q) {
    PooledEncoder enc;
    size_t n = enc->encode(v, q);
    return Bytes(enc->data(), enc->data() + n);
}

}  // namespace zc
