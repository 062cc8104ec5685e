// The Win32 side of the bus seam, open to the Windows tests.
#pragma once
#include <memory>

#include "zcpad/vigem/bus.h"

namespace zcpad {

// A device over an already opened handle (opened for overlapped I/O), which it then owns.
std::unique_ptr<BusDevice> deviceOverHandle(void* handle);

}  // namespace zcpad
