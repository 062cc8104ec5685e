// The Windows loopback backend under Wine. Wine has no loopback capture client, so the capture
// itself is proven by the portable tables; here: the system's answers as the capture loop reads
// them, and the notification object the enumerator calls when the default device changes.
#include "host/audio/system_audio_win.h"

#include <gtest/gtest.h>

#include <audioclient.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace zc {
namespace {

TEST(WasapiStatus, OnlyAnInvalidatedDeviceIsLost) {
    struct Case { HRESULT hr; bool ok, lost; } cases[] = {
        {S_OK, true, false},
        {AUDCLNT_E_DEVICE_INVALIDATED, false, true},
        {AUDCLNT_E_BUFFER_ERROR, false, false},
        {AUDCLNT_E_OUT_OF_ORDER, false, false},
        // The audio service restarted: no loss on its own; lasting a second, the loop reopens.
        {AUDCLNT_E_SERVICE_NOT_RUNNING, false, false},
        {AUDCLNT_S_BUFFER_EMPTY, false, false},  // lends nothing: this drain ends, the capture stays
        {E_POINTER, false, false},
    };
    for (auto c : cases) {
        SCOPED_TRACE(uint32_t(c.hr));
        CaptureStatus s = wasapiStatus(c.hr);
        EXPECT_EQ(s.ok(), c.ok);
        EXPECT_EQ(s.lost, c.lost);
        EXPECT_EQ(s.code, uint32_t(c.hr));
    }
    EXPECT_EQ(wasapiStatus(AUDCLNT_E_DEVICE_INVALIDATED).code, 0x88890004u);
}

TEST(DefaultOutputWatch, ANewDefaultPlaybackDeviceForTheConsoleRoleIsReportedOnce) {
    struct Case { EDataFlow flow; ERole role; const wchar_t* id; bool reported; } cases[] = {
        {eRender, eConsole, L"{0.0.0.00000000}.{new}", true},
        {eRender, eConsole, nullptr, true},  // no playback device left: the reopen fails and is retried
        {eRender, eMultimedia, L"{0.0.0.00000000}.{new}", false},
        {eRender, eCommunications, L"{0.0.0.00000000}.{new}", false},
        {eCapture, eConsole, L"{0.0.1.00000000}.{mic}", false},
    };
    for (auto c : cases) {
        SCOPED_TRACE(int(c.flow) * 10 + int(c.role));
        static Wake wake;  // the audio task's, asleep while nothing is open
        wake.waitFor(std::chrono::milliseconds(0));
        auto* watch = new DefaultOutputWatch(&wake);  // the system may hold it for the process's life
        WasapiSource source(nullptr, *watch);
        // Through the interface the system gets, as the system would call it.
        IMMNotificationClient* sys = nullptr;
        ASSERT_EQ(watch->QueryInterface(__uuidof(IMMNotificationClient), reinterpret_cast<void**>(&sys)), S_OK);
        ASSERT_EQ(sys, static_cast<IMMNotificationClient*>(watch));
        EXPECT_FALSE(source.defaultChanged());
        EXPECT_EQ(sys->OnDefaultDeviceChanged(c.flow, c.role, c.id), S_OK);
        EXPECT_EQ(wake.waitFor(std::chrono::milliseconds(0)), c.reported) << "the sleeping task is woken for it";
        EXPECT_EQ(source.defaultChanged(), c.reported);
        EXPECT_FALSE(source.defaultChanged());
        // The other notices never count as a new default.
        EXPECT_EQ(sys->OnDeviceStateChanged(L"x", DEVICE_STATE_UNPLUGGED), S_OK);
        EXPECT_EQ(sys->OnDeviceRemoved(L"x"), S_OK);
        EXPECT_EQ(sys->OnDeviceAdded(L"x"), S_OK);
        EXPECT_FALSE(source.defaultChanged());
        sys->Release();
    }
}

TEST(DefaultOutputWatch, AnswersOnlyForItsOwnInterfaces) {
    DefaultOutputWatch watch;
    void* p = nullptr;
    EXPECT_EQ(watch.QueryInterface(__uuidof(IUnknown), &p), S_OK);
    EXPECT_EQ(p, static_cast<IUnknown*>(static_cast<IMMNotificationClient*>(&watch)));
    EXPECT_EQ(watch.Release(), 1u);
    EXPECT_EQ(watch.QueryInterface(__uuidof(IAudioClient), &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(watch.QueryInterface(__uuidof(IUnknown), nullptr), E_POINTER);
}

TEST(WasapiSource, TheSystemTakesTheWatchAndOpensFailWithTheirStep) {
    // Under Wine: the enumerator takes the watch, and an open either works or names its step
    // with the system's code; a second open meets the same (the first left nothing held).
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED) >= 0, true);
    IMMDeviceEnumerator* e = deviceEnumerator();
    ASSERT_NE(e, nullptr);
    auto* watch = new DefaultOutputWatch;
    EXPECT_EQ(e->RegisterEndpointNotificationCallback(watch), S_OK);
    WasapiSource source(e, *watch);
    std::string first;
    for (int k = 0; k < 2; ++k) {
        LoopbackInfo info;
        OpenFailure why;
        auto cap = source.open(info, why);
        std::string got;
        if (cap) {
            EXPECT_GT(info.format.rate, 0u);
            EXPECT_FALSE(info.device.empty());
            got = "open " + std::to_string(info.format.rate);
        } else {
            EXPECT_NE(why.code, 0u);
            const std::string steps[] = {"no default output", "activate failed", "no mix format",
                                         "initialize failed", "no capture client", "start failed"};
            EXPECT_NE(std::find(std::begin(steps), std::end(steps), why.what), std::end(steps)) << why.what;
            char code[16];
            std::snprintf(code, sizeof code, "0x%x", why.code);
            got = why.what + " " + code;
        }
        // The default device's name comes without a capture, wherever there is a default device.
        EXPECT_EQ(source.defaultName().empty(), !cap && why.what == "no default output");
        if (cap) {
            EXPECT_EQ(source.defaultName(), info.device);
        }
        std::printf("open %d: %s\n", k, got.c_str());
        if (k == 0) first = got;
        EXPECT_EQ(got, first);
    }
    EXPECT_EQ(e->UnregisterEndpointNotificationCallback(watch), S_OK);
    e->Release();
}

}  // namespace
}  // namespace zc
