#include "host/link/hub.h"

namespace zc {

Hub& pictureHub() {
    static Hub h(0);
    return h;
}

Hub& auxHub() {
    static Hub h(256);
    return h;
}

std::atomic<int32_t> videoViewers{0};
std::atomic<int32_t> deltaViewers{0};
std::atomic<int32_t> pictureViewers{0};
std::atomic<uint64_t> msgCounts[256];

}  // namespace zc
