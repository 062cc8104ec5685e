// Plugs the video stream into the viewer link's hooks.
#pragma once
#include "host/link/services.h"

namespace zc {

// Fills svc.videoReady, svc.vSubscribe and svc.vUnsubscribe.
void wireVideoServices(ViewerServices& svc);

}  // namespace zc
