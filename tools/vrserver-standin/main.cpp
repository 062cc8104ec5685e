// vrserver.exe for the tests: does with a driver what SteamVR's server does, and records it.
//
//   vrserver.exe [--record FILE] [--seconds N] [--stop-file FILE] [--haptic-file FILE]
//                [--inspect-only] [--input-interface NAME] [args...]
//
// It reads %LOCALAPPDATA%\openvr\openvrpaths.vrpath, loads each external driver folder's
// bin\win64\driver_<name>.dll (name from the folder's driver.vrdrivermanifest), asks the factory
// for the provider, calls Init with a recording driver context, activates every device the driver
// registers, asks the headset for its components, calls the struct-returning operations through
// the table of virtual operations with the Microsoft x64 member convention, runs RunFrame at 90 Hz
// until it is told to stop (time, stop file, or being killed), turns the lines of the haptic file
// into haptic events, calls Cleanup, checks that no thread of the driver is left, unloads the
// library and exits. Unknown arguments (the steam: address it is started with) are recorded.
// The driver input interface it serves is "IVRDriverInput_004", or the one --input-interface
// names (an older SteamVR serves only "IVRDriverInput_003").
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cctype>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text_win.h"
#include "tools/vrserver-standin/context.h"
#include "vrdriver/openvr/openvr_driver.h"

using namespace zc;
using namespace zc::standin;

namespace {

struct Options {
    std::string record;
    double seconds = -1;
    std::string stopFile, hapticFile;
    bool inspectOnly = false;  // load, ask the factory, unload: what Steam's helper processes do
    std::string inputInterface = "IVRDriverInput_004";
};

bool readFile(const std::wstring& path, std::string& out) {
    std::ifstream f(path.c_str(), std::ios::binary);
    if (!f) return false;
    std::stringstream ss;
    ss << f.rdbuf();
    out = ss.str();
    return true;
}

bool exists(const std::string& path) { return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// This process's threads, counted by the module their start routine lies in ("msvcrt.dll 3
// wined3d.dll 1 ..."); the driver's threads are the C runtime's (_beginthreadex) ones.
std::string threadCensus() {
    using QueryFn = LONG(WINAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
    auto query = reinterpret_cast<QueryFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (!query || snap == INVALID_HANDLE_VALUE) return "unknown";
    std::map<std::string, int> count;
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    DWORD me = GetCurrentProcessId();
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
        if (te.th32OwnerProcessID != me) continue;
        std::string where = "unknown";
        if (HANDLE t = OpenThread(THREAD_QUERY_INFORMATION, FALSE, te.th32ThreadID)) {
            void* start = nullptr;
            HMODULE m = nullptr;
            // 9: the thread's Win32 start address.
            if (query(t, 9, &start, sizeof start, nullptr) == 0 &&
                GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   static_cast<LPCWSTR>(start), &m)) {
                wchar_t name[MAX_PATH];
                DWORD n = GetModuleFileNameW(m, name, MAX_PATH);
                std::wstring w(name, n);
                size_t cut = w.find_last_of(L"\\/");
                where = narrow(cut == std::wstring::npos ? w : w.substr(cut + 1));
                for (auto& c : where) c = char(std::tolower(static_cast<unsigned char>(c)));
            }
            CloseHandle(t);
        }
        count[where]++;
    }
    CloseHandle(snap);
    std::string out;
    for (auto& [m, n] : count) out += (out.empty() ? "" : " ") + m + "=" + std::to_string(n);
    return out;
}

std::string localAppData() {
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", buf, 32768);
    return n > 0 && n < 32768 ? narrow(std::wstring(buf, n)) : std::string();
}

// The provider's struct-returning slots, called the way SteamVR's own (Microsoft) build calls
// a member function that returns a structure: object first, result address second, and the
// result address comes back.
using GetPoseFn = vr::DriverPose_t* (*)(void* self, vr::DriverPose_t* result);
using DistortionFn = vr::DistortionCoordinates_t* (*)(void* self, vr::DistortionCoordinates_t* result, int eye, float u,
                                                      float v);
template <typename Fn>
Fn slotOf(void* object, int slot) {
    void** table = *static_cast<void***>(object);
    return reinterpret_cast<Fn>(table[slot]);
}

void checkPose(Record& rec, unsigned index, vr::ITrackedDeviceServerDriver* d) {
    vr::DriverPose_t pose;
    std::memset(&pose, 0xCD, sizeof pose);
    vr::DriverPose_t* back = slotOf<GetPoseFn>(d, vr::slot::kGetPose)(d, &pose);
    rec.line("getpose %u returned=%s result=%d valid=%d connected=%d rot=%.3f,%.3f,%.3f,%.3f world=%.3f head=%.3f "
             "pos=%.3f,%.3f,%.3f",
             index, back == &pose ? "result-address" : "other", int(pose.result), int(pose.poseIsValid),
             int(pose.deviceIsConnected), pose.qRotation.w, pose.qRotation.x, pose.qRotation.y, pose.qRotation.z,
             pose.qWorldFromDriverRotation.w, pose.qDriverFromHeadRotation.w, pose.vecPosition[0], pose.vecPosition[1],
             pose.vecPosition[2]);
}

void checkDisplay(Record& rec, vr::IVRDisplayComponent* d) {
    int32_t x = -1, y = -1;
    uint32_t w = 0, h = 0;
    d->GetWindowBounds(&x, &y, &w, &h);
    rec.line("display window %d %d %u %u", x, y, w, h);
    d->GetRecommendedRenderTargetSize(&w, &h);
    rec.line("display target %u %u", w, h);
    for (int eye = 0; eye < 2; eye++) {
        uint32_t vx, vy;
        d->GetEyeOutputViewport(vr::EVREye(eye), &vx, &vy, &w, &h);
        float l, r, t, b;
        d->GetProjectionRaw(vr::EVREye(eye), &l, &r, &t, &b);
        rec.line("display eye %d viewport %u %u %u %u projection %.2f %.2f %.2f %.2f", eye, vx, vy, w, h, l, r, t, b);
    }
    rec.line("display on-desktop=%d real=%d", int(d->IsDisplayOnDesktop()), int(d->IsDisplayRealDisplay()));
    for (int i = 0; i < 4; i++) {
        vr::DistortionCoordinates_t c;
        std::memset(&c, 0xCD, sizeof c);
        vr::DistortionCoordinates_t* back =
            slotOf<DistortionFn>(d, vr::slot::kComputeDistortion)(d, &c, i % 2, 0.25f, 0.75f);
        rec.line("distortion eye %d 0.25 0.75 returned=%s red=%.2f,%.2f green=%.2f,%.2f blue=%.2f,%.2f", i % 2,
                 back == &c ? "result-address" : "other", c.rfRed[0], c.rfRed[1], c.rfGreen[0], c.rfGreen[1],
                 c.rfBlue[0], c.rfBlue[1]);
    }
    vr::HmdVector2_t v{};
    bool none = d->ComputeInverseDistortion(nullptr, vr::Eye_Left, 0, 0.5f, 0.5f);
    bool some = d->ComputeInverseDistortion(&v, vr::Eye_Right, 1, 0.5f, 0.25f);
    rec.line("inverse-distortion null=%d given=%d %.2f,%.2f", int(none), int(some), v.v[0], v.v[1]);
}

// Lines "hand amplitude duration" each become one haptic event on that hand's component.
void injectHaptics(Record& rec, Context& ctx, const std::string& file, uint32_t leftIndex, uint32_t rightIndex) {
    if (file.empty() || !exists(file)) return;
    std::string text;
    if (!readFile(widen(file), text)) return;
    DeleteFileW(widen(file).c_str());
    std::istringstream in(text);
    int hand;
    float amp, dur;
    while (in >> hand >> amp >> dur) {
        vr::VREvent_t e{};
        e.eventType = vr::VREvent_Input_HapticVibration;
        e.trackedDeviceIndex = hand == 0 ? leftIndex : rightIndex;
        e.data.hapticVibration.containerHandle = 0x1000 + e.trackedDeviceIndex;
        e.data.hapticVibration.componentHandle = ctx.hapticOf(e.trackedDeviceIndex);
        e.data.hapticVibration.fAmplitude = amp;
        e.data.hapticVibration.fDurationSeconds = dur;
        e.data.hapticVibration.fFrequency = 160;
        ctx.queueEvent(e);
        rec.line("haptic-injected hand=%d amplitude=%.3f duration=%.3f", hand, amp, dur);
    }
}

int run(const Options& opt, Record& rec) {
    std::string lad = localAppData();
    std::string vrpath = lad + "\\openvr\\openvrpaths.vrpath";
    std::string text;
    if (!readFile(widen(vrpath), text)) {
        rec.line("no openvrpaths.vrpath at %s", vrpath.c_str());
        return 3;
    }
    nlohmann::json paths = nlohmann::json::parse(text, nullptr, false);
    if (paths.is_discarded() || !paths.contains("external_drivers") || !paths["external_drivers"].is_array()) {
        rec.line("openvrpaths.vrpath has no external_drivers");
        return 3;
    }
    int status = 0;
    for (const auto& folderJson : paths["external_drivers"]) {
        if (!folderJson.is_string()) continue;
        std::string folder = folderJson.get<std::string>();
        std::string manifestText;
        if (!readFile(widen(folder + "\\driver.vrdrivermanifest"), manifestText)) {
            rec.line("driver folder %s: no manifest", folder.c_str());
            status = 4;
            continue;
        }
        nlohmann::json manifest = nlohmann::json::parse(manifestText, nullptr, false);
        std::string name = manifest.is_object() ? manifest.value("name", "") : "";
        std::string dll = folder + "\\bin\\win64\\driver_" + name + ".dll";
        rec.line("driver %s %s", name.c_str(), dll.c_str());
        HMODULE lib = LoadLibraryW(widen(dll).c_str());
        if (!lib) {
            rec.line("load failed %lu", GetLastError());
            status = 4;
            continue;
        }
        rec.line("threads loaded %s", threadCensus().c_str());
        using FactoryFn = void* (*)(const char*, int*);
        auto factory = reinterpret_cast<FactoryFn>(reinterpret_cast<void*>(GetProcAddress(lib, "HmdDriverFactory")));
        if (!factory) {
            rec.line("no HmdDriverFactory");
            FreeLibrary(lib);
            status = 4;
            continue;
        }
        int err = 0;
        void* other = factory("IVRWatchdogProvider_001", &err);
        rec.line("factory IVRWatchdogProvider_001 %s error=%d", other ? "object" : "null", err);
        err = 0;
        auto* provider = static_cast<vr::IServerTrackedDeviceProvider*>(factory("IServerTrackedDeviceProvider_004", &err));
        rec.line("factory IServerTrackedDeviceProvider_004 %s error=%d", provider ? "object" : "null", err);
        if (opt.inspectOnly) {
            rec.line("threads inspected %s", threadCensus().c_str());
            FreeLibrary(lib);
            rec.line("unloaded");
            continue;
        }
        if (!provider) {
            FreeLibrary(lib);
            status = 4;
            continue;
        }
        Context ctx(rec, opt.inputInterface);
        vr::EVRInitError rc = provider->Init(&ctx);
        rec.line("init %d", int(rc));
        if (rc == vr::VRInitError_None) {
            std::vector<Context::Device> devs = ctx.devices();
            uint32_t left = 0xFFFFFFFF, right = 0xFFFFFFFF;
            for (size_t i = 0; i < devs.size(); i++) {
                rec.line("activate %u %s -> %d", unsigned(i), devs[i].serial.c_str(),
                         int(devs[i].driver->Activate(uint32_t(i))));
                if (devs[i].serial == "ZC-CTRL-L") left = uint32_t(i);
                if (devs[i].serial == "ZC-CTRL-R") right = uint32_t(i);
            }
            for (size_t i = 0; i < devs.size(); i++) {
                if (devs[i].cls != vr::TrackedDeviceClass_HMD) continue;
                for (const char* c : {"IVRDisplayComponent_003", "IVRDriverDirectModeComponent_009",
                                      "IVRCameraComponent_003"}) {
                    void* p = devs[i].driver->GetComponent(c);
                    rec.line("get-component %u %s %s", unsigned(i), c, p ? "object" : "null");
                    if (p && std::strcmp(c, "IVRDisplayComponent_003") == 0)
                        checkDisplay(rec, static_cast<vr::IVRDisplayComponent*>(p));
                }
            }
            for (size_t i = 0; i < devs.size(); i++) checkPose(rec, unsigned(i), devs[i].driver);
            char resp[8] = "xxxxxxx";
            devs.empty() ? void() : devs[0].driver->DebugRequest("ping", resp, sizeof resp);
            rec.line("debug-request response=\"%s\"", resp);
            rec.line("running");

            using clock = std::chrono::steady_clock;
            auto start = clock::now();
            auto next = start;
            long frames = 0;
            for (;;) {
                if (opt.seconds >= 0 && std::chrono::duration<double>(clock::now() - start).count() >= opt.seconds) break;
                if (!opt.stopFile.empty() && exists(opt.stopFile)) break;
                injectHaptics(rec, ctx, opt.hapticFile, left, right);
                provider->RunFrame();
                frames++;
                next += std::chrono::microseconds(11111);
                std::this_thread::sleep_until(next);
            }
            rec.line("frames %ld vsyncs %d", frames, ctx.vsyncs());
        }
        rec.line("threads before-cleanup %s", threadCensus().c_str());
        provider->Cleanup();
        rec.line("cleanup returned");
        rec.line("threads after-cleanup %s", threadCensus().c_str());
        FreeLibrary(lib);
        rec.line("unloaded");
        if (rc != vr::VRInitError_None) status = 5;
    }
    // A driver thread that outlived Cleanup would now run in unmapped code and end the process.
    Sleep(1500);
    rec.line("exit %d", status);
    return status;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
    Options opt;
    std::vector<std::string> extra;
    for (int i = 1; i < argc; i++) {
        std::string a = narrow(wargv[i]);
        auto next = [&]() { return i + 1 < argc ? narrow(wargv[++i]) : std::string(); };
        if (a == "--record") opt.record = next();
        else if (a == "--seconds") opt.seconds = std::atof(next().c_str());
        else if (a == "--stop-file") opt.stopFile = next();
        else if (a == "--haptic-file") opt.hapticFile = next();
        else if (a == "--inspect-only") opt.inspectOnly = true;
        else if (a == "--input-interface") opt.inputInterface = next();
        else extra.push_back(a);
    }
    Record rec;
    if (!opt.record.empty() && !rec.open(opt.record)) return 2;
    rec.line("vrserver start pid=%lu", GetCurrentProcessId());
    for (auto& a : extra) rec.line("argument %s", a.c_str());
    return run(opt, rec);
}
