#include "host/core/diag.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "host/core/log.h"
#include "host/core/safe.h"

namespace zc {

namespace {

// The character whose code is `c`, UTF-8 encoded.
void appendCodePoint(std::string& out, int c) {
    if (c < 0x80) {
        out.push_back(char(c));
    } else {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

}  // namespace

std::optional<std::string> DiagTicker::tick(const DiagSources& src) {
    std::string counts;
    for (int i = 0; i < 256; ++i) {
        uint64_t now = src.msgCount ? src.msgCount(i) : 0;
        if (now == snapshot_[i]) continue;
        counts.push_back(' ');
        appendCodePoint(counts, i);
        counts += fmt::format("={}", int64_t(now - snapshot_[i]));
        snapshot_[i] = now;
    }
    auto flag = [](const std::function<bool()>& f) { return f && f() ? 1 : 0; };
    std::string status = fmt::format("clients={} video={} vrEnabled={} driver={} usb={} verified={} fps={}",
                                     src.clients ? src.clients() : 0, flag(src.videoActive), flag(src.vrEnabled),
                                     flag(src.driverConnected), src.usb ? src.usb() : "/", flag(src.verified),
                                     src.framesPublished ? src.framesPublished() : 0);
    if (src.captureRate) status += fmt::format(" capture={}/s", src.captureRate());
    if (src.micDroppedMs) status += fmt::format(" micDropped={}ms", src.micDroppedMs());
    if (src.refined) {
        const DiagSources::Refined r = src.refined();
        status += fmt::format(" refined={}bands/{}pictures/{}B", r.bands, r.pictures, r.bytes);
    }
    if (counts.empty() && status == lastStatus_) return std::nullopt;
    lastStatus_ = status;
    return fmt::format("diag: msgs/5s:{} | {}", counts, status);
}

void startDiag(DiagSources src, std::chrono::milliseconds period) {
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    goSafe("diag", [src = std::move(src), period] {
        DiagTicker ticker;
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            next += period;
            std::this_thread::sleep_until(next);
            if (auto line = ticker.tick(src)) logLine(*line);
        }
    });
}

}  // namespace zc
