// The viewer side of the race: watches one server as a viewer does, keeps the picture it shows,
// and notes every update with the age of the timestamp block (marker.h) it brought.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/net.h"
#include "tools/zcview/picture.h"

namespace zc::race {

struct Event {
    uint64_t at;     // monotonic nanoseconds when the update was decoded
    uint64_t bytes;  // bytes that arrived for it
    int64_t age;     // nanoseconds since its new timestamp block was drawn; -1 when it brought none
};

struct Watch {
    view::Image canvas;  // the picture shown, RGB
    std::vector<Event> events;
    int screenW = 0;                  // width of the screen the block was drawn on (0: the picture's)
    std::function<void()> onFirst;    // called once, after the first update is decoded
    uint32_t lastTicks = 0;
    bool haveTicks = false;

    // Records one decoded update of `bytes`: reads the block out of `canvas`, and counts its age
    // only when it differs from the last one read and passed its check.
    void updated(uint64_t bytes);
};

// RFB 3.8 without authentication: 32-bit true colour; Tight (JPEG at quality level 7 with the
// fine quality 70 and 4:2:0 pseudo-encodings, fill, zlib basic with copy, palette and gradient
// filters), CopyRect and Raw; the next incremental request goes out as soon as an update begins
// to arrive. Returns "" when `stop` ended the watch, otherwise what went wrong (a closed
// connection included).
std::string watchRfb(TcpConn& c, Watch& w, const std::atomic<bool>& stop);

// Our viewer protocol: the hello of a picture viewer (version 1, 'F') or a delta viewer
// (version 2, 'D', each acknowledged with 'R' before it is decoded), then settings asking for
// monitor 0 at `width` and `quality` with the host's own frame rate, and a keep-alive every 5 s
// while messages come. Returns as watchRfb does.
std::string watchZc(TcpConn& c, Watch& w, const std::atomic<bool>& stop, const std::string& pin, bool delta,
                    int width, int quality);

}  // namespace zc::race
