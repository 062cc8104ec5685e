// The library's entry point: SteamVR asks the factory for the provider interface by name.
// Loading the library only sets up these objects (none of them does anything when made); all
// work starts in Provider::Init.
#include <cstring>

#include "vrdriver/direct_mode.h"
#include "vrdriver/encoder.h"
#include "vrdriver/gpu_compositor_d3d11.h"
#include "vrdriver/gpu_d3d11.h"
#include "vrdriver/link.h"
#include "vrdriver/provider.h"

namespace zc::vrd {

namespace {
D3D11Adapters g_gpu;
D3D11CompositorGpu g_compositorGpu;
Encoder g_enc(g_compositorGpu, systemRuntimeLoader());
DirectMode g_directMode(g_compositorGpu, g_enc);
Provider g_provider(g_gpu, systemVsyncClock(), kLinkPort, &g_directMode);
}  // namespace

Provider& driverProvider() { return g_provider; }

}  // namespace zc::vrd

extern "C" __declspec(dllexport) void* HmdDriverFactory(const char* interfaceName, int* returnCode) {
    if (interfaceName && std::strcmp(interfaceName, zc::vrd::kProviderVersion) == 0)
        return static_cast<vr::IServerTrackedDeviceProvider*>(&zc::vrd::driverProvider());
    if (returnCode) *returnCode = vr::VRInitError_Init_InterfaceNotFound;
    return nullptr;
}
