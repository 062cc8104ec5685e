#include "vrdriver/link_parser.h"

#include "base/bytes.h"

namespace zc::vrd {

void LinkParser::feed(const uint8_t* data, size_t n, const Handler& onFrame) {
    buf_.insert(buf_.end(), data, data + n);
    size_t pos = 0;
    while (buf_.size() - pos >= 5) {
        uint32_t len = getU32(&buf_[pos + 1]);
        if (len > kMaxHostFrame) {
            buf_.clear();
            return;
        }
        if (buf_.size() - pos < size_t(5) + len) break;
        onFrame(buf_[pos], buf_.data() + pos + 5, len);
        pos += size_t(5) + len;
    }
    buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(pos));
}

}  // namespace zc::vrd
