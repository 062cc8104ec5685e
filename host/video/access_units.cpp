#include "host/video/access_units.h"

#include <algorithm>
#include <cstring>

#include "host/video/publish.h"

namespace zc {

namespace {
constexpr size_t kReadSize = 64 * 1024;
constexpr size_t kInitialBuffer = 1024 * 1024;
}  // namespace

AuCutter::AuCutter(bool hevc, AuSink sink) : hevc_(hevc), sink_(std::move(sink)) {
    buf_.reserve(kInitialBuffer);
    au_.resize(kVFrameHeader);
}

void AuCutter::feed(const uint8_t* data, size_t n) {
    buf_.insert(buf_.end(), data, data + n);
    scan();
}

bool AuCutter::pull(const std::function<size_t(void* buf, size_t n)>& read) {
    size_t old = buf_.size();
    buf_.resize(old + kReadSize);
    size_t n = read(buf_.data() + old, kReadSize);
    buf_.resize(old + n);
    if (n == 0) return false;
    scan();
    return true;
}

void AuCutter::scan() {
    const uint8_t* b = buf_.data();
    const size_t size = buf_.size();
    // A start code is 00 00 01; the 01 is rare in coded data, so look for it with memchr and
    // check the two bytes before it instead of testing every byte.
    size_t i = scan_;
    while (i + 3 <= size) {
        const void* hit = std::memchr(b + i + 2, 0x01, size - i - 2);
        if (!hit) break;
        size_t one = size_t(static_cast<const uint8_t*>(hit) - b);
        if (b[one - 1] != 0 || b[one - 2] != 0) {
            i = one - 1;  // the 01 cannot end a start code; the next one may start at one - 1
            continue;
        }
        size_t zero = one - 2;
        size_t start = zero;
        if (zero > 0 && b[zero - 1] == 0 && long(zero - 1) >= cur_) start = zero - 1;
        if (cur_ >= 0) nal(size_t(cur_), start, curCode_);
        cur_ = long(start);
        curCode_ = one + 1 - start;
        i = one + 1;
    }
    scan_ = std::max(i, size >= 2 ? size - 2 : size_t(0));
    // Drop what is done with: everything before the incomplete unit, or, before the first start
    // code, everything but the bytes that may still begin one.
    size_t keepFrom = cur_ >= 0 ? size_t(cur_) : (size > 3 ? size - 3 : 0);
    if (keepFrom > 0) {
        buf_.erase(buf_.begin(), buf_.begin() + long(keepFrom));
        scan_ -= std::min(scan_, keepFrom);
        if (cur_ >= 0) cur_ -= long(keepFrom);
    }
}

void AuCutter::nal(size_t begin, size_t end, size_t codeLen) {
    if (begin + codeLen >= end) return;  // nothing after the start code
    const uint8_t h = buf_[begin + codeLen];
    const int type = hevc_ ? (h >> 1) & 0x3F : h & 0x1F;
    const bool delimiter = hevc_ ? type == 35 : type == 9;
    if (delimiter) {
        if (au_.size() > kVFrameHeader) {
            Bytes done;
            done.reserve(kVFrameHeader + (end - begin) + au_.size());
            done.swap(au_);
            sink_(std::move(done), key_);
        }
        au_.clear();
        au_.resize(kVFrameHeader);
        key_ = false;
    }
    if (hevc_ ? (type >= 16 && type <= 23) : type == 5) key_ = true;
    au_.insert(au_.end(), buf_.begin() + long(begin), buf_.begin() + long(end));
}

void readAUs(const std::function<size_t(void* buf, size_t n)>& read, bool hevc, const AuSink& sink) {
    AuCutter cut(hevc, sink);
    while (cut.pull(read)) {
    }
}

void readAUs(const std::function<size_t(void* buf, size_t n)>& read, bool hevc) {
    readAUs(read, hevc, [hevc](Bytes&& frame, bool key) { vPublishFrame(std::move(frame), key, hevc); });
}

}  // namespace zc
