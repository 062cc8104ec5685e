// Entry point SteamVR looks up in the driver library. The provider is not built yet, so every
// interface request is answered "interface not found" and SteamVR skips the driver.
#include <cstring>

namespace {
constexpr int kInitErrorInterfaceNotFound = 105;
}

extern "C" __declspec(dllexport) void* HmdDriverFactory(const char* interfaceName, int* returnCode) {
    (void)interfaceName;
    if (returnCode) *returnCode = kInitErrorInterfaceNotFound;
    return nullptr;
}
