#include "vrdriver/vr_host.h"

#include <atomic>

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
}  // namespace

void setDriverContext(vr::IVRDriverContext* ctx) { g_ctx.store(ctx); }

void clearInterfaceCache() {
    g_ctx.store(nullptr);
    for (auto& c : g_cache) c.store(nullptr);
}

vr::IVRServerDriverHost* vrServerHost() { return static_cast<vr::IVRServerDriverHost*>(lookUp(kHost)); }
vr::IVRSettings* vrSettings() { return static_cast<vr::IVRSettings*>(lookUp(kSettings)); }
vr::IVRProperties* vrProperties() { return static_cast<vr::IVRProperties*>(lookUp(kProps)); }
vr::IVRDriverInput* vrDriverInput() { return static_cast<vr::IVRDriverInput*>(lookUp(kInput)); }
vr::IVRDriverLog* vrDriverLog() { return static_cast<vr::IVRDriverLog*>(lookUp(kLog)); }
void* vrDriverManager() { return lookUp(kManager); }
void* vrResources() { return lookUp(kResources); }

}  // namespace zc::vrd
