#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "base/net.h"
#include "vrdriver/devices.h"
#include "vrdriver/direct_mode.h"
#include "vrdriver/encoder.h"
#include "vrdriver/gpu_compositor_cpu.h"
#include "vrdriver/driver_state.h"
#include "vrdriver/fake_steamvr_test.h"
#include "vrdriver/gpu.h"
#include "vrdriver/link.h"
#include "vrdriver/provider.h"
#include "vrdriver/vr_host.h"

namespace zc::vrd {
namespace {

using test::FakeSteamVR;
using test::LogFile;
using Strings = std::vector<std::string>;

struct FakeAdapters final : GraphicsAdapters {
    bool opens = true;
    std::vector<AdapterDesc> list;
    long deviceResult = 0;
    int created = -1;
    bool closed = false;
    bool open() override { return opens; }
    std::vector<AdapterDesc> adapters() override { return list; }
    long createDevice(size_t i) override {
        created = int(i);
        return deviceResult;
    }
    void close() override { closed = true; }
};

constexpr AdapterDesc nv{0x10DE, 11, false}, amd{0x1002, 22, false}, intel{0x8086, 33, false},
    soft{0x1414, 44, true}, softNv{0x10DE, 55, true};

TEST(AdapterChoice, VendorPassesSoftwareRuleAndLogLines) {
    struct Case {
        const char* what;
        std::vector<AdapterDesc> list;
        int want;
    };
    const Case cases[] = {
        {"Intel listed before NVIDIA", {intel, nv}, 1},
        {"software and AMD", {soft, amd}, 1},
        {"software only: adapter 0", {soft}, 0},
        {"AMD before Intel", {intel, amd, intel}, 1},
        {"a software adapter of a preferred vendor is passed over", {softNv, intel}, 1},
        {"unknown vendors: adapter 0", {soft, AdapterDesc{0x5143, 66, false}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogFile log;
        FakeAdapters gpu;
        gpu.list = c.list;
        g_vendor = 0, g_luid = 0;
        EXPECT_EQ(initD3D(gpu), 0);
        EXPECT_EQ(gpu.created, c.want);
        EXPECT_TRUE(gpu.closed);
        EXPECT_EQ(g_vendor, c.list[size_t(c.want)].vendor);
        EXPECT_EQ(g_luid, c.list[size_t(c.want)].luid);
        Strings want;
        char line[64];
        for (size_t i = 0; i < c.list.size(); i++) {
            std::snprintf(line, sizeof line, "adapter %u: vendor %04x", unsigned(i), unsigned(c.list[i].vendor));
            want.push_back(line);
        }
        EXPECT_EQ(log.lines(), want);
    }
}

TEST(AdapterChoice, FailuresReturn200WithTheirReason) {
    {
        LogFile log;
        FakeAdapters gpu;
        gpu.opens = false;
        EXPECT_EQ(initD3D(gpu), 200);
        EXPECT_EQ(log.lines(), Strings{"Direct3D init failed"});
    }
    {
        LogFile log;
        FakeAdapters gpu;
        EXPECT_EQ(initD3D(gpu), 200);
        EXPECT_EQ(log.lines(), Strings{"Direct3D init failed"});
    }
    {
        LogFile log;
        FakeAdapters gpu;
        gpu.list = {nv};
        gpu.deviceResult = long(0x887A0004);
        EXPECT_EQ(initD3D(gpu), 200);
        EXPECT_EQ(log.lines(),
                  (Strings{"adapter 0: vendor 10de", "D3D11CreateDevice failed 887a0004", "Direct3D init failed"}));
    }
}

// A clock that only moves when the vsync thread sleeps, or when a stall is injected.
struct FakeClock final : VsyncClock {
    double t = 100.0;
    bool slept = false;
    double now() override { return t; }
    void sleepMs(long ms) override {
        t += ms / 1000.0;
        slept = true;
    }
};

TEST(Vsync, AfterAStallOneEventAtOnceThenTheGridAgain) {
    FakeClock clock;
    std::atomic<bool> run{true};
    struct Event {
        double at;
        bool slept;
    };
    std::vector<Event> events;
    const int stallAt = 20;
    double stallEnd = 0;
    vsyncLoop(clock, 90, run, [&] {
        events.push_back({clock.t, clock.slept});
        clock.slept = false;
        if (events.size() == size_t(stallAt)) {
            clock.t += 2.0;  // the thread was held up for two seconds
            stallEnd = clock.t;
        }
        if (events.size() == size_t(stallAt + 40)) run = false;
    });
    ASSERT_EQ(events.size(), size_t(stallAt + 40));
    // Before the stall: every event follows a sleep, about 1/90 s apart.
    for (int i = 1; i < stallAt; i++) {
        EXPECT_TRUE(events[size_t(i)].slept);
        EXPECT_NEAR(events[size_t(i)].at - events[size_t(i) - 1].at, 1.0 / 90, 0.0011);
    }
    // Right after: one event without a sleep, at the stall's end...
    EXPECT_FALSE(events[stallAt].slept);
    EXPECT_EQ(events[stallAt].at, stallEnd);
    // ...then the grid from there, not a burst of late events.
    for (int k = 1; k < 40; k++) {
        const Event& e = events[size_t(stallAt + k)];
        EXPECT_TRUE(e.slept) << k;
        EXPECT_NEAR(e.at, stallEnd + k / 90.0, 0.0011 * k) << k;
    }
}

TEST(Vsync, ASmallDelayCatchesUpOnTheSameGrid) {
    FakeClock clock;
    std::atomic<bool> run{true};
    std::vector<double> at;
    double start = clock.t;
    vsyncLoop(clock, 90, run, [&] {
        at.push_back(clock.t);
        if (at.size() == 5) clock.t += 0.05;  // late, but under 100 ms
        if (at.size() == 30) run = false;
    });
    // The grid keeps its origin: by event 29 the clock is on start + 30/90 again.
    EXPECT_NEAR(at.back(), start + 30 / 90.0, 0.031);
    int immediate = 0;
    for (size_t i = 1; i < at.size(); i++) immediate += at[i] == at[i - 1];
    EXPECT_GE(immediate, 3);  // the missed points fire back to back
}

struct ProviderRun : ::testing::Test {
    FakeSteamVR vr;
    FakeAdapters gpu;
    void SetUp() override { gpu.list = {intel, nv}; }
    void TearDown() override {
        g_hmd.Deactivate();
        g_ctrl[0].Deactivate();
        g_ctrl[1].Deactivate();
        clearInterfaceCache();
    }
};

TEST_F(ProviderRun, AMissingInterfaceIsReportedBeforeAnythingHappens) {
    for (const char* name : {"IVRServerDriverHost_006", "IVRSettings_003", "IVRDriverLog_001", "IVRDriverManager_001",
                             "IVRResources_001"}) {
        SCOPED_TRACE(name);
        FakeSteamVR ctx;
        ctx.missing = {name};
        LogFile log;
        dlogClose();
        Provider p(gpu, systemVsyncClock(), 1);
        EXPECT_EQ(p.Init(&ctx), vr::VRInitError_Init_InterfaceNotFound);
        EXPECT_FALSE(dlogIsOpen());
        EXPECT_TRUE(ctx.added.empty());
        EXPECT_FALSE(g_run.load());
    }
    // Properties are not needed to start.
    FakeSteamVR ctx;
    ctx.missing = {"IVRProperties_001"};
    LogFile log;
    Provider p(gpu, systemVsyncClock(), 1);
    EXPECT_EQ(p.Init(&ctx), vr::VRInitError_None);
    Strings asked(ctx.asked.begin(), ctx.asked.begin() + 6);
    EXPECT_EQ(asked, (Strings{"IVRServerDriverHost_006", "IVRSettings_003", "IVRProperties_001", "IVRDriverLog_001",
                              "IVRDriverManager_001", "IVRResources_001"}));
    p.Cleanup();
}

TEST_F(ProviderRun, DirectModeComponentIsHandedOutOnceDirect3DIsUp) {
    struct NoRuntimes final : RuntimeLoader {
        void* load(const char*) override { return nullptr; }
        void* symbol(void*, const char*) override { return nullptr; }
    } loader;
    CpuCompositorGpu cpu;
    Encoder enc(cpu, loader);
    DirectMode direct(cpu, enc);
    g_direct = nullptr;
    {
        LogFile log;
        FakeSteamVR ctx;
        FakeAdapters none;
        none.opens = false;
        Provider p(none, systemVsyncClock(), 1, &direct);
        EXPECT_EQ(p.Init(&ctx), vr::VRInitError_Driver_Failed);
        EXPECT_EQ(g_hmd.GetComponent("IVRDriverDirectModeComponent_009"), nullptr);
    }
    LogFile log;
    FakeSteamVR ctx;
    Provider p(gpu, systemVsyncClock(), 1, &direct);
    ASSERT_EQ(p.Init(&ctx), vr::VRInitError_None);
    EXPECT_EQ(g_hmd.GetComponent("IVRDriverDirectModeComponent_009"),
              static_cast<vr::IVRDriverDirectModeComponent*>(&direct));
    p.Cleanup();
    g_direct = nullptr;
}

TEST_F(ProviderRun, InitLogsRegistersStartsAndCleanupJoinsWithAndWithoutAHost) {
    for (bool withHost : {false, true, false, true}) {
        SCOPED_TRACE(withHost);
        LogFile log;
        dlogClose();
        FakeSteamVR ctx;
        TcpListener listener = TcpListener::listen("127.0.0.1", 0);
        uint16_t port = listener.port();
        if (!withHost) listener.close();
        Provider p(gpu, systemVsyncClock(), port);
        ASSERT_EQ(p.Init(&ctx), vr::VRInitError_None);
        EXPECT_TRUE(g_run.load());
        EXPECT_EQ(ctx.added, (Strings{"ZC-HMD-001 1", "ZC-CTRL-L 2", "ZC-CTRL-R 2"}));
        EXPECT_EQ(ctx.devices, (std::vector<vr::ITrackedDeviceServerDriver*>{&g_hmd, &g_ctrl[0], &g_ctrl[1]}));
        EXPECT_EQ(ctx.settings, (Strings{"steamvr activateMultipleDrivers true", "steamvr enableHomeApp false"}));
        EXPECT_EQ(g_vendor, 0x10DEu);
        TcpConn host;
        if (withHost) {
            host = listener.accept();
            ASSERT_TRUE(host.valid());
            for (int i = 0; i < 500 && !linkConnected(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(linkConnected());
        }
        for (int i = 0; i < 500; i++) {
            {
                std::lock_guard<std::mutex> lk(ctx.mx);
                if (ctx.vsyncs >= 3) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        p.Cleanup();
        EXPECT_FALSE(g_run.load());
        EXPECT_FALSE(linkConnected());
        // No driver thread calls SteamVR after Cleanup returned.
        int vsyncs;
        {
            std::lock_guard<std::mutex> lk(ctx.mx);
            vsyncs = ctx.vsyncs;
        }
        EXPECT_GE(vsyncs, 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        {
            std::lock_guard<std::mutex> lk(ctx.mx);
            EXPECT_EQ(ctx.vsyncs, vsyncs);
        }
        Strings lines = log.lines();
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[0], "==== Zephyrcast SteamVR driver start ====");
        EXPECT_EQ(lines[1], "adapter 0: vendor 8086");
        EXPECT_EQ(lines[2], "adapter 1: vendor 10de");
        if (withHost) {
            EXPECT_EQ(lines[3], "connected to Zephyrcast app");
            EXPECT_EQ(lines[4], "disconnected from Zephyrcast app");
        }
        EXPECT_EQ(lines.back(), "driver cleanup");
        EXPECT_EQ(vrServerHost(), nullptr);
    }
}

TEST_F(ProviderRun, RunFrameTurnsHapticEventsOfOurControllersIntoLinkMessages) {
    LogFile log;
    setDriverContext(&vr);
    g_ctrl[0].Activate(1);
    g_ctrl[1].Activate(2);
    clearSendQueue();
    auto haptic = [](uint64_t component, float amp, float dur) {
        vr::VREvent_t e{};
        e.eventType = vr::VREvent_Input_HapticVibration;
        e.data.hapticVibration.componentHandle = component;
        e.data.hapticVibration.fAmplitude = amp;
        e.data.hapticVibration.fDurationSeconds = dur;
        e.data.hapticVibration.fFrequency = 320;
        return e;
    };
    vr::VREvent_t other{};
    other.eventType = 100;
    other.data.hapticVibration.componentHandle = g_ctrl[0].hapticHandle();
    vr.events = {haptic(g_ctrl[1].hapticHandle(), 0.5f, 0.25f), other, haptic(9999, 1, 1), haptic(0, 1, 1),
                 haptic(g_ctrl[0].hapticHandle(), 1.0f, 0.125f)};
    Provider p(gpu, systemVsyncClock(), 1);
    p.RunFrame();
    EXPECT_TRUE(vr.events.empty());
    auto q = sendQueueSnapshot();
    std::vector<LinkMessage> want = {
        {'h', 0, 0, 0, 9, 1, 0x3F, 0x00, 0, 0, 0x3E, 0x80, 0, 0},
        {'h', 0, 0, 0, 9, 0, 0x3F, 0x80, 0, 0, 0x3E, 0x00, 0, 0},
    };
    EXPECT_EQ(q, want);
    clearSendQueue();
}

TEST(ProviderFacts, InterfaceListAndStandby) {
    FakeAdapters gpu;
    Provider p(gpu, systemVsyncClock(), 1);
    Strings names;
    for (const char* const* n = p.GetInterfaceVersions(); *n; n++) names.push_back(*n);
    EXPECT_EQ(names.size(), 12u);
    EXPECT_EQ(names[5], "IServerTrackedDeviceProvider_004");
    EXPECT_FALSE(p.ShouldBlockStandbyMode());
}

}  // namespace
}  // namespace zc::vrd
