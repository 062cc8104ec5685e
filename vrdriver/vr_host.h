// SteamVR's interfaces as the driver reaches them: the driver context given to Init, and each
// interface looked up through it once and cached. Any thread may fill the cache; filling the same
// pointer twice is harmless. Cleanup clears it only after every driver thread has ended.
#pragma once
#include "vrdriver/openvr/openvr_driver.h"

namespace zc::vrd {

inline constexpr const char* kServerDriverHostVersion = "IVRServerDriverHost_006";
inline constexpr const char* kSettingsVersion = "IVRSettings_003";
inline constexpr const char* kPropertiesVersion = "IVRProperties_001";
inline constexpr const char* kDriverLogVersion = "IVRDriverLog_001";
inline constexpr const char* kDriverManagerVersion = "IVRDriverManager_001";
inline constexpr const char* kResourcesVersion = "IVRResources_001";
inline constexpr const char* kDriverInputVersion = "IVRDriverInput_004";
// SteamVR before 2.12 serves only this one; the five operations the controllers use sit in the
// same slots of both.
inline constexpr const char* kOlderDriverInputVersion = "IVRDriverInput_003";

void setDriverContext(vr::IVRDriverContext* ctx);
// Forgets the context and every cached interface.
void clearInterfaceCache();

// The cached interfaces; null when SteamVR does not serve them (or before Init).
vr::IVRServerDriverHost* vrServerHost();
vr::IVRSettings* vrSettings();
vr::IVRProperties* vrProperties();
// The newest input interface SteamVR gives ("IVRDriverInput_004", else "_003"); asked for once
// per context, and the driver log says which one it got ("input interface none" without).
vr::IVRDriverInput* vrDriverInput();
vr::IVRDriverLog* vrDriverLog();
void* vrDriverManager();
void* vrResources();

}  // namespace zc::vrd
