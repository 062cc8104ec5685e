// The process's microphone on Windows: a virtual audio cable the user installed, found by its
// name among the wave output devices (none natively outside the Linux host, which makes its own).
#include "host/audio/mic.h"
#include "host/audio/system_audio.h"

namespace zc {

namespace {
// Never destroyed: the device is left to the system at process exit.
Microphone& systemMicrophone() {
    static Microphone* m = new Microphone(systemWaveOut(), [] { return capturedOutput(); });
    return *m;
}
}  // namespace

int micFindDevice() { return systemMicrophone().findDevice(); }
void micPlay(const Bytes& pcm) { systemMicrophone().play(pcm.data(), pcm.size()); }
void micClose() { systemMicrophone().close(); }
uint64_t micDroppedMs() { return systemMicrophone().droppedMs(); }

}  // namespace zc
