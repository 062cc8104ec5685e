// The process-wide video record: probe results, the running ffmpeg child, the subscribers and
// the frames a late joiner needs. One lock guards everything but videoReady.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/process.h"
#include "base/queue.h"

namespace zc {

// What the ffmpeg child should run with; two equal records mean no restart is needed.
struct Vcfg {
    int64_t monitor = 0;
    int64_t fps = 0;
    int64_t kbps = 0;
    int64_t maxw = 0;
    bool hevc = false;
    bool operator==(const Vcfg&) const = default;
};

// One video viewer's subscription: 'V' frames for its send loop, and whether it is waiting for
// the next key frame because its queue overflowed.
struct VSub {
    explicit VSub(Wake* wake) : ch(std::make_shared<BoundedQueue<SharedBytes>>(kQueueSize, wake)) {}
    static constexpr size_t kQueueSize = 8;
    std::shared_ptr<BoundedQueue<SharedBytes>> ch;  // the same type as the hubs' queues
    bool skip = false;                              // videoState.lock
};
using VSubPtr = std::shared_ptr<VSub>;

// A started ffmpeg child and what its reader task found out about it.
struct FfmpegChild {
    std::unique_ptr<Process> proc;
    std::vector<std::string> args;
    std::atomic<bool> ended{false};  // the reader saw the end of the stream and the exit
    std::mutex m;
    std::condition_variable cv;      // signalled when ended turns true
    void markEnded();
    // True when the child ended within `limit`.
    bool waitEnded(std::chrono::milliseconds limit);
};
using FfmpegChildPtr = std::shared_ptr<FfmpegChild>;

// The supervisor's clock settings; tests shorten them.
struct VideoTimings {
    std::chrono::milliseconds tick{300};        // supervisor period
    std::chrono::milliseconds settle{700};      // a changed configuration must stay this long
    std::chrono::milliseconds stall{3000};      // no access unit for this long: restart
    std::chrono::milliseconds gdiRetry{20000};  // GDI grabber running this long: retry the GPU one
    std::chrono::milliseconds startWatch{1500}; // a child that ends within this is refused
    std::chrono::milliseconds startGrace{3000}; // ... unless this much passed since its start
    std::chrono::milliseconds probeLimit{15000};
};

struct VideoStateRecord {
    std::mutex lock;
    std::set<VSubPtr> subscribers;
    std::vector<SharedBytes> keyCache;  // the last key frame's 'V' frame and every one after it
    FfmpegChildPtr ffmpegProc;
    Vcfg runningCfg;
    Vcfg pendingCfg;
    MonoTime pendingSince{};
    std::string videoEncoder;  // chosen H.264 encoder, "|plain" appended when it ran without options
    std::string hevcEncoder;
    std::string videoInfoText;
    MonoTime lastAUTime{};
    int grabber = 0;
    MonoTime startedAt{};
    bool testOverride = false;  // the H.264 table was replaced by the test encoder

    std::atomic<int32_t> videoReady{0};  // 1 once an H.264 encoder works; never reset while running
    VideoTimings timings;                // set before the supervisor starts

    // Back to the start-up state (tests); the caller makes sure no child is running.
    void reset();
};

extern VideoStateRecord videoState;

}  // namespace zc
