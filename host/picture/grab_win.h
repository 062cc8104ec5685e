// The GDI capture behind the system's grabber (Windows only).
#pragma once
#include <cstdint>

#include "host/picture/grab.h"

namespace zc {

// Copies the rectangle of the screen by capture method 0 .. 3 (screen or desktop-window
// context, with or without layered windows) and draws the pointer in, its hot spot at the
// pointer's position, when it is over the rectangle. Every call creates and releases its own contexts and bitmap. The pixels are copied
// into `buffer`'s storage (see GrabAttempt), or into new memory when it is too small.
RawGrab grabMode(int32_t L, int32_t T, int32_t R, int32_t B, int method, Bytes buffer = {});

// The GDI method chain alone ("GDI, method N" once a method worked). The system grabber is
// desktop duplication where the system offers it, with this chain standing in, else this.
Grabber& gdiGrabber();

// The GDI chain's remembered method (-1 until one worked) and failed grabs so far.
int grabMethod();
uint64_t grabFailures();

}  // namespace zc
