// The Linux host's input and clipboard backends, one per kind of desktop session. Which of them
// serves as the process's systemInput() and systemClipboard() is decided once, at first use, from
// the session the host was started in.
#pragma once
#include <string>

#include "host/input/clipboard.h"
#include "host/input/input.h"

namespace zc {

// XTest injection and the CLIPBOARD selection of the X display (an X11 session).
InputSink& x11Input();
Clipboard& x11Clipboard();

// A wlroots compositor's virtual pointer and keyboard. Events are lost (as refused input is)
// while the compositor does not offer them; it is asked again every few seconds.
InputSink& wlrootsInput();

// The Wayland session's clipboard through the compositor's data-control interface; null when the
// compositor does not offer it (then there is no way for a program without a window to reach the
// clipboard, and clipboard sync is off).
Clipboard* waylandClipboard();
// Why there is none: the line the log and the page say; empty when there is one.
std::string waylandClipboardMissing();

// What the page says about the clipboard in this session: empty when it is synced.
std::string clipboardNote();

}  // namespace zc
