// What a capture loop under test hands its work to, for the tests that run the loop.
#pragma once
#include <atomic>
#include <cstdint>

#include "host/core/state.h"
#include "host/link/hub.h"
#include "host/picture/capture.h"
#include "host/picture/encode.h"
#include "host/picture/latest.h"

namespace zc {

struct LoopOutputs {
    CaptureOutputs outputs() { return CaptureOutputs{queue, out, latest, pace}; }

    Hub hub{2};
    MsgQueuePtr viewer = hub.sub();
    HostStateRecord results;
    std::atomic<uint64_t> frames{0};
    PictureOutput out{hub, results, frames};
    EncodeQueue queue{1};
    LatestFrame latest;
    CapturePace pace;
    std::atomic<bool> stop{false};
};

}  // namespace zc
