#include "host/picture/grab.h"

#include <fmt/format.h>

#include <mutex>

#include "host/core/log.h"

namespace zc {

namespace {
std::mutex g_statusMx;
std::string g_status = "starting";
}  // namespace

std::string captureStatusText() {
    std::lock_guard<std::mutex> g(g_statusMx);
    return g_status;
}

void setCaptureStatus(std::string text) {
    std::lock_guard<std::mutex> g(g_statusMx);
    g_status = std::move(text);
}

bool looksBlack(const Bytes& px) {
    size_t n = px.size() / 4;
    size_t step = n / 400 ? n / 400 : 1;
    for (size_t i = 0; i < n; i += step)
        if (px[4 * i] | px[4 * i + 1] | px[4 * i + 2]) return false;
    return true;
}

void bgrxToRgba(Bytes& px) {
    for (size_t i = 0; i + 3 < px.size(); i += 4) {
        std::swap(px[i], px[i + 2]);
        px[i + 3] = 255;
    }
}

MethodGrabber::MethodGrabber(GrabAttempt attempt, std::function<void(std::string_view)> log)
    : attempt_(std::move(attempt)), log_(log ? std::move(log) : [](std::string_view s) { logLine(s); }) {}

Grab MethodGrabber::grab(int64_t index) {
    const Rect r = grabRect(index);
    static constexpr int kAll[] = {0, 1, 2, 3};
    const int remembered[] = {method_};
    const int* begin = method_ >= 0 ? remembered : kAll;
    const int* end = method_ >= 0 ? remembered + 1 : kAll + 4;
    std::string lastError;
    for (const int* m = begin; m != end; ++m) {
        RawGrab raw = attempt_(r, *m);
        if (!raw.error.empty()) {
            lastError = fmt::format("method {}: {}", *m, raw.error);
            continue;
        }
        if (method_ < 0 && looksBlack(raw.px)) {
            lastError = fmt::format("method {}: black picture", *m);
            continue;
        }
        if (method_ < 0) {
            method_ = *m;
            std::string status = fmt::format("capturing with method {}", *m);
            setCaptureStatus(status);
            log_(status);
        }
        bgrxToRgba(raw.px);
        return Grab{std::make_shared<const RgbaPicture>(RgbaPicture{raw.width, raw.height, std::move(raw.px)}), {}};
    }
    failures_++;
    std::string status = "cannot capture the screen: " + lastError;
    setCaptureStatus(status);
    if (failures_ == 1 || failures_ % 20 == 0) log_(status);
    return Grab{nullptr, lastError};
}

}  // namespace zc
