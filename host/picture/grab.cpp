/*
 * Keeps one process-wide capture status line and method name behind a mutex, and turns a backend's
 * raw attempts into RGBA pictures. MethodGrabber::grab asks the backend's attempt function for
 * each capture method in turn until one succeeds, then uses only that method. Before a method is
 * proven, all-black pictures can be refused. Pixel memory comes from a recycler and is passed
 * through every attempt, so a failed method hands its buffer on to the next one. An accepted
 * picture is converted in place from BGRX to RGBA.
 */
#include "host/picture/grab.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "host/core/log.h"

namespace zc {

namespace {
// Written by whichever grabber last changed the status and read by the two getters below, which
// return copies taken under the lock.
std::mutex g_statusMx;
std::string g_status = "starting";
std::string g_method;
}  // namespace

std::string captureStatusText() {
    std::lock_guard<std::mutex> g(g_statusMx);
    return g_status;
}

std::string captureMethodName() {
    std::lock_guard<std::mutex> g(g_statusMx);
    return g_method;
}

void setCaptureStatus(std::string text, std::string method) {
    std::lock_guard<std::mutex> g(g_statusMx);
    g_status = std::move(text);
    g_method = std::move(method);
}

bool looksBlack(const Bytes& px) {
    size_t n = px.size() / 4;
    // About 400 evenly spaced pixels are checked. At 1920x1080 (2,073,600 pixels) the step is
    // 5184. Below 400 pixels every pixel is checked, and an empty buffer counts as black.
    size_t step = n / 400 ? n / 400 : 1;
    for (size_t i = 0; i < n; i += step)
        if (px[4 * i] | px[4 * i + 1] | px[4 * i + 2]) return false;
    return true;
}

void bgrxToRgba(Bytes& px) {
    uint8_t* p = px.data();
    // Rounded down to whole pixels, so a trailing partial pixel is left as it is.
    const size_t n = px.size() & ~size_t(3);
    size_t i = 0;
#if defined(__SSE2__)
    // Four pixels at a time: this pass runs over every capture (8 MB at 1080p), and byte by
    // byte it took three times as long as copying the picture out of the screen.
    const __m128i redBlue = _mm_set1_epi32(0x00FF00FF), green = _mm_set1_epi32(0x0000FF00);
    const __m128i alpha = _mm_set1_epi32(int32_t(0xFF000000u));
    // Each 32-bit lane holds one pixel, read little-endian as x<<24 | red<<16 | green<<8 | blue.
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i rb = _mm_and_si128(v, redBlue);
        // Rotating the kept blue and red bytes by 16 bits swaps them, giving the RGBA byte order
        // once green and an alpha of 255 are ORed back in.
        rb = _mm_or_si128(_mm_slli_epi32(rb, 16), _mm_srli_epi32(rb, 16));
        v = _mm_or_si128(_mm_or_si128(rb, _mm_and_si128(v, green)), alpha);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), v);
    }
#endif
    // Finishes the last 0 to 3 pixels after the SSE2 loop, or every pixel when SSE2 is absent.
    for (; i < n; i += 4) {
        std::swap(p[i], p[i + 2]);
        p[i + 3] = 255;
    }
}

// A null log writes to logLine, and methods is clamped to 1..4, so 0 becomes 1 and 7 becomes 4.
MethodGrabber::MethodGrabber(GrabAttempt attempt, std::function<void(std::string_view)> log, int methods,
                             BlackPictures black, MethodLabel label)
    : attempt_(std::move(attempt)),
      log_(log ? std::move(log) : [](std::string_view s) { logLine(s); }),
      methods_(methods < 1 ? 1 : methods > 4 ? 4 : methods),
      black_(black),
      label_(std::move(label)) {}

Grab MethodGrabber::grab(int64_t index) {
    const Rect r = grabRect(index);
    static constexpr int kAll[] = {0, 1, 2, 3};
    // Once a method is remembered, only that one is tried; until then methods 0 to methods_-1 are
    // tried in order.
    const int remembered[] = {method_};
    const int* begin = method_ >= 0 ? remembered : kAll;
    const int* end = method_ >= 0 ? remembered + 1 : kAll + methods_;
    std::string lastError;
    // The buffer moves into each attempt and comes back in raw.px, failed or not, so every method
    // reuses the same memory.
    std::shared_ptr<RgbaPicture> pic = pictures_.take();
    for (const int* m = begin; m != end; ++m) {
        RawGrab raw = attempt_(r, *m, std::move(pic->px));
        if (!raw.error.empty()) {
            lastError = fmt::format("method {}: {}", *m, raw.error);
            pic->px = std::move(raw.px);
            continue;
        }
        // The black test applies only while no method is proven; a remembered method's black
        // pictures are served.
        if (method_ < 0 && black_ == BlackPictures::refusedUntilProven && looksBlack(raw.px)) {
            lastError = fmt::format("method {}: black picture", *m);
            pic->px = std::move(raw.px);
            continue;
        }
        if (method_ < 0) {
            method_ = *m;
            std::string status = label_.numbered ? fmt::format("capturing with {}, method {}", label_.name, *m)
                                                 : "capturing with " + label_.name;
            setCaptureStatus(status, label_.name);
            log_(status);
        }
        bgrxToRgba(raw.px);
        pic->width = raw.width;
        pic->height = raw.height;
        pic->px = std::move(raw.px);
        return Grab{std::move(pic), {}};
    }
    // Reached when every tried method failed; lastError holds the last method's reason.
    failures_++;
    std::string status = "cannot capture the screen: " + lastError;
    setCaptureStatus(status);
    // Logs the 1st, 20th, 40th and later multiples of 20 failures, while the status line is
    // updated on every failure.
    if (failures_ == 1 || failures_ % 20 == 0) log_(status);
    return Grab{nullptr, lastError};
}

}  // namespace zc
