// The compositor's Direct3D 11 seam for tests under Wine, which cannot share textures between
// processes: only the handle side is replaced. createSharedTexture makes an unshared texture on
// the driver's device and hands out a counter as its handle; there is no compositor sync texture
// to open. Copies, flush and the encoder's texture stay on the real device.
#pragma once
#include <cstdint>
#include <map>
#include <memory>

#include "vrdriver/gpu_compositor_d3d11.h"

namespace zc::vrd::test {

struct LocalHandles final : D3D11CompositorGpu {
    uint64_t next = 0x4000;
    std::map<uint64_t, TextureRef> made;  // every texture by the handle it was given
    TextureRef createSharedTexture(uint32_t w, uint32_t h, uint32_t format, uint64_t* handle) override {
        TextureRef t = createTexture(w, h, format, false);
        if (!t) return nullptr;
        *handle = next += 4;
        made[*handle] = t;
        return t;
    }
    std::unique_ptr<SyncTexture> openSyncTexture(uint64_t) override { return nullptr; }
};

}  // namespace zc::vrd::test
