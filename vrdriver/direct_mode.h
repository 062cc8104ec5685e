// The headset's direct-mode component: SteamVR's compositor renders into swap textures made here
// and hands over each frame's layer; Present copies both eyes side by side into the encoder's
// input, has it encoded, stamps it with the head pose it was rendered for and queues the frame
// message for the host.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "vrdriver/compositor_gpu.h"
#include "vrdriver/frame_encoder.h"
#include "vrdriver/openvr/openvr_driver.h"
#include "vrdriver/track_packet.h"

namespace zc::vrd {

// A monotonic millisecond count (the system's tick counter in the driver; a fake in tests).
using TickClock = std::function<uint64_t()>;
uint64_t steadyTickMs();

// Rotation matrix (rows) to unit quaternion x, y, z, w, by the largest of trace and diagonal.
void rotationToQuaternion(const float r[3][3], float q[4]);
// Quaternion x, y, z, w to rotation matrix (rows).
void quaternionToRotation(const float q[4], float r[3][3]);

// The head pose a picture is stamped with: the compositor's render pose, or the tracking
// snapshot's when the render pose is degenerate (for instance all zero). p = position x, y, z,
// orientation x, y, z, w.
void renderPose(const vr::HmdMatrix34_t& m, const TrackPacket& snapshot, float p[7]);

class DirectMode final : public vr::IVRDriverDirectModeComponent {
public:
    // Nothing happens here: the object exists from library load and works from Init on.
    DirectMode(CompositorGpu& gpu, FrameEncoder& enc, TickClock clock = steadyTickMs)
        : gpu_(gpu), enc_(enc), clock_(std::move(clock)) {}

    void CreateSwapTextureSet(uint32_t pid, const SwapTextureSetDesc_t* desc, SwapTextureSet_t* out) override;
    void DestroySwapTextureSet(vr::SharedTextureHandle_t handle) override;
    void DestroyAllSwapTextureSets(uint32_t pid) override;
    void GetNextSwapTextureSetIndex(vr::SharedTextureHandle_t handles[2], uint32_t (*indices)[2]) override;
    void SubmitLayer(const SubmitLayerPerEye_t (&perEye)[2]) override;
    void Present(vr::SharedTextureHandle_t syncTexture) override;
    void PostPresent(const Throttling_t*) override {}
    void GetFrameTiming(vr::DriverDirectMode_FrameTiming* timing) override;

    // Swap sets alive and textures in the map (tests).
    size_t setCount();
    size_t textureCount();

private:
    struct SwapSet {
        TextureRef textures[3];
        uint64_t handles[3] = {0, 0, 0};
        uint32_t pid = 0;
    };
    void destroyWhere(const std::function<bool(const SwapSet&)>& match, bool firstOnly);
    void syncWithCompositor(uint64_t handle);
    // Step 8 of Present: the encoder open for this picture, or false (nothing to encode).
    bool encoderReady(const EncoderConfig& want, uint32_t gen);

    CompositorGpu& gpu_;
    FrameEncoder& enc_;
    TickClock clock_;

    std::mutex mx_;  // guards textures_ and sets_
    std::map<uint64_t, TextureRef> textures_;
    std::vector<SwapSet> sets_;
    uint32_t nextIndex_ = 0;  // under mx_: the compositor may ask from any thread

    // Present thread only from here on.
    uint64_t syncHandle_ = 0;
    std::unique_ptr<SyncTexture> sync_;
    SubmitLayerPerEye_t layer_[2] = {};
    bool layerPending_ = false;

    int calls_ = 0, noLayer_ = 0, noEncoder_ = 0, noTexture_ = 0, sent_ = 0;
    uint64_t lastStats_ = 0;
    uint64_t encoded_ = 0;
    bool formatLogged_ = false;
    int64_t openGen_ = -1;

    // A failed open is not tried again for the same configuration within a second, and its
    // lines are written once: without the runtime the open would fail 90 times a second.
    struct Attempt {
        EncoderConfig cfg;
        uint32_t gen = 0;
        bool operator==(const Attempt&) const = default;
    };
    bool failed_ = false;
    Attempt failedAttempt_;
    uint64_t failedAt_ = 0;
};

}  // namespace zc::vrd
