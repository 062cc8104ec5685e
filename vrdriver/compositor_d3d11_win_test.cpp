// The compositor's GPU seam on a real Direct3D 11 device (Wine's, in the tests): region copies
// read back pixel by pixel, refusals, and Present driving it. Wine cannot share textures between
// processes (GetSharedHandle answers E_NOTIMPL), so the Present test keeps the swap textures on
// the driver's own device and replaces only the shared-handle side of the seam.
#include <windows.h>

#include <d3d11.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "vrdriver/direct_mode.h"
#include "vrdriver/driver_state.h"
#include "vrdriver/gpu_compositor_d3d11.h"
#include "vrdriver/local_handles_win_test.h"
#include "vrdriver/gpu_d3d11.h"
#include "vrdriver/link.h"

namespace zc::vrd {
namespace {

ID3D11Texture2D* tex(GpuTexture& t) { return static_cast<ID3D11Texture2D*>(t.native()); }

// R = x, G = y, B tells the eye, A opaque (R8G8B8A8 in memory).
uint32_t pattern(int eye, uint32_t x, uint32_t y) {
    return 0xFF000000u | uint32_t(40 + 100 * eye) << 16 | (y & 0xFF) << 8 | (x & 0xFF);
}

void fill(GpuTexture& t, uint32_t w, uint32_t h, const std::function<uint32_t(uint32_t, uint32_t)>& px) {
    std::vector<uint32_t> data(size_t(w) * h);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) data[size_t(y) * w + x] = px(x, y);
    g_ctx->UpdateSubresource(tex(t), 0, nullptr, data.data(), w * 4, 0);
}

std::vector<uint32_t> readBack(GpuTexture& t) {
    D3D11_TEXTURE2D_DESC d{};
    tex(t)->GetDesc(&d);
    d.Usage = D3D11_USAGE_STAGING;
    d.BindFlags = 0;
    d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    d.MiscFlags = 0;
    ID3D11Texture2D* staging = nullptr;
    std::vector<uint32_t> out;
    if (FAILED(g_dev->CreateTexture2D(&d, nullptr, &staging))) return out;
    g_ctx->CopyResource(staging, tex(t));
    D3D11_MAPPED_SUBRESOURCE m{};
    if (SUCCEEDED(g_ctx->Map(staging, 0, D3D11_MAP_READ, 0, &m))) {
        out.resize(size_t(d.Width) * d.Height);
        for (UINT y = 0; y < d.Height; y++)
            std::memcpy(&out[size_t(y) * d.Width], static_cast<const uint8_t*>(m.pData) + size_t(y) * m.RowPitch,
                        d.Width * 4);
        g_ctx->Unmap(staging, 0);
    }
    staging->Release();
    return out;
}

struct D3D11Seam : ::testing::Test {
    static void SetUpTestSuite() {
        if (g_dev) return;
        D3D11Adapters adapters;
        ASSERT_EQ(initD3D(adapters), 0);
    }
    D3D11CompositorGpu gpu;
};

TEST_F(D3D11Seam, CopiesARegionExactlyAndRefusesOnesOutside) {
    TextureRef src = D3D11CompositorGpu::createTexture(96, 80, kFmtRgba, false);
    TextureRef dst = gpu.createEncoderTexture(192, 80, kFmtRgba);
    ASSERT_TRUE(src && dst);
    TextureDesc d = gpu.describe(*dst);
    EXPECT_EQ(d.width, 192u);
    EXPECT_EQ(d.height, 80u);
    EXPECT_EQ(d.format, kFmtRgba);
    fill(*src, 96, 80, [](uint32_t x, uint32_t y) { return pattern(0, x, y); });
    fill(*dst, 192, 80, [](uint32_t, uint32_t) { return 0xFF0000FFu; });

    EXPECT_TRUE(gpu.copyRegion(*dst, 96, 4, *src, Region{16, 8, 80, 72}));
    for (Region outside : {Region{40, 0, 100, 10}, Region{0, 70, 10, 81}, Region{-1, 0, 10, 10}, Region{5, 5, 5, 10}})
        EXPECT_FALSE(gpu.copyRegion(*dst, 0, 0, *src, outside));
    EXPECT_FALSE(gpu.copyRegion(*dst, 150, 0, *src, Region{0, 0, 64, 10}));  // past the destination
    gpu.flush();

    std::vector<uint32_t> px = readBack(*dst);
    ASSERT_EQ(px.size(), 192u * 80);
    int wrong = 0;
    for (uint32_t y = 0; y < 80; y++)
        for (uint32_t x = 0; x < 192; x++) {
            bool inside = x >= 96 && x < 160 && y >= 4 && y < 68;
            uint32_t want = inside ? pattern(0, x - 96 + 16, y - 4 + 8) : 0xFF0000FFu;
            wrong += px[size_t(y) * 192 + x] != want;
        }
    EXPECT_EQ(wrong, 0);
}

TEST_F(D3D11Seam, SrgbCopiesIntoPlainRgbaAsRawPixelsAndBgraIsKept) {
    TextureRef src = D3D11CompositorGpu::createTexture(64, 64, kFmtRgbaSrgb, false);
    TextureRef dst = gpu.createEncoderTexture(64, 64, kFmtRgba);
    ASSERT_TRUE(src && dst);
    fill(*src, 64, 64, [](uint32_t x, uint32_t y) { return pattern(1, x, y); });
    EXPECT_TRUE(gpu.copyRegion(*dst, 0, 0, *src, Region{0, 0, 64, 64}));
    std::vector<uint32_t> px = readBack(*dst);
    ASSERT_EQ(px.size(), 64u * 64);
    EXPECT_EQ(px[0], pattern(1, 0, 0));
    EXPECT_EQ(px[64 * 63 + 63], pattern(1, 63, 63));
    TextureRef bgra = gpu.createEncoderTexture(32, 16, kFmtBgra);
    ASSERT_TRUE(bgra);
    EXPECT_EQ(gpu.describe(*bgra).format, kFmtBgra);
    EXPECT_EQ(gpu.device(), static_cast<void*>(g_dev));
}

TEST_F(D3D11Seam, AHandleNobodySharedOpensNothing) { EXPECT_EQ(gpu.openSyncTexture(0x1234), nullptr); }

using test::LocalHandles;

// Reads its input back instead of encoding it.
struct ReadBackEncoder final : FrameEncoder {
    explicit ReadBackEncoder(CompositorGpu& g) : gpu(g) {}
    CompositorGpu& gpu;
    EncoderConfig cfg;
    TextureRef input_;
    std::vector<uint32_t> picture;
    const EncoderConfig* config() const override { return input_ ? &cfg : nullptr; }
    bool open(const EncoderConfig& c, bool) override {
        cfg = c;
        input_ = gpu.createEncoderTexture(c.width, c.height, c.format);
        return input_ != nullptr;
    }
    GpuTexture* input() override { return input_.get(); }
    bool encode(bool forceKey, std::vector<uint8_t>& out, bool& isKey) override {
        picture = readBack(*input_);
        out = {0, 0, 0, 1, 9};
        isKey = forceKey;
        return true;
    }
};

TEST_F(D3D11Seam, PresentPutsTwoEyesSideBySideOnTheDevice) {
    LocalHandles local;
    ReadBackEncoder enc(local);
    DirectMode dm(local, enc);
    using Desc = vr::IVRDriverDirectModeComponent::SwapTextureSetDesc_t;
    using Set = vr::IVRDriverDirectModeComponent::SwapTextureSet_t;
    Desc desc{128, 96, kFmtRgbaSrgb, 1};
    Set left{}, right{};
    dm.CreateSwapTextureSet(1, &desc, &left);
    dm.CreateSwapTextureSet(1, &desc, &right);
    ASSERT_NE(left.rSharedTextureHandles[2], 0u);
    fill(*local.made[left.rSharedTextureHandles[1]], 128, 96, [](uint32_t x, uint32_t y) { return pattern(0, x, y); });
    fill(*local.made[right.rSharedTextureHandles[1]], 128, 96, [](uint32_t x, uint32_t y) { return pattern(1, x, y); });

    g_encOn = true;
    g_hevc = 1;
    g_kbps = 80000;
    clearSendQueue();
    vr::IVRDriverDirectModeComponent::SubmitLayerPerEye_t layer[2] = {};
    layer[0].hTexture = left.rSharedTextureHandles[1];
    layer[1].hTexture = right.rSharedTextureHandles[1];
    layer[0].bounds = layer[1].bounds = {0, 0, 1, 1};
    layer[0].mHmdPose.m[0][0] = layer[0].mHmdPose.m[1][1] = layer[0].mHmdPose.m[2][2] = 1;
    dm.SubmitLayer(layer);
    dm.Present(0);
    g_encOn = false;

    EXPECT_EQ(enc.cfg, (EncoderConfig{256, 96, kFmtRgba, 90, 80000, 1}));
    ASSERT_EQ(enc.picture.size(), 256u * 96);
    int wrong = 0;
    for (uint32_t y = 0; y < 96; y++)
        for (uint32_t x = 0; x < 256; x++) wrong += enc.picture[size_t(y) * 256 + x] != pattern(x < 128 ? 0 : 1, x % 128, y);
    EXPECT_EQ(wrong, 0);
    std::vector<LinkMessage> q = sendQueueSnapshot();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].size(), 5u + 29 + 5);
    EXPECT_EQ(q[0][5], 3);  // HEVC, key (the first picture after an open)
    clearSendQueue();
    dm.DestroyAllSwapTextureSets(1);
    EXPECT_EQ(dm.textureCount(), 0u);
}

}  // namespace
}  // namespace zc::vrd
