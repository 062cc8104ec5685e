// The compositor's GPU seam over plain memory: textures are pixel arrays (one 32-bit value per
// pixel, row by row), so a test can paint the eye textures and check the side-by-side picture
// pixel by pixel. Every call is recorded; creations and sync opens can be made to fail.
#pragma once
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vrdriver/compositor_gpu.h"

namespace zc::vrd {

class CpuTexture final : public GpuTexture {
public:
    CpuTexture(uint32_t width, uint32_t height, uint32_t format);
    ~CpuTexture() override;
    void* native() override { return this; }

    const TextureDesc desc;
    std::vector<uint32_t> px;  // width x height, row by row

    uint32_t at(uint32_t x, uint32_t y) const { return px[size_t(y) * desc.width + x]; }
    void set(uint32_t x, uint32_t y, uint32_t v) { px[size_t(y) * desc.width + x] = v; }
    // Paints the rectangle [x0, x1) x [y0, y1).
    void fill(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t v);

    // Textures alive in the process (a destroyed set must not leave any behind).
    static std::atomic<int> alive;
};

class CpuCompositorGpu final : public CompositorGpu {
public:
    TextureRef createSharedTexture(uint32_t width, uint32_t height, uint32_t format, uint64_t* handle) override;
    std::unique_ptr<SyncTexture> openSyncTexture(uint64_t handle) override;
    TextureDesc describe(GpuTexture& texture) override;
    bool copyRegion(GpuTexture& dest, uint32_t x, uint32_t y, GpuTexture& source, const Region& src) override;
    void flush() override;
    TextureRef createEncoderTexture(uint32_t width, uint32_t height, uint32_t format) override;
    void* device() override { return this; }

    // Set up by tests before use.
    std::set<int> failCreateAt;       // 0-based numbers of createSharedTexture calls that fail
    std::set<uint64_t> syncHandles;   // handles openSyncTexture can open
    bool syncAcquires = true;         // what acquire answers
    bool failEncoderTexture = false;

    // "create WxH fmt F -> handle", "open sync H", "acquire K T", "release K",
    // "copy (l,t)-(r,b) -> x,y", "flush", "encoder texture WxH fmt F".
    std::vector<std::string> ops();
    void clearOps();
    void note(const std::string& op);
    // The texture created with `handle`, while it lives.
    std::shared_ptr<CpuTexture> textureOf(uint64_t handle);

private:
    std::mutex mx_;
    std::vector<std::string> ops_;
    int creates_ = 0;
    uint64_t nextHandle_ = 0x100;
    std::map<uint64_t, std::weak_ptr<CpuTexture>> made_;
};

}  // namespace zc::vrd
