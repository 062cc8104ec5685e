#include "host/audio/system_audio_win.h"

#include <audioclient.h>
#include <propidl.h>

#include <utility>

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
constexpr IID kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID kIidNotificationClient = {0x7991EEC9, 0x7E89, 0x4D85, {0x83, 0x90, 0x6C, 0x70, 0x3C, 0xEC, 0x60, 0xC0}};
// The device's name as the sound settings show it.
constexpr PROPERTYKEY kFriendlyName = {{0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};

constexpr DWORD kClsctxAll = 23;
constexpr DWORD kStreamLoopback = 0x00020000;
constexpr REFERENCE_TIME kBuffer100ms = 1000000;
constexpr HRESULT kDeviceInvalidated = HRESULT(0x88890004);  // AUDCLNT_E_DEVICE_INVALIDATED

// One reference to a COM object, given back when the holder goes.
template <class T>
class Com {
public:
    Com() = default;
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com() {
        if (p_) p_->Release();
    }
    T* operator->() const { return p_; }
    T* get() const { return p_; }
    T** out() { return &p_; }
    void** outVoid() { return reinterpret_cast<void**>(&p_); }

private:
    T* p_ = nullptr;
};

class WasapiCapture final : public LoopbackCapture {
public:
    ~WasapiCapture() override {
        if (client.get()) client->Stop();
    }

    CaptureStatus nextPacketSize(uint32_t& frames) override {
        UINT32 n = 0;
        HRESULT hr = capture->GetNextPacketSize(&n);
        if (hr == S_OK) frames = n;
        return wasapiStatus(hr);
    }
    CaptureStatus getBuffer(LoopbackPacket& p) override {
        BYTE* data = nullptr;
        UINT32 n = 0;
        DWORD flags = 0;
        HRESULT hr = capture->GetBuffer(&data, &n, &flags, nullptr, nullptr);
        // AUDCLNT_S_BUFFER_EMPTY lends nothing either: any answer but S_OK ends the drain.
        if (hr != S_OK) return wasapiStatus(hr);
        p.data = data;
        p.frames = n;
        p.flags = flags;
        return {};
    }
    void releaseBuffer(uint32_t frames) override { capture->ReleaseBuffer(frames); }

    // Released in reverse: the capture client, then the audio client, then the device.
    Com<IMMDevice> device;
    Com<IAudioClient> client;
    Com<IAudioCaptureClient> capture;
};

std::u16string friendlyName(IMMDevice* device) {
    Com<IPropertyStore> store;
    if (device->OpenPropertyStore(STGM_READ, store.out()) != S_OK) return {};
    PROPVARIANT v;
    PropVariantInit(&v);
    std::u16string name;
    if (store->GetValue(kFriendlyName, &v) == S_OK && v.vt == VT_LPWSTR && v.pwszVal)
        name = reinterpret_cast<const char16_t*>(v.pwszVal);
    PropVariantClear(&v);
    return name;
}

}  // namespace

CaptureStatus wasapiStatus(HRESULT hr) {
    if (hr == S_OK) return {};
    return {uint32_t(hr), hr == kDeviceInvalidated};
}

HRESULT STDMETHODCALLTYPE DefaultOutputWatch::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, kIidUnknown) || IsEqualIID(iid, kIidNotificationClient)) {
        *out = static_cast<IMMNotificationClient*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE DefaultOutputWatch::OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) {
    // Called once per role; the capture opens the console role's device. A null id (no
    // playback device left) counts too: the reopen then fails and is retried.
    if (flow != eRender || role != eConsole) return S_OK;
    changed_.store(true);
    // The audio task may be asleep with nothing open: the new default's name is for the
    // microphone to keep away from, and a reopen waiting for a device may try at once.
    if (wake_) wake_->notify();
    return S_OK;
}

std::unique_ptr<LoopbackCapture> WasapiSource::open(LoopbackInfo& info, OpenFailure& why) {
    auto fail = [&](const char* what, HRESULT hr) {
        why.what = what;
        why.code = uint32_t(hr);
        return nullptr;
    };
    auto cap = std::make_unique<WasapiCapture>();
    if (HRESULT hr = e_->GetDefaultAudioEndpoint(eRender, eConsole, cap->device.out()); hr != S_OK)
        return fail("no default output", hr);
    if (HRESULT hr = cap->device->Activate(kIidAudioClient, kClsctxAll, nullptr, cap->client.outVoid()); hr != S_OK)
        return fail("activate failed", hr);
    WAVEFORMATEX* mix = nullptr;
    if (HRESULT hr = cap->client->GetMixFormat(&mix); hr != S_OK) return fail("no mix format", hr);
    std::unique_ptr<WAVEFORMATEX, decltype(&CoTaskMemFree)> mixHeld(mix, &CoTaskMemFree);
    info.format.rate = mix->nSamplesPerSec;
    info.format.channels = mix->nChannels;
    info.format.bits = mix->wBitsPerSample;
    if (HRESULT hr = cap->client->Initialize(AUDCLNT_SHAREMODE_SHARED, kStreamLoopback, kBuffer100ms, 0, mix, nullptr);
        hr != S_OK)
        return fail("initialize failed", hr);
    if (HRESULT hr = cap->client->GetService(kIidAudioCaptureClient, cap->capture.outVoid()); hr != S_OK)
        return fail("no capture client", hr);
    if (HRESULT hr = cap->client->Start(); hr != S_OK) return fail("start failed", hr);
    info.device = friendlyName(cap->device.get());
    return cap;
}

std::u16string WasapiSource::defaultName() {
    Com<IMMDevice> device;
    if (e_->GetDefaultAudioEndpoint(eRender, eConsole, device.out()) != S_OK) return {};
    return friendlyName(device.get());
}

IMMDeviceEnumerator* deviceEnumerator() {
    IMMDeviceEnumerator* e = nullptr;
    HRESULT hr = CoCreateInstance(kClsidDeviceEnumerator, nullptr, kClsctxAll, kIidDeviceEnumerator,
                                  reinterpret_cast<void**>(&e));
    if (hr == S_OK) return e;
    logf("audio: no device enumerator (0x{:x})", uint32_t(hr));
    return nullptr;
}

void audioLoop() {
    audioGuard([] {
        // The enumerator and the watch belong to this thread's apartment and live as long as
        // the process; captures come and go with the devices.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        IMMDeviceEnumerator* enumerator = deviceEnumerator();
        if (!enumerator) return;
        auto* watch = new DefaultOutputWatch(&HostState.clientsWake);
        // Without notifications a lost capture is still retried every second.
        enumerator->RegisterEndpointNotificationCallback(watch);
        WasapiSource source(enumerator, *watch);
        runSystemAudio(source, auxHub(), HostState.clients, HostState.clientsWake);
    });
}

}  // namespace zc
