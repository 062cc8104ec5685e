// No system sound capture on this system yet: the task ends at once and viewers get no sound.
#include "host/audio/system_audio.h"
#include "host/core/log.h"

namespace zc {

void audioLoop() { logLine("audio: no system sound capture on this system; viewers get no sound"); }

}  // namespace zc
