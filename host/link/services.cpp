#include "host/link/services.h"

#include "host/link/headset_log.h"

namespace zc {

ViewerServices& viewerServices() {
    static ViewerServices s = [] {
        ViewerServices d;
        d.saveHeadsetLog = [](const std::string& address, const Bytes& text) { saveHeadsetLog(address, text); };
        return d;
    }();
    return s;
}

}  // namespace zc
