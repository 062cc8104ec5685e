#include "host/input/input.h"

namespace zc {

namespace {
// A native build has no desktop to drive.
class NoDesktop final : public InputSink {
public:
    void setCursorPos(int32_t, int32_t) override {}
    void mouseEvent(uint32_t, int32_t) override {}
    void keybdEvent(uint8_t, uint32_t) override {}
    void sendInput(const KbInput&) override {}
};
}  // namespace

InputSink& systemInput() {
    static NoDesktop sink;
    return sink;
}

}  // namespace zc
