#include <windows.h>
#include <mmsystem.h>

#include <cstddef>

#include "host/audio/wave_out.h"

namespace zc {

static_assert(sizeof(WAVEHDR) == sizeof(waveHdr));
static_assert(offsetof(WAVEHDR, lpData) == offsetof(waveHdr, Data));
static_assert(offsetof(WAVEHDR, dwBufferLength) == offsetof(waveHdr, BufferLength));
static_assert(offsetof(WAVEHDR, dwFlags) == offsetof(waveHdr, Flags));
static_assert(offsetof(WAVEHDR, lpNext) == offsetof(waveHdr, Next));
static_assert(WHDR_DONE == kWaveDone && WHDR_PREPARED == kWavePrepared && WAVERR_STILLPLAYING == kWaveStillPlaying);
static_assert(sizeof(WAVEOUTCAPSW) == 84);

namespace {

WAVEHDR* sys(waveHdr& h) { return reinterpret_cast<WAVEHDR*>(&h); }

class Win32WaveOut final : public WaveOut {
public:
    uint32_t deviceCount() override { return waveOutGetNumDevs(); }

    std::u16string deviceName(uint32_t index) override {
        WAVEOUTCAPSW caps{};
        waveOutGetDevCapsW(index, &caps, sizeof caps);
        size_t n = 0;
        while (n < std::size(caps.szPname) && caps.szPname[n]) ++n;
        return std::u16string(reinterpret_cast<const char16_t*>(caps.szPname), n);
    }

    uint32_t open(uint32_t index) override {
        WAVEFORMATEX f{};
        f.wFormatTag = WAVE_FORMAT_PCM;
        f.nChannels = 1;
        f.nSamplesPerSec = 48000;
        f.nAvgBytesPerSec = 96000;
        f.nBlockAlign = 2;
        f.wBitsPerSample = 16;
        f.cbSize = 0;
        HWAVEOUT h = nullptr;
        MMRESULT r = waveOutOpen(&h, index, &f, 0, 0, CALLBACK_NULL);
        if (r != MMSYSERR_NOERROR) return r;
        dev_ = h;
        return 0;
    }

    void prepare(waveHdr& h) override { waveOutPrepareHeader(dev_, sys(h), sizeof(WAVEHDR)); }
    uint32_t write(waveHdr& h) override { return waveOutWrite(dev_, sys(h), sizeof(WAVEHDR)); }
    void reset() override { waveOutReset(dev_); }
    uint32_t unprepare(waveHdr& h) override { return waveOutUnprepareHeader(dev_, sys(h), sizeof(WAVEHDR)); }

    uint32_t close() override {
        MMRESULT r = waveOutClose(dev_);
        dev_ = nullptr;
        return r;
    }

private:
    HWAVEOUT dev_ = nullptr;
};

}  // namespace

WaveOut& systemWaveOut() {
    static Win32WaveOut out;
    return out;
}

}  // namespace zc
