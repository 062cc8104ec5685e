#include "vrdriver/vr_host.h"

#include <atomic>
#include <mutex>

#include "vrdriver/dlog.h"

namespace zc::vrd {

namespace {
std::atomic<vr::IVRDriverContext*> g_ctx{nullptr};

enum Slot { kHost, kSettings, kProps, kInput, kLog, kManager, kResources, kSlots };
const char* const kNames[kSlots] = {kServerDriverHostVersion, kSettingsVersion,    kPropertiesVersion, kDriverInputVersion,
                                    kDriverLogVersion,        kDriverManagerVersion, kResourcesVersion};
std::atomic<void*> g_cache[kSlots];

void* lookUp(Slot s) {
    void* p = g_cache[s].load();
    if (p) return p;
    vr::IVRDriverContext* ctx = g_ctx.load();
    if (!ctx) return nullptr;
    vr::EVRInitError err = vr::VRInitError_None;
    p = ctx->GetGenericInterface(kNames[s], &err);
    if (err != vr::VRInitError_None) p = nullptr;
    g_cache[s].store(p);
    return p;
}

// The input interface has a fallback and a log line, so it is looked up once, by one thread.
std::mutex g_inputMx;
bool g_inputAsked = false;  // g_inputMx

void* lookUpInput() {
    if (void* p = g_cache[kInput].load()) return p;
    std::lock_guard<std::mutex> lk(g_inputMx);
    if (void* p = g_cache[kInput].load()) return p;
    vr::IVRDriverContext* ctx = g_ctx.load();
    if (g_inputAsked || !ctx) return nullptr;
    g_inputAsked = true;
    for (const char* version : {kDriverInputVersion, kOlderDriverInputVersion}) {
        vr::EVRInitError err = vr::VRInitError_None;
        void* p = ctx->GetGenericInterface(version, &err);
        if (p && err == vr::VRInitError_None) {
            dlog("input interface %s", version);
            g_cache[kInput].store(p);
            return p;
        }
    }
    dlog("input interface none");
    return nullptr;
}
}  // namespace

void setDriverContext(vr::IVRDriverContext* ctx) { g_ctx.store(ctx); }

void clearInterfaceCache() {
    std::lock_guard<std::mutex> lk(g_inputMx);
    g_ctx.store(nullptr);
    for (auto& c : g_cache) c.store(nullptr);
    g_inputAsked = false;
}

vr::IVRServerDriverHost* vrServerHost() { return static_cast<vr::IVRServerDriverHost*>(lookUp(kHost)); }
vr::IVRSettings* vrSettings() { return static_cast<vr::IVRSettings*>(lookUp(kSettings)); }
vr::IVRProperties* vrProperties() { return static_cast<vr::IVRProperties*>(lookUp(kProps)); }
vr::IVRDriverInput* vrDriverInput() { return static_cast<vr::IVRDriverInput*>(lookUpInput()); }
vr::IVRDriverLog* vrDriverLog() { return static_cast<vr::IVRDriverLog*>(lookUp(kLog)); }
void* vrDriverManager() { return lookUp(kManager); }
void* vrResources() { return lookUp(kResources); }

}  // namespace zc::vrd
