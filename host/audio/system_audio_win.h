// The Windows loopback backend (WASAPI shared-mode loopback of the default playback device),
// shared by the audio task and its Windows-side tests. Included by _win files only.
#pragma once
#include <windows.h>
#include <mmdeviceapi.h>

#include <atomic>
#include <memory>

#include "host/audio/loopback.h"

namespace zc {

// A capture call's HRESULT as the capture loop reads it: AUDCLNT_E_DEVICE_INVALIDATED (the
// device was unplugged, disabled or had its format changed) means the capture is lost at once.
// Any other failure (AUDCLNT_E_SERVICE_NOT_RUNNING after the audio service restarted, say) ends
// one drain; the loop counts the capture lost when such failures last a second.
CaptureStatus wasapiStatus(HRESULT hr);

// Registered with the device enumerator to hear of a new default playback device for the
// console role (the one the capture opens). The system calls it from its own threads; it only
// sets a flag and pokes the audio task's wake, as its callbacks must not wait. Its reference
// count is kept but it is never freed: the enumerator may call it for as long as the process runs.
class DefaultOutputWatch final : public IMMNotificationClient {
public:
    // `wake` (may be null) is poked after each change is noted; it must outlive the watch.
    explicit DefaultOutputWatch(Wake* wake = nullptr) : wake_(wake) {}
    // True once per change reported since the last call.
    bool takeChange() { return changed_.exchange(false); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs_; }
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override;
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

private:
    Wake* const wake_;
    std::atomic<bool> changed_{false};
    std::atomic<ULONG> refs_{1};
};

// Loopback captures of the default playback device through `enumerator`, which outlives it.
class WasapiSource final : public LoopbackSource {
public:
    WasapiSource(IMMDeviceEnumerator* enumerator, DefaultOutputWatch& watch) : e_(enumerator), watch_(watch) {}
    // Steps and their words: "no default output", "activate failed", "no mix format",
    // "initialize failed", "no capture client", "start failed".
    std::unique_ptr<LoopbackCapture> open(LoopbackInfo& info, OpenFailure& why) override;
    bool defaultChanged() override { return watch_.takeChange(); }
    // The default device's friendly name, read from its property store: no audio client is made.
    std::u16string defaultName() override;

private:
    IMMDeviceEnumerator* e_;
    DefaultOutputWatch& watch_;
};

// The system's device enumerator in this thread's (multithreaded) apartment, or null with the
// failure logged as "audio: no device enumerator (0x...)".
IMMDeviceEnumerator* deviceEnumerator();

}  // namespace zc
