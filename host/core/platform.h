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
// Ends the process at once with `status`, after the exit hooks have run and the log is
// flushed; no destructors run.
[[noreturn]] void hostExit(int status);
// Asks for `fn` to run when the host ends through hostExit (or, on Linux, an ending signal):
// for what the system keeps after the process is gone. Hooks run once, newest first, on the
// thread that ends the host, and must not wait long. False when all 8 places are taken.
bool atHostExit(void (*fn)());
// Runs the hooks (once; later calls do nothing).
void runExitHooks();
// From now on a request to end (SIGINT, SIGTERM, SIGHUP) ends the host as hostExit does, the
// process then ending by that signal. Called before any other thread starts, as the threads
// started later must leave those signals to the one that waits for them. Linux only.
void endOnSignals();

}  // namespace zc
