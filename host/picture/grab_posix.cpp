// This system offers no screen to grab: every attempt fails, which the capture loop treats
// like any broken screen (it waits and tries again).
#include "host/picture/grab.h"

namespace zc {

Grabber& systemGrabber() {
    static MethodGrabber g([](const Rect&, int, Bytes) { return RawGrab{{}, 0, 0, "no screen on this system"}; });
    return g;
}

}  // namespace zc
