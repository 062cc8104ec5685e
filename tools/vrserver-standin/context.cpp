#include "tools/vrserver-standin/context.h"

#include <windows.h>

#include <cstdarg>
#include <cstring>

#include "base/text_win.h"

namespace zc::standin {

bool Record::open(const std::string& path) {
    std::lock_guard<std::mutex> lk(mx_);
    f_ = _wfopen(widen(path).c_str(), L"wb");
    return f_ != nullptr;
}

void Record::line(const char* format, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof buf - 1, format, ap);
    va_end(ap);
    if (n < 0) return;
    if (size_t(n) > sizeof buf - 2) n = int(sizeof buf - 2);
    buf[n] = '\n';
    std::lock_guard<std::mutex> lk(mx_);
    FILE* out = f_ ? f_ : stdout;
    std::fwrite(buf, 1, size_t(n) + 1, out);
    std::fflush(out);
}

std::vector<Context::Device> Context::devices() {
    std::lock_guard<std::mutex> lk(mx_);
    return devices_;
}

vr::VRInputComponentHandle_t Context::hapticOf(uint32_t index) {
    std::lock_guard<std::mutex> lk(mx_);
    for (auto& [h, c] : components_)
        if (c.first == 0x1000 + index && c.second == "/output/haptic") return h;
    return 0;
}

void Context::queueEvent(const vr::VREvent_t& e) {
    std::lock_guard<std::mutex> lk(mx_);
    events_.push_back(e);
}

void* Context::GetGenericInterface(const char* name, vr::EVRInitError* err) {
    std::string n = name ? name : "";
    rec_.line("interface %s", n.c_str());
    void* p = nullptr;
    if (n == "IVRServerDriverHost_006") p = static_cast<vr::IVRServerDriverHost*>(this);
    else if (n == "IVRSettings_003") p = static_cast<vr::IVRSettings*>(this);
    else if (n == "IVRProperties_001") p = static_cast<vr::IVRProperties*>(this);
    else if (n == inputVersion_) p = static_cast<vr::IVRDriverInput*>(this);
    else if (n == "IVRDriverLog_001") p = static_cast<vr::IVRDriverLog*>(this);
    else if (n == "IVRDriverManager_001") p = manager_;
    else if (n == "IVRResources_001") p = resources_;
    if (err) *err = p ? vr::VRInitError_None : vr::VRInitError_Init_InterfaceNotFound;
    return p;
}

bool Context::TrackedDeviceAdded(const char* serial, vr::ETrackedDeviceClass cls, vr::ITrackedDeviceServerDriver* d) {
    std::lock_guard<std::mutex> lk(mx_);
    rec_.line("device-added %u %s %d", unsigned(devices_.size()), serial, int(cls));
    devices_.push_back({serial, int(cls), d});
    return true;
}

void Context::TrackedDevicePoseUpdated(uint32_t which, const vr::DriverPose_t& p, uint32_t size) {
    rec_.line("pose %u size=%u result=%d valid=%d connected=%d pos=%.4f,%.4f,%.4f rot=%.4f,%.4f,%.4f,%.4f", which,
              unsigned(size), int(p.result), int(p.poseIsValid), int(p.deviceIsConnected), p.vecPosition[0],
              p.vecPosition[1], p.vecPosition[2], p.qRotation.w, p.qRotation.x, p.qRotation.y, p.qRotation.z);
}

void Context::VsyncEvent(double offset) {
    if (vsyncs_.fetch_add(1) == 0) rec_.line("vsync first offset=%.3f", offset);
}

void Context::VendorSpecificEvent(uint32_t which, vr::EVREventType t, const vr::VREvent_Data_t&, double) {
    rec_.line("vendor-event %u %u", which, unsigned(t));
}

bool Context::PollNextEvent(vr::VREvent_t* ev, uint32_t size) {
    std::lock_guard<std::mutex> lk(mx_);
    if (size != sizeof(vr::VREvent_t)) {
        rec_.line("poll-event wrong size %u", unsigned(size));
        return false;
    }
    if (events_.empty()) return false;
    *ev = events_.front();
    events_.pop_front();
    return true;
}

void Context::GetRawTrackedDevicePoses(float, vr::TrackedDevicePose_t*, uint32_t) { rec_.line("unexpected GetRawTrackedDevicePoses"); }
void Context::RequestRestart(const char*, const char*, const char*, const char*) { rec_.line("unexpected RequestRestart"); }
uint32_t Context::GetFrameTimings(vr::Compositor_FrameTiming*, uint32_t) { return 0; }

void Context::SetDisplayEyeToHead(uint32_t which, const vr::HmdMatrix34_t& l, const vr::HmdMatrix34_t& r) {
    bool identity = true;
    for (const auto* m : {&l, &r})
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++) identity = identity && m->m[i][j] == (i == j ? 1.0f : 0.0f);
    rec_.line("eye-to-head %u left=%.5f,%.5f,%.5f right=%.5f,%.5f,%.5f rotation=%s", which, l.m[0][3], l.m[1][3],
              l.m[2][3], r.m[0][3], r.m[1][3], r.m[2][3], identity ? "identity" : "other");
}

void Context::SetDisplayProjectionRaw(uint32_t, const vr::HmdRect2_t&, const vr::HmdRect2_t&) { rec_.line("unexpected SetDisplayProjectionRaw"); }
void Context::SetRecommendedRenderTargetSize(uint32_t, uint32_t, uint32_t) { rec_.line("unexpected SetRecommendedRenderTargetSize"); }

void Context::SetBool(const char* s, const char* k, bool v, vr::EVRSettingsError* e) {
    if (e) *e = vr::VRSettingsError_None;
    rec_.line("setting %s %s %s", s, k, v ? "true" : "false");
}
void Context::SetInt32(const char* s, const char* k, int32_t v, vr::EVRSettingsError*) { rec_.line("setting %s %s %d", s, k, v); }
void Context::SetFloat(const char* s, const char* k, float v, vr::EVRSettingsError*) { rec_.line("setting %s %s %g", s, k, double(v)); }
void Context::SetString(const char* s, const char* k, const char* v, vr::EVRSettingsError*) { rec_.line("setting %s %s %s", s, k, v); }
bool Context::GetBool(const char*, const char*, vr::EVRSettingsError*) { return false; }
int32_t Context::GetInt32(const char*, const char*, vr::EVRSettingsError*) { return 0; }
float Context::GetFloat(const char*, const char*, vr::EVRSettingsError*) { return 0; }
void Context::GetString(const char*, const char*, char* v, uint32_t n, vr::EVRSettingsError*) {
    if (v && n) v[0] = 0;
}
void Context::RemoveSection(const char* s, vr::EVRSettingsError*) { rec_.line("setting-remove %s", s); }
void Context::RemoveKeyInSection(const char* s, const char* k, vr::EVRSettingsError*) { rec_.line("setting-remove %s %s", s, k); }

vr::ETrackedPropertyError Context::ReadPropertyBatch(vr::PropertyContainerHandle_t, vr::PropertyRead_t*, uint32_t) {
    return vr::TrackedProp_Success;
}

vr::ETrackedPropertyError Context::WritePropertyBatch(vr::PropertyContainerHandle_t c, vr::PropertyWrite_t* w, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
        const vr::PropertyWrite_t& p = w[i];
        const void* v = p.pvBuffer;
        unsigned dev = unsigned(c - 0x1000);
        switch (p.unTag) {
        case vr::k_unFloatPropertyTag:
            rec_.line("prop %u %d float %g size=%u", dev, int(p.prop), double(*static_cast<const float*>(v)), p.unBufferSize);
            break;
        case vr::k_unInt32PropertyTag:
            rec_.line("prop %u %d int32 %d size=%u", dev, int(p.prop), *static_cast<const int32_t*>(v), p.unBufferSize);
            break;
        case vr::k_unUint64PropertyTag:
            rec_.line("prop %u %d uint64 %llu size=%u", dev, int(p.prop),
                      static_cast<unsigned long long>(*static_cast<const uint64_t*>(v)), p.unBufferSize);
            break;
        case vr::k_unBoolPropertyTag:
            rec_.line("prop %u %d bool %s size=%u", dev, int(p.prop), *static_cast<const bool*>(v) ? "true" : "false",
                      p.unBufferSize);
            break;
        case vr::k_unStringPropertyTag: {
            const char* s = static_cast<const char*>(v);
            bool ok = p.unBufferSize == std::strlen(s) + 1;
            rec_.line("prop %u %d string %s%s", dev, int(p.prop), s, ok ? "" : " [size differs from text+1]");
            break;
        }
        default: rec_.line("prop %u %d tag=%u", dev, int(p.prop), unsigned(p.unTag));
        }
        w[i].eError = vr::TrackedProp_Success;
        w[i].eSetError = vr::TrackedProp_Success;
    }
    return vr::TrackedProp_Success;
}

vr::PropertyContainerHandle_t Context::TrackedDeviceToPropertyContainer(vr::TrackedDeviceIndex_t d) { return 0x1000 + d; }

vr::VRInputComponentHandle_t Context::newComponent(vr::PropertyContainerHandle_t c, const char* kind, const char* name) {
    std::lock_guard<std::mutex> lk(mx_);
    vr::VRInputComponentHandle_t h = nextHandle_++;
    components_[h] = {c, name};
    return h;
}

std::string Context::pathOf(vr::VRInputComponentHandle_t h) {
    auto it = components_.find(h);
    if (it == components_.end()) return "unknown";
    return std::to_string(unsigned(it->second.first - 0x1000)) + " " + it->second.second;
}

vr::EVRInputError Context::CreateBooleanComponent(vr::PropertyContainerHandle_t c, const char* name,
                                                  vr::VRInputComponentHandle_t* h) {
    *h = newComponent(c, "bool", name);
    rec_.line("component %u bool %s", unsigned(c - 0x1000), name);
    return vr::VRInputError_None;
}

vr::EVRInputError Context::CreateScalarComponent(vr::PropertyContainerHandle_t c, const char* name,
                                                 vr::VRInputComponentHandle_t* h, vr::EVRScalarType t,
                                                 vr::EVRScalarUnits u) {
    *h = newComponent(c, "scalar", name);
    rec_.line("component %u scalar %s %s %s", unsigned(c - 0x1000), name, t == vr::VRScalarType_Absolute ? "absolute" : "relative",
              u == vr::VRScalarUnits_NormalizedOneSided ? "one-sided" : "two-sided");
    return vr::VRInputError_None;
}

vr::EVRInputError Context::CreateHapticComponent(vr::PropertyContainerHandle_t c, const char* name,
                                                 vr::VRInputComponentHandle_t* h) {
    *h = newComponent(c, "haptic", name);
    rec_.line("component %u haptic %s", unsigned(c - 0x1000), name);
    return vr::VRInputError_None;
}

vr::EVRInputError Context::UpdateBooleanComponent(vr::VRInputComponentHandle_t h, bool v, double) {
    std::string path, value = v ? "1" : "0";
    {
        std::lock_guard<std::mutex> lk(mx_);
        path = pathOf(h);
        auto [it, fresh] = lastInput_.emplace(path, value);
        if (!fresh && it->second == value) return vr::VRInputError_None;
        it->second = value;
    }
    rec_.line("input %s %s", path.c_str(), value.c_str());
    return vr::VRInputError_None;
}

vr::EVRInputError Context::UpdateScalarComponent(vr::VRInputComponentHandle_t h, float v, double) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f", double(v));
    std::string path, value = b;
    {
        std::lock_guard<std::mutex> lk(mx_);
        path = pathOf(h);
        auto [it, fresh] = lastInput_.emplace(path, value);
        if (!fresh && it->second == value) return vr::VRInputError_None;
        it->second = value;
    }
    rec_.line("input %s %s", path.c_str(), value.c_str());
    return vr::VRInputError_None;
}

void Context::Log(const char* text) { rec_.line("driverlog %s", text); }

}  // namespace zc::standin
