// Process-level services: single instance, priorities, the kill-on-close job, DPI awareness.
#pragma once
#include <string>

namespace zc {

// True only when the single-instance mutex already existed (another host in this logon session).
bool alreadyRunning();
void boostSelf();
void boostProc(int pid);
// Puts the process into the host's kill-on-close job, creating the job on first use.
void jobAdopt(int pid);
// DPI awareness, then the monitor list.
void initPlatform();

}  // namespace zc
