// The part of SteamVR's driver interface that this driver implements and calls, declared from
// the published slot orders and layouts. SteamVR binds to these by position only: the order of
// the virtual operations in each class and the size and offset of every structure field are
// what the two sides share, so every one that SteamVR reads or writes is pinned below.
//
// Rules for this file:
// - no virtual destructors and no overloaded virtual operations (either would move slots);
// - structures have the layout SteamVR's Windows build uses (natural alignment, 64-bit);
// - an operation that returns a structure by value is declared with an explicit result pointer
//   right after `this` and returns that pointer. That is exactly how the Microsoft x64 member
//   convention passes it (object in RCX, result address in RDX, result address back in RAX),
//   so the MinGW build needs no fix-up of its tables of virtual operations.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vr {

using TrackedDeviceIndex_t = uint32_t;
using PropertyContainerHandle_t = uint64_t;
using PropertyTypeTag_t = uint32_t;
using VRInputComponentHandle_t = uint64_t;
using DriverHandle_t = uint64_t;

constexpr TrackedDeviceIndex_t k_unTrackedDeviceIndexInvalid = 0xFFFFFFFF;
constexpr VRInputComponentHandle_t k_ulInvalidInputComponentHandle = 0;

enum EVRInitError : int32_t {
    VRInitError_None = 0,
    VRInitError_Init_InterfaceNotFound = 105,
    VRInitError_Driver_Failed = 200,
};

enum ETrackedDeviceClass : int32_t {
    TrackedDeviceClass_Invalid = 0,
    TrackedDeviceClass_HMD = 1,
    TrackedDeviceClass_Controller = 2,
};

enum ETrackedControllerRole : int32_t {
    TrackedControllerRole_LeftHand = 1,
    TrackedControllerRole_RightHand = 2,
};

enum ETrackingResult : int32_t {
    TrackingResult_Uninitialized = 1,
    TrackingResult_Running_OK = 200,
};

enum EVREye : int32_t { Eye_Left = 0, Eye_Right = 1 };

enum EVREventType : uint32_t { VREvent_Input_HapticVibration = 1700 };

enum ETrackedPropertyError : int32_t { TrackedProp_Success = 0 };
enum EVRSettingsError : int32_t { VRSettingsError_None = 0 };
enum EVRInputError : int32_t { VRInputError_None = 0 };

enum EVRScalarType : int32_t { VRScalarType_Absolute = 0, VRScalarType_Relative = 1 };
enum EVRScalarUnits : int32_t { VRScalarUnits_NormalizedOneSided = 0, VRScalarUnits_NormalizedTwoSided = 1 };

enum EPropertyWriteType : int32_t { PropertyWrite_Set = 0, PropertyWrite_Erase = 1, PropertyWrite_SetError = 2 };

// Type tags of property values.
constexpr PropertyTypeTag_t k_unFloatPropertyTag = 1;
constexpr PropertyTypeTag_t k_unInt32PropertyTag = 2;
constexpr PropertyTypeTag_t k_unUint64PropertyTag = 3;
constexpr PropertyTypeTag_t k_unBoolPropertyTag = 4;
constexpr PropertyTypeTag_t k_unStringPropertyTag = 5;

enum ETrackedDeviceProperty : int32_t {
    Prop_TrackingSystemName_String = 1000,
    Prop_ModelNumber_String = 1001,
    Prop_SerialNumber_String = 1002,
    Prop_RenderModelName_String = 1003,
    Prop_ManufacturerName_String = 1005,
    Prop_ContainsProximitySensor_Bool = 1025,
    Prop_DeviceClass_Int32 = 1029,
    Prop_InputProfilePath_String = 1037,
    Prop_SecondsFromVsyncToPhotons_Float = 2001,
    Prop_DisplayFrequency_Float = 2002,
    Prop_UserIpdMeters_Float = 2003,
    Prop_IsOnDesktop_Bool = 2007,
    Prop_UserHeadToEyeDepthMeters_Float = 2026,
    Prop_DriverDirectModeSendsVsyncEvents_Bool = 2043,
    Prop_DisplayDebugMode_Bool = 2044,
    Prop_GraphicsAdapterLuid_Uint64 = 2045,
    Prop_DisplaySupportsAppThrottling_Bool = 2106,
    Prop_ControllerRoleHint_Int32 = 3007,
    Prop_ControllerType_String = 7000,
};

struct HmdQuaternion_t {
    double w, x, y, z;
};

struct HmdMatrix34_t {
    float m[3][4];
};

struct HmdVector2_t {
    float v[2];
};

struct DistortionCoordinates_t {
    float rfRed[2];
    float rfGreen[2];
    float rfBlue[2];
};

struct DriverPose_t {
    double poseTimeOffset;
    HmdQuaternion_t qWorldFromDriverRotation;
    double vecWorldFromDriverTranslation[3];
    HmdQuaternion_t qDriverFromHeadRotation;
    double vecDriverFromHeadTranslation[3];
    double vecPosition[3];
    double vecVelocity[3];
    double vecAcceleration[3];
    HmdQuaternion_t qRotation;
    double vecAngularVelocity[3];
    double vecAngularAcceleration[3];
    ETrackingResult result;
    bool poseIsValid;
    bool willDriftInYaw;
    bool shouldApplyHeadModel;
    bool deviceIsConnected;
};

struct VREvent_HapticVibration_t {
    uint64_t containerHandle;
    uint64_t componentHandle;
    float fDurationSeconds;
    float fFrequency;
    float fAmplitude;
};

struct VREvent_Reserved_t {
    uint64_t reserved0, reserved1, reserved2, reserved3, reserved4, reserved5;
};

// Only the members this driver reads; the reserved member gives the union SteamVR's size.
union VREvent_Data_t {
    VREvent_Reserved_t reserved;
    VREvent_HapticVibration_t hapticVibration;
};

struct VREvent_t {
    uint32_t eventType;
    TrackedDeviceIndex_t trackedDeviceIndex;
    float eventAgeSeconds;
    VREvent_Data_t data;
};

struct PropertyWrite_t {
    ETrackedDeviceProperty prop;
    EPropertyWriteType writeType;
    ETrackedPropertyError eSetError;
    void* pvBuffer;
    uint32_t unBufferSize;
    PropertyTypeTag_t unTag;
    ETrackedPropertyError eError;
};

struct PropertyRead_t;  // only passed through by SteamVR's own reads

// ---- provided by the driver

// "ITrackedDeviceServerDriver_005"
class ITrackedDeviceServerDriver {
public:
    virtual EVRInitError Activate(uint32_t unObjectId) = 0;
    virtual void Deactivate() = 0;
    virtual void EnterStandby() = 0;
    virtual void* GetComponent(const char* pchComponentNameAndVersion) = 0;
    virtual void DebugRequest(const char* pchRequest, char* pchResponseBuffer, uint32_t unResponseBufferSize) = 0;
    // Returns `result`, filled (struct return: see the top of this file).
    virtual DriverPose_t* GetPose(DriverPose_t* result) = 0;
};

// "IVRDisplayComponent_003"
class IVRDisplayComponent {
public:
    virtual void GetWindowBounds(int32_t* pnX, int32_t* pnY, uint32_t* pnWidth, uint32_t* pnHeight) = 0;
    virtual bool IsDisplayOnDesktop() = 0;
    virtual bool IsDisplayRealDisplay() = 0;
    virtual void GetRecommendedRenderTargetSize(uint32_t* pnWidth, uint32_t* pnHeight) = 0;
    virtual void GetEyeOutputViewport(EVREye eEye, uint32_t* pnX, uint32_t* pnY, uint32_t* pnWidth, uint32_t* pnHeight) = 0;
    virtual void GetProjectionRaw(EVREye eEye, float* pfLeft, float* pfRight, float* pfTop, float* pfBottom) = 0;
    // Returns `result`, filled (struct return: see the top of this file).
    virtual DistortionCoordinates_t* ComputeDistortion(DistortionCoordinates_t* result, EVREye eEye, float fU, float fV) = 0;
    virtual bool ComputeInverseDistortion(HmdVector2_t* pResult, EVREye eEye, uint32_t unChannel, float fU, float fV) = 0;
};


using SharedTextureHandle_t = uint64_t;

struct HmdMatrix44_t {
    float m[4][4];
};

// The valid part of a texture in texture coordinates; v may run downwards (vMin > vMax).
struct VRTextureBounds_t {
    float uMin, vMin, uMax, vMax;
};

struct DriverDirectMode_FrameTiming {
    uint32_t m_nSize;
    uint32_t m_nNumFramePresents;
    uint32_t m_nNumMisPresented;
    uint32_t m_nNumDroppedFrames;
    uint32_t m_nReprojectionFlags;
};

// "IVRDriverDirectModeComponent_009": the compositor renders into textures the driver creates
// and shares, and hands the driver each frame's layer.
class IVRDriverDirectModeComponent {
public:
    struct SwapTextureSetDesc_t {
        uint32_t nWidth;
        uint32_t nHeight;
        uint32_t nFormat;  // DXGI format
        uint32_t nSampleCount;
    };
    struct SwapTextureSet_t {
        SharedTextureHandle_t rSharedTextureHandles[3];
        uint32_t unTextureFlags;
    };
    struct SubmitLayerPerEye_t {
        SharedTextureHandle_t hTexture, hDepthTexture;
        VRTextureBounds_t bounds;
        HmdMatrix44_t mProjection;
        HmdMatrix34_t mHmdPose;  // the head pose the layer was rendered with
        float flHmdPosePredictionTimeInSecondsFromNow;
    };
    struct Throttling_t {
        uint32_t nFramesToThrottle;
        uint32_t nAdditionalFramesToPredict;
    };

    virtual void CreateSwapTextureSet(uint32_t unPid, const SwapTextureSetDesc_t* pSwapTextureSetDesc,
                                      SwapTextureSet_t* pOutSwapTextureSet) = 0;
    virtual void DestroySwapTextureSet(SharedTextureHandle_t sharedTextureHandle) = 0;
    virtual void DestroyAllSwapTextureSets(uint32_t unPid) = 0;
    virtual void GetNextSwapTextureSetIndex(SharedTextureHandle_t sharedTextureHandles[2], uint32_t (*pIndices)[2]) = 0;
    virtual void SubmitLayer(const SubmitLayerPerEye_t (&perEye)[2]) = 0;
    virtual void Present(SharedTextureHandle_t syncTexture) = 0;
    virtual void PostPresent(const Throttling_t* pThrottling) = 0;
    // The interface's own default clears the reprojection flags; implementations do the same.
    virtual void GetFrameTiming(DriverDirectMode_FrameTiming* pFrameTiming) = 0;
};

class IVRDriverContext;

// "IServerTrackedDeviceProvider_004"
class IServerTrackedDeviceProvider {
public:
    virtual EVRInitError Init(IVRDriverContext* pDriverContext) = 0;
    virtual void Cleanup() = 0;
    virtual const char* const* GetInterfaceVersions() = 0;
    virtual void RunFrame() = 0;
    virtual bool ShouldBlockStandbyMode() = 0;
    virtual void EnterStandby() = 0;
    virtual void LeaveStandby() = 0;
};

// ---- provided by SteamVR

class IVRDriverContext {
public:
    virtual void* GetGenericInterface(const char* pchInterfaceVersion, EVRInitError* peError) = 0;
    virtual DriverHandle_t GetDriverHandle() = 0;
};

struct TrackedDevicePose_t;
struct Compositor_FrameTiming;
struct HmdRect2_t;

// "IVRServerDriverHost_006"
class IVRServerDriverHost {
public:
    virtual bool TrackedDeviceAdded(const char* pchDeviceSerialNumber, ETrackedDeviceClass eDeviceClass,
                                    ITrackedDeviceServerDriver* pDriver) = 0;
    virtual void TrackedDevicePoseUpdated(uint32_t unWhichDevice, const DriverPose_t& newPose, uint32_t unPoseStructSize) = 0;
    virtual void VsyncEvent(double vsyncTimeOffsetSeconds) = 0;
    virtual void VendorSpecificEvent(uint32_t unWhichDevice, EVREventType eventType, const VREvent_Data_t& eventData,
                                     double eventTimeOffset) = 0;
    virtual bool IsExiting() = 0;
    virtual bool PollNextEvent(VREvent_t* pEvent, uint32_t uncbVREvent) = 0;
    virtual void GetRawTrackedDevicePoses(float fPredictedSecondsFromNow, TrackedDevicePose_t* pTrackedDevicePoseArray,
                                          uint32_t unTrackedDevicePoseArrayCount) = 0;
    virtual void RequestRestart(const char* pchLocalizedReason, const char* pchExecutableToStart,
                                const char* pchArguments, const char* pchWorkingDirectory) = 0;
    virtual uint32_t GetFrameTimings(Compositor_FrameTiming* pTiming, uint32_t nFrames) = 0;
    virtual void SetDisplayEyeToHead(uint32_t unWhichDevice, const HmdMatrix34_t& eyeToHeadLeft,
                                     const HmdMatrix34_t& eyeToHeadRight) = 0;
    virtual void SetDisplayProjectionRaw(uint32_t unWhichDevice, const HmdRect2_t& eyeLeft, const HmdRect2_t& eyeRight) = 0;
    virtual void SetRecommendedRenderTargetSize(uint32_t unWhichDevice, uint32_t nWidth, uint32_t nHeight) = 0;
};

// "IVRSettings_003"
class IVRSettings {
public:
    virtual const char* GetSettingsErrorNameFromEnum(EVRSettingsError eError) = 0;
    virtual void SetBool(const char* pchSection, const char* pchSettingsKey, bool bValue, EVRSettingsError* peError) = 0;
    virtual void SetInt32(const char* pchSection, const char* pchSettingsKey, int32_t nValue, EVRSettingsError* peError) = 0;
    virtual void SetFloat(const char* pchSection, const char* pchSettingsKey, float flValue, EVRSettingsError* peError) = 0;
    virtual void SetString(const char* pchSection, const char* pchSettingsKey, const char* pchValue,
                           EVRSettingsError* peError) = 0;
    virtual bool GetBool(const char* pchSection, const char* pchSettingsKey, EVRSettingsError* peError) = 0;
    virtual int32_t GetInt32(const char* pchSection, const char* pchSettingsKey, EVRSettingsError* peError) = 0;
    virtual float GetFloat(const char* pchSection, const char* pchSettingsKey, EVRSettingsError* peError) = 0;
    virtual void GetString(const char* pchSection, const char* pchSettingsKey, char* pchValue, uint32_t unValueLen,
                           EVRSettingsError* peError) = 0;
    virtual void RemoveSection(const char* pchSection, EVRSettingsError* peError) = 0;
    virtual void RemoveKeyInSection(const char* pchSection, const char* pchSettingsKey, EVRSettingsError* peError) = 0;
};

// "IVRProperties_001"
class IVRProperties {
public:
    virtual ETrackedPropertyError ReadPropertyBatch(PropertyContainerHandle_t ulContainerHandle, PropertyRead_t* pBatch,
                                                    uint32_t unBatchEntryCount) = 0;
    virtual ETrackedPropertyError WritePropertyBatch(PropertyContainerHandle_t ulContainerHandle, PropertyWrite_t* pBatch,
                                                     uint32_t unBatchEntryCount) = 0;
    virtual const char* GetPropErrorNameFromEnum(ETrackedPropertyError error) = 0;
    virtual PropertyContainerHandle_t TrackedDeviceToPropertyContainer(TrackedDeviceIndex_t nDevice) = 0;
};

// "IVRDriverInput_004" (only the first five slots are used; nothing after them is called)
class IVRDriverInput {
public:
    virtual EVRInputError CreateBooleanComponent(PropertyContainerHandle_t ulContainer, const char* pchName,
                                                 VRInputComponentHandle_t* pHandle) = 0;
    virtual EVRInputError UpdateBooleanComponent(VRInputComponentHandle_t ulComponent, bool bNewValue,
                                                 double fTimeOffset) = 0;
    virtual EVRInputError CreateScalarComponent(PropertyContainerHandle_t ulContainer, const char* pchName,
                                                VRInputComponentHandle_t* pHandle, EVRScalarType eType,
                                                EVRScalarUnits eUnits) = 0;
    virtual EVRInputError UpdateScalarComponent(VRInputComponentHandle_t ulComponent, float fNewValue,
                                                double fTimeOffset) = 0;
    virtual EVRInputError CreateHapticComponent(PropertyContainerHandle_t ulContainer, const char* pchName,
                                                VRInputComponentHandle_t* pHandle) = 0;
};

// "IVRDriverLog_001"
class IVRDriverLog {
public:
    virtual void Log(const char* pchLogMessage) = 0;
};

// ---- the layouts SteamVR relies on

static_assert(sizeof(HmdQuaternion_t) == 32);
static_assert(sizeof(HmdMatrix34_t) == 48);
static_assert(sizeof(HmdVector2_t) == 8);
static_assert(sizeof(DistortionCoordinates_t) == 24);
static_assert(offsetof(DistortionCoordinates_t, rfGreen) == 8 && offsetof(DistortionCoordinates_t, rfBlue) == 16);

static_assert(sizeof(DriverPose_t) == 280);
static_assert(offsetof(DriverPose_t, poseTimeOffset) == 0);
static_assert(offsetof(DriverPose_t, qWorldFromDriverRotation) == 8);
static_assert(offsetof(DriverPose_t, vecWorldFromDriverTranslation) == 40);
static_assert(offsetof(DriverPose_t, qDriverFromHeadRotation) == 64);
static_assert(offsetof(DriverPose_t, vecDriverFromHeadTranslation) == 96);
static_assert(offsetof(DriverPose_t, vecPosition) == 120);
static_assert(offsetof(DriverPose_t, vecVelocity) == 144);
static_assert(offsetof(DriverPose_t, vecAcceleration) == 168);
static_assert(offsetof(DriverPose_t, qRotation) == 192);
static_assert(offsetof(DriverPose_t, vecAngularVelocity) == 224);
static_assert(offsetof(DriverPose_t, vecAngularAcceleration) == 248);
static_assert(offsetof(DriverPose_t, result) == 272);
static_assert(offsetof(DriverPose_t, poseIsValid) == 276);
static_assert(offsetof(DriverPose_t, willDriftInYaw) == 277);
static_assert(offsetof(DriverPose_t, shouldApplyHeadModel) == 278);
static_assert(offsetof(DriverPose_t, deviceIsConnected) == 279);

static_assert(sizeof(VREvent_HapticVibration_t) == 32);
static_assert(offsetof(VREvent_HapticVibration_t, componentHandle) == 8);
static_assert(offsetof(VREvent_HapticVibration_t, fDurationSeconds) == 16);
static_assert(offsetof(VREvent_HapticVibration_t, fFrequency) == 20);
static_assert(offsetof(VREvent_HapticVibration_t, fAmplitude) == 24);
static_assert(sizeof(VREvent_Data_t) == 48);
static_assert(sizeof(VREvent_t) == 64);
static_assert(offsetof(VREvent_t, trackedDeviceIndex) == 4);
static_assert(offsetof(VREvent_t, eventAgeSeconds) == 8);
static_assert(offsetof(VREvent_t, data) == 16);

static_assert(sizeof(PropertyWrite_t) == 40);
static_assert(offsetof(PropertyWrite_t, writeType) == 4);
static_assert(offsetof(PropertyWrite_t, eSetError) == 8);
static_assert(offsetof(PropertyWrite_t, pvBuffer) == 16);
static_assert(offsetof(PropertyWrite_t, unBufferSize) == 24);
static_assert(offsetof(PropertyWrite_t, unTag) == 28);
static_assert(offsetof(PropertyWrite_t, eError) == 32);

static_assert(sizeof(HmdMatrix44_t) == 64);
static_assert(sizeof(VRTextureBounds_t) == 16);
static_assert(sizeof(DriverDirectMode_FrameTiming) == 20);
static_assert(offsetof(DriverDirectMode_FrameTiming, m_nReprojectionFlags) == 16);
using DirectModeSetDesc = IVRDriverDirectModeComponent::SwapTextureSetDesc_t;
using DirectModeSet = IVRDriverDirectModeComponent::SwapTextureSet_t;
using DirectModeLayer = IVRDriverDirectModeComponent::SubmitLayerPerEye_t;
static_assert(sizeof(DirectModeSetDesc) == 16);
static_assert(offsetof(DirectModeSetDesc, nFormat) == 8 && offsetof(DirectModeSetDesc, nSampleCount) == 12);
static_assert(sizeof(DirectModeSet) == 32);
static_assert(offsetof(DirectModeSet, unTextureFlags) == 24);
static_assert(sizeof(DirectModeLayer) == 152);
static_assert(offsetof(DirectModeLayer, hDepthTexture) == 8);
static_assert(offsetof(DirectModeLayer, bounds) == 16);
static_assert(offsetof(DirectModeLayer, mProjection) == 32);
static_assert(offsetof(DirectModeLayer, mHmdPose) == 96);
static_assert(offsetof(DirectModeLayer, flHmdPosePredictionTimeInSecondsFromNow) == 144);
static_assert(sizeof(IVRDriverDirectModeComponent::Throttling_t) == 8);

static_assert(sizeof(EVRInitError) == 4 && sizeof(ETrackedDeviceClass) == 4 && sizeof(EVREye) == 4);
static_assert(sizeof(void*) == 8, "SteamVR loads 64-bit drivers only");

// Slot numbers of the operations that are called by position from outside C++ (by the
// SteamVR stand-in, and pinned by the slot-order test).
namespace slot {
constexpr int kGetPose = 5;            // ITrackedDeviceServerDriver
constexpr int kComputeDistortion = 6;  // IVRDisplayComponent
constexpr int kPresent = 5;            // IVRDriverDirectModeComponent
}  // namespace slot

}  // namespace vr
