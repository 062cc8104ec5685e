// The GPU work of the direct-mode compositor and of the encoders' input texture, behind one
// small seam: the Direct3D 11 device of the driver on Windows, pixel arrays in memory in the
// native tests. Everything above it (which texture, which region, when) is portable.
#pragma once
#include <cstdint>
#include <memory>

namespace zc::vrd {

// DXGI format numbers the compositor deals in.
inline constexpr uint32_t kFmtRgbaTypeless = 27, kFmtRgba = 28, kFmtRgbaSrgb = 29;
inline constexpr uint32_t kFmtBgra = 87, kFmtBgraTypeless = 90, kFmtBgraSrgb = 91;

struct TextureDesc {
    uint32_t width = 0, height = 0, format = 0;
};

// One GPU texture. Holders share it through TextureRef; it is released when the last holder
// lets go, so a texture in use by one thread outlives a destroy on another.
class GpuTexture {
public:
    virtual ~GpuTexture() = default;
    // The system's object (ID3D11Texture2D* on Windows), for the encoder runtimes that register
    // or wrap it. Valid as long as this object lives.
    virtual void* native() = 0;
};
using TextureRef = std::shared_ptr<GpuTexture>;

// The compositor's synchronisation texture, opened from its shared handle, with its keyed mutex.
class SyncTexture {
public:
    virtual ~SyncTexture() = default;
    // Waits at most timeoutMs for the keyed mutex with `key`; true when it was acquired (the
    // caller then releases it with the same key). A timeout is false, not an error.
    virtual bool acquire(uint64_t key, uint32_t timeoutMs) = 0;
    virtual void release(uint64_t key) = 0;
};

// A source region: columns [left, right), rows [top, bottom), one slice.
struct Region {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

class CompositorGpu {
public:
    virtual ~CompositorGpu() = default;

    // Creates a swap texture that the compositor's process can open: width x height, `format`,
    // 1 mip level, 1 sample, bound as shader resource and render target, shared. On success
    // returns it and writes its shared handle (never 0) to *handle; on failure returns null and
    // leaves *handle alone.
    virtual TextureRef createSharedTexture(uint32_t width, uint32_t height, uint32_t format, uint64_t* handle) = 0;

    // Opens the texture behind another process's shared handle with its keyed mutex; null when
    // either cannot be had.
    virtual std::unique_ptr<SyncTexture> openSyncTexture(uint64_t handle) = 0;

    // Size and format of a texture.
    virtual TextureDesc describe(GpuTexture& texture) = 0;

    // Copies `src` region of `source` into `dest` with its top-left corner at (x, y). Formats of
    // one family (sRGB, typeless and plain RGBA, or the BGRA ones) copy as raw pixels. A region
    // that is empty or does not lie inside both textures copies nothing and returns false (the
    // device would otherwise drop it silently, or worse).
    virtual bool copyRegion(GpuTexture& dest, uint32_t x, uint32_t y, GpuTexture& source, const Region& src) = 0;

    // Submits the queued copies to the GPU.
    virtual void flush() = 0;

    // Creates the encoder's side-by-side input texture: width x height, `format`, 1 mip level,
    // 1 sample, shader resource and render target, not shared. Null on failure.
    virtual TextureRef createEncoderTexture(uint32_t width, uint32_t height, uint32_t format) = 0;

    // The device the encoder runtimes are given (ID3D11Device* on Windows).
    virtual void* device() = 0;
};

}  // namespace zc::vrd
