#include "host/audio/system_audio.h"

#include <algorithm>
#include <chrono>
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
    nameKnown_ = true;
}

void SystemSound::close() {
    // The old capture's system objects go back before another is opened.
    cap_.reset();
    conv_.reset();
}

void SystemSound::open(Clock::time_point now) {
    src_.defaultChanged();  // the open below meets any device named before it
    lastOpen_ = now;
    LoopbackInfo info;
    OpenFailure why;
    cap_ = src_.open(info, why);
    if (!cap_) {
        // At logon a Bluetooth or HDMI output may come seconds after the host, and the sound
        // service may be restarting: this is tried again, and said once.
        if (!failLogged_) {
            if (opened_) logf("audio: {} (0x{:x}), trying again every second", why.what, why.code);
            else logf("audio: {} (0x{:x})", why.what, why.code);
        }
        failLogged_ = true;
        announce_ = true;
        retryAt_ = now + kAudioRetry;
        return;
    }
    begin(info);
    failingSince_.reset();
    if (!opened_) {
        logf("audio capture on: {} Hz, {} ch, {} bit", info.format.rate, info.format.channels, info.format.bits);
    } else if (announce_ && !(failingLogged_ && backLogged_)) {
        // While captures keep failing once open, only the first reopen is worth a line.
        logf("audio capture back on: {} Hz, {} ch, {} bit", info.format.rate, info.format.channels, info.format.bits);
        backLogged_ = failingLogged_;
    }
    opened_ = true;
    failLogged_ = false;
    announce_ = false;
}

void SystemSound::lose(Clock::time_point now) {
    close();
    announce_ = true;
    // At once, unless a capture opened moments ago already failed like this.
    retryAt_ = std::max(now, lastOpen_ + kAudioRetry);
}

void SystemSound::cycle(Clock::time_point now) {
    const bool listening = listening_ = clients_.load() > 0;
    if (src_.defaultChanged()) {
        // The capture keeps the device it was opened on; the user's sound now plays elsewhere.
        if (cap_) {
            logLine("audio: default output changed, reopening capture");
            close();
            announce_ = true;
        }
        retryAt_ = now;
        nameKnown_ = false;
    }
    // Nobody hears it: the device may sleep again, and no recording shows.
    if (cap_ && !listening) close();
    if (cap_) drain(now);
    if (!cap_ && listening && now >= retryAt_) open(now);
    if (!cap_ && !nameKnown_) {
        // A viewer's microphone may be set up before the capture opens for it: it must still
        // keep away from the device whose sound the viewer will hear.
        nameKnown_ = true;
        if (std::u16string name = src_.defaultName(); !name.empty()) setCapturedOutput(name);
    }
}

void SystemSound::drain(Clock::time_point now) {
    DrainResult r = drainAudio(*cap_, *conv_, hub_, clients_);
    if (r.packets > 0) failingLogged_ = backLogged_ = false;  // sound flows
    if (r.end.lost) {
        logf("audio: capture lost (0x{:x}), reopening on the default output", r.end.code);
        lose(now);
        return;
    }
    // A refusal now and then ends one drain only. One that lasts, with nothing coming through
    // (the audio service was restarted, say), leaves a capture that never gives sound again.
    if (r.end.ok() || r.packets > 0) failingSince_.reset();
    if (r.end.ok()) return;
    if (!failingSince_) failingSince_ = now;
    if (now - *failingSince_ < kAudioRetry) return;
    if (!failingLogged_)
        logf("audio: capture failing for a second (0x{:x}), reopening on the default output", r.end.code);
    failingLogged_ = true;
    lose(now);
}

std::optional<SystemSound::Clock::duration> SystemSound::nextWait(Clock::time_point now, Clock::duration poll) const {
    if (cap_) return poll;
    // A viewer who comes later, or a new default device, pokes the task's wake.
    if (!listening_) return std::nullopt;
    return std::max(poll, retryAt_ - now);
}

bool LoopbackSource::awaitPackets(std::optional<std::chrono::milliseconds> limit, Wake& wake, const DoneSignal* stop) {
    if (limit) wake.waitFor(*limit);
    else wake.wait();
    return stop && stop->closed();
}

void runSystemAudio(LoopbackSource& src, Hub& hub, const std::atomic<int32_t>& clients, Wake& wake,
                    std::chrono::milliseconds period, DoneSignal* stop,
                    const std::function<SystemSound::Clock::time_point()>& now) {
    if (stop) stop->addWake(&wake);
    const auto clock = [&] { return now ? now() : SystemSound::Clock::now(); };
    SystemSound sound(src, hub, clients);
    std::optional<std::chrono::milliseconds> limit;
    do {
        const auto at = clock();
        sound.cycle(at);
        limit.reset();
        if (auto wait = sound.nextWait(at, period)) limit = std::chrono::ceil<std::chrono::milliseconds>(*wait);
    } while (!src.awaitPackets(limit, wake, stop));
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
