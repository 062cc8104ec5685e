#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>

#include "host/audio/system_audio.h"
#include "host/core/log.h"
#include "host/core/state.h"

namespace zc {

namespace {

// The system's published identifiers, spelled out so no GUID library is needed.
constexpr CLSID kClsidDeviceEnumerator = {0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
constexpr IID kIidDeviceEnumerator = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
constexpr IID kIidAudioClient = {0x1CB9AD4C, 0xDBFA, 0x4C32, {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};
constexpr IID kIidAudioCaptureClient = {0xC8ADBD64, 0xE71E, 0x48A0, {0xA4, 0xDE, 0x18, 0x5C, 0x39, 0x5C, 0xD3, 0x17}};

constexpr DWORD kClsctxAll = 23;
constexpr DWORD kStreamLoopback = 0x00020000;
constexpr REFERENCE_TIME kBuffer100ms = 1000000;

class WasapiLoopback final : public LoopbackCapture {
public:
    explicit WasapiLoopback(IAudioCaptureClient* c) : c_(c) {}

    bool nextPacketSize(uint32_t& frames) override {
        UINT32 n = 0;
        if (c_->GetNextPacketSize(&n) != 0) return false;
        frames = n;
        return true;
    }
    bool getBuffer(LoopbackPacket& p) override {
        BYTE* data = nullptr;
        UINT32 n = 0;
        DWORD flags = 0;
        if (c_->GetBuffer(&data, &n, &flags, nullptr, nullptr) != 0) return false;
        p.data = data;
        p.frames = n;
        p.flags = flags;
        return true;
    }
    void releaseBuffer(uint32_t frames) override { c_->ReleaseBuffer(frames); }

private:
    IAudioCaptureClient* c_;
};

// A set-up step's failure, logged with the HRESULT as the system's unsigned code.
bool failed(HRESULT hr, const char* what) {
    if (hr == 0) return false;
    logf("audio: {} (0x{:x})", what, uint32_t(hr));
    return true;
}

}  // namespace

void audioLoop() {
    audioGuard([] {
        // The COM objects belong to this thread's apartment; they live as long as the process.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        IMMDeviceEnumerator* enumerator = nullptr;
        if (failed(CoCreateInstance(kClsidDeviceEnumerator, nullptr, kClsctxAll, kIidDeviceEnumerator,
                                    reinterpret_cast<void**>(&enumerator)),
                   "no device enumerator"))
            return;
        IMMDevice* device = nullptr;
        if (failed(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device), "no default output")) return;
        IAudioClient* client = nullptr;
        if (failed(device->Activate(kIidAudioClient, kClsctxAll, nullptr, reinterpret_cast<void**>(&client)),
                   "activate failed"))
            return;
        WAVEFORMATEX* mix = nullptr;
        if (failed(client->GetMixFormat(&mix), "no mix format")) return;
        CaptureFormat f;
        f.rate = mix->nSamplesPerSec;
        f.channels = mix->nChannels;
        f.bits = mix->wBitsPerSample;
        if (failed(client->Initialize(AUDCLNT_SHAREMODE_SHARED, kStreamLoopback, kBuffer100ms, 0, mix, nullptr),
                   "initialize failed"))
            return;
        IAudioCaptureClient* capture = nullptr;
        if (failed(client->GetService(kIidAudioCaptureClient, reinterpret_cast<void**>(&capture)),
                   "no capture client"))
            return;
        if (failed(client->Start(), "start failed")) return;
        logf("audio capture on: {} Hz, {} ch, {} bit", f.rate, f.channels, f.bits);
        WasapiLoopback loopback(capture);
        captureAudio(loopback, f, auxHub(), HostState.clients);
    });
}

}  // namespace zc
