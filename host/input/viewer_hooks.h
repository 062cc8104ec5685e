// Connects the viewer link's input and clipboard hooks to this subsystem.
#pragma once
#include "host/link/services.h"

namespace zc {

// Sets moveMouse, mouseButton, wheelEvent, keyEvent, typeText and setClipboard to the
// process-wide operations (the system's input and clipboard on Windows).
void useInputServices(ViewerServices& svc);

}  // namespace zc
