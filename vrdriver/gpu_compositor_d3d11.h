// The compositor's GPU seam on the driver's Direct3D 11 device (g_dev, g_ctx). Textures are
// ID3D11Texture2D objects; a TextureRef holds one reference to its texture.
#pragma once
#include "vrdriver/compositor_gpu.h"

struct ID3D11Texture2D;

namespace zc::vrd {

// Wraps a texture, taking over one reference that the wrapper releases when the last holder of
// the TextureRef lets go.
TextureRef adoptD3D11Texture(ID3D11Texture2D* texture);

// Not final: a test under Wine, where textures cannot be shared between processes, derives from
// it and replaces only createSharedTexture and openSyncTexture (the handle side), keeping the
// copies, the flush and the encoder's texture on the real device.
class D3D11CompositorGpu : public CompositorGpu {
public:
    TextureRef createSharedTexture(uint32_t width, uint32_t height, uint32_t format, uint64_t* handle) override;
    std::unique_ptr<SyncTexture> openSyncTexture(uint64_t handle) override;
    TextureDesc describe(GpuTexture& texture) override;
    bool copyRegion(GpuTexture& dest, uint32_t x, uint32_t y, GpuTexture& source, const Region& src) override;
    void flush() override;
    TextureRef createEncoderTexture(uint32_t width, uint32_t height, uint32_t format) override;
    void* device() override;

    // A texture on g_dev: width x height, `format`, 1 mip level, 1 sample, default usage, shader
    // resource and render target, shared when `shared` (legacy shared handle). Null on failure.
    static TextureRef createTexture(uint32_t width, uint32_t height, uint32_t format, bool shared);
};

}  // namespace zc::vrd
