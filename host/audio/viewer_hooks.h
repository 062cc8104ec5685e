// Connects the viewer link's microphone hooks to this subsystem.
#pragma once
#include "host/link/services.h"

namespace zc {

// Sets micFindDevice, micPlay and micClose to the process-wide microphone.
void useAudioServices(ViewerServices& svc);

}  // namespace zc
