#include "host/audio/wave_out.h"

namespace zc {

namespace {

// Native builds play nothing: there are no output devices, so the microphone stays unavailable.
class NoWaveOut final : public WaveOut {
public:
    uint32_t deviceCount() override { return 0; }
    std::u16string deviceName(uint32_t) override { return {}; }
    uint32_t open(uint32_t) override { return 2; }  // no such device
    void prepare(waveHdr&) override {}
    uint32_t write(waveHdr&) override { return 2; }
    void reset() override {}
    uint32_t unprepare(waveHdr&) override { return 0; }
    uint32_t close() override { return 0; }
};

}  // namespace

WaveOut& systemWaveOut() {
    static NoWaveOut out;
    return out;
}

}  // namespace zc
