// Process-level services: single instance, priorities, the kill-on-close job, DPI awareness, exit.
#pragma once
#include <string>

namespace zc {

// True only when the single-instance mutex already existed (another host in this logon session).
bool alreadyRunning();
void boostSelf();
void boostProc(int pid);
// Puts the process into the host's kill-on-close job, creating the job on first use.
void jobAdopt(int pid);
// Marks the process DPI-aware so monitor rectangles are in physical pixels.
void setDpiAware();
// Ends the process at once with `status`, after the log is flushed; no destructors run.
[[noreturn]] void hostExit(int status);

}  // namespace zc
