#include "host/audio/system_audio.h"

#include <exception>
#include <thread>

#include "host/core/log.h"

namespace zc {

size_t drainAudio(LoopbackCapture& cap, PacketConverter& conv, Hub& hub, const std::atomic<int32_t>& clients) {
    size_t packets = 0;
    for (;;) {
        uint32_t waiting = 0;
        if (!cap.nextPacketSize(waiting) || waiting == 0) return packets;
        LoopbackPacket pk;
        if (!cap.getBuffer(pk)) return packets;
        SharedBytes msg;
        try {
            msg = conv.convert(pk.data, pk.frames, pk.flags);
        } catch (...) {
            cap.releaseBuffer(pk.frames);
            throw;
        }
        cap.releaseBuffer(pk.frames);
        ++packets;
        // The message is built before the count is read, so a viewer arriving meanwhile is
        // served from the next packet on; packets keep being drained while nobody listens.
        if (msg && clients.load() > 0) hub.pub(msg);
    }
}

void captureAudio(LoopbackCapture& cap, const CaptureFormat& f, Hub& hub, const std::atomic<int32_t>& clients,
                  std::chrono::milliseconds period, const DoneSignal* stop) {
    PacketConverter conv(f);
    for (;;) {
        if (stop) {
            if (stop->waitFor(period)) return;
        } else {
            std::this_thread::sleep_for(period);
        }
        drainAudio(cap, conv, hub, clients);
    }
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
