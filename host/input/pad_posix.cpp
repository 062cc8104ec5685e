// There is no zcpad outside Windows: the gamepad is simply absent.
#include "host/input/pad.h"

#include "base/files.h"

namespace zc {

namespace {
class NoPadLoader : public PadLoader {
public:
    std::unique_ptr<PadLibrary> load(const std::string&) override { return nullptr; }
};
}  // namespace

PadLoader& systemPadLoader() {
    static NoPadLoader loader;
    return loader;
}

bool padDriverPresent() { return padDriverPresentIn(getEnv("SystemRoot")); }

}  // namespace zc
