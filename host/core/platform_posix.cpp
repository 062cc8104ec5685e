// The native build exists for tests and tools; these stand in for the Windows process services.
#include <sys/resource.h>
#include <unistd.h>

#include "host/core/log.h"
#include "host/core/platform.h"

namespace zc {

bool alreadyRunning() { return false; }
void boostSelf() {}
void boostProc(int) {}
void jobAdopt(int) {}
void setDpiAware() {}

void endOnSignals() {}

void hostExit(int status) {
    runExitHooks();
    closeLog();
    _exit(status);
}

}  // namespace zc
