#include "host/audio/viewer_hooks.h"

#include "host/audio/mic.h"

namespace zc {

void useAudioServices(ViewerServices& svc) {
    svc.micFindDevice = [] { return micFindDevice(); };
    svc.micPlay = [](const Bytes& pcm) { micPlay(pcm); };
    svc.micClose = [] { micClose(); };
}

}  // namespace zc
