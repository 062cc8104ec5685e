#include "host/video/video_link.h"

#include "host/video/publish.h"

namespace zc {

void wireVideoServices(ViewerServices& svc) {
    svc.videoReady = [] { return videoState.videoReady.load() == 1; };
    svc.vSubscribe = [](Wake* wake) {
        VSubscription s = vSubscribe(wake);
        return VideoSub{s.sub->ch, s.sub};
    };
    svc.vUnsubscribe = [](const VideoSub& v) { vUnsubscribe(std::static_pointer_cast<VSub>(v.token)); };
}

}  // namespace zc
