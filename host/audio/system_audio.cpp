#include "host/audio/system_audio.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>

#include "host/core/log.h"

namespace zc {

namespace {

std::mutex capturedLock;
std::u16string capturedName;  // under capturedLock

void setCapturedOutput(const std::u16string& name) {
    std::lock_guard<std::mutex> g(capturedLock);
    capturedName = name;
}

}  // namespace

std::u16string capturedOutput() {
    std::lock_guard<std::mutex> g(capturedLock);
    return capturedName;
}

DrainResult drainAudio(LoopbackCapture& cap, PacketConverter& conv, Hub& hub, const std::atomic<int32_t>& clients) {
    DrainResult r;
    for (;;) {
        uint32_t waiting = 0;
        r.end = cap.nextPacketSize(waiting);
        if (!r.end.ok() || waiting == 0) return r;
        LoopbackPacket pk;
        r.end = cap.getBuffer(pk);
        if (!r.end.ok()) return r;
        SharedBytes msg;
        try {
            msg = conv.convert(pk.data, pk.frames, pk.flags);
        } catch (...) {
            cap.releaseBuffer(pk.frames);
            throw;
        }
        cap.releaseBuffer(pk.frames);
        ++r.packets;
        // The message is built before the count is read, so a viewer arriving meanwhile is
        // served from the next packet on; packets keep being drained while nobody listens.
        if (msg && clients.load() > 0) hub.pub(msg);
    }
}

void SystemSound::begin(const LoopbackInfo& info) {
    conv_.emplace(info.format);
    setCapturedOutput(info.device);
}

void SystemSound::close() {
    // The old capture's system objects go back before another is opened.
    cap_.reset();
    conv_.reset();
}

bool SystemSound::start() {
    src_.defaultChanged();  // the open below already meets any device named before it
    LoopbackInfo info;
    OpenFailure why;
    cap_ = src_.open(info, why);
    if (!cap_) {
        logf("audio: {} (0x{:x})", why.what, why.code);
        return false;
    }
    begin(info);
    logf("audio capture on: {} Hz, {} ch, {} bit", info.format.rate, info.format.channels, info.format.bits);
    return true;
}

void SystemSound::reopen(Clock::time_point now) {
    src_.defaultChanged();
    lastOpen_ = now;
    LoopbackInfo info;
    OpenFailure why;
    cap_ = src_.open(info, why);
    if (!cap_) {
        if (!failLogged_) logf("audio: {} (0x{:x}), trying again every second", why.what, why.code);
        failLogged_ = true;
        retryAt_ = now + kAudioRetry;
        return;
    }
    failLogged_ = false;
    begin(info);
    logf("audio capture back on: {} Hz, {} ch, {} bit", info.format.rate, info.format.channels, info.format.bits);
}

void SystemSound::cycle(Clock::time_point now) {
    if (src_.defaultChanged()) {
        // The capture keeps the device it was opened on; the user's sound now plays elsewhere.
        if (cap_) {
            logLine("audio: default output changed, reopening capture");
            close();
        }
        retryAt_ = now;
    }
    if (cap_) {
        DrainResult r = drainAudio(*cap_, *conv_, hub_, clients_);
        if (r.end.lost) {
            logf("audio: capture lost (0x{:x}), reopening on the default output", r.end.code);
            close();
            // At once, unless a capture reopened moments ago already failed like this.
            retryAt_ = std::max(now, lastOpen_ + kAudioRetry);
        }
    }
    if (!cap_ && now >= retryAt_) reopen(now);
}

bool LoopbackSource::awaitPackets(std::chrono::milliseconds poll, const DoneSignal* stop) {
    if (stop) return stop->waitFor(poll);
    std::this_thread::sleep_for(poll);
    return false;
}

void runSystemAudio(LoopbackSource& src, Hub& hub, const std::atomic<int32_t>& clients,
                    std::chrono::milliseconds period, const DoneSignal* stop) {
    SystemSound sound(src, hub, clients);
    if (!sound.start()) return;
    while (!src.awaitPackets(period, stop)) sound.cycle(SystemSound::Clock::now());
}

void audioGuard(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        logf("audio disabled: {}", e.what());
    } catch (...) {
        logLine("audio disabled: unknown fault");
    }
}

}  // namespace zc
