// The host's window and tray icon, on a thread of their own.
#pragma once
#include "host/ui/window_ui.h"

namespace zc {

// Creates the window and the tray icon and runs their message loop on the calling thread;
// returns only when that loop ends or a failure stops it ("ui disabled: ..." is then logged
// and the rest of the host runs on without a window). Hidden at start when background.
void startUI(bool background, UiHost host);

// Asks the window to show itself (message 0x8002); nothing when there is no window (yet).
// Any thread.
void postShowWindow();

}  // namespace zc
