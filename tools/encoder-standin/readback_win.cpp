/*
 * Copies a Direct3D 11 texture into a packed CPU buffer, the way an encoder reads its input.
 * readTexture checks that the texture belongs to the given device and has an 8-bit RGBA or BGRA
 * layout. It then copies mip level 0 into a staging texture on that device's immediate context,
 * maps it, and copies it row by row into a Readback. Ref owns each COM reference taken along the
 * way, so every early return releases what was acquired.
 */
#include "tools/encoder-standin/readback_win.h"

#include <cstring>

namespace zc::encstandin {
namespace {

// Only these 8-bit four-channel formats are accepted; the sRGB, typeless and X8 variants share the
// byte order of their base layout. Any other format, NV12 for one, makes readTexture fail with the
// format number as the reason.
bool byteOrderOf(DXGI_FORMAT f, ByteOrder& order) {
    switch (f) {
        case DXGI_FORMAT_B8G8R8A8_UNORM:
        case DXGI_FORMAT_B8G8R8A8_UNORM_SRGB:
        case DXGI_FORMAT_B8G8R8A8_TYPELESS:
        case DXGI_FORMAT_B8G8R8X8_UNORM:
            order = ByteOrder::BGRA;
            return true;
        case DXGI_FORMAT_R8G8B8A8_UNORM:
        case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
        case DXGI_FORMAT_R8G8B8A8_TYPELESS:
            order = ByteOrder::RGBA;
            return true;
        default:
            return false;
    }
}

template <typename T>
struct Ref {
    T* p = nullptr;
    ~Ref() {
        if (p) p->Release();
    }
};

}  // namespace

std::string describeTexture(ID3D11Texture2D* texture) {
    if (!texture) return "none";
    D3D11_TEXTURE2D_DESC d{};
    texture->GetDesc(&d);
    return std::to_string(d.Width) + "x" + std::to_string(d.Height) + " dxgi=" + std::to_string(int(d.Format));
}

bool readTexture(ID3D11Device* device, ID3D11Texture2D* texture, Readback& out, std::string& why) {
    if (!device || !texture) {
        why = "no device or texture";
        return false;
    }
    Ref<ID3D11Device> owner;
    // GetDevice adds a reference, which Ref releases on every return path.
    texture->GetDevice(&owner.p);
    if (owner.p != device) {
        why = "texture belongs to another device";
        return false;
    }
    D3D11_TEXTURE2D_DESC d{};
    texture->GetDesc(&d);
    if (!byteOrderOf(d.Format, out.order)) {
        why = "format " + std::to_string(int(d.Format));
        return false;
    }
    if (d.SampleDesc.Count != 1) {
        why = "multisampled texture";
        return false;
    }
    // The staging texture has the source's size and format but one level and one slice,
    // CPU-readable and bound to nothing, as a staging texture must be.
    D3D11_TEXTURE2D_DESC s = d;
    s.MipLevels = 1;
    s.ArraySize = 1;
    s.Usage = D3D11_USAGE_STAGING;
    s.BindFlags = 0;
    s.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    s.MiscFlags = 0;
    Ref<ID3D11Texture2D> staging;
    HRESULT hr = device->CreateTexture2D(&s, nullptr, &staging.p);
    if (FAILED(hr)) {
        why = "CreateTexture2D(staging) " + std::to_string(long(hr));
        return false;
    }
    Ref<ID3D11DeviceContext> ctx;
    device->GetImmediateContext(&ctx.p);
    ctx.p->CopySubresourceRegion(staging.p, 0, 0, 0, 0, texture, 0, nullptr);
    D3D11_MAPPED_SUBRESOURCE m{};
    // Without D3D11_MAP_FLAG_DO_NOT_WAIT, Map waits until the copy above has finished.
    hr = ctx.p->Map(staging.p, 0, D3D11_MAP_READ, 0, &m);
    if (FAILED(hr)) {
        why = "Map " + std::to_string(long(hr));
        return false;
    }
    out.width = int(d.Width);
    out.height = int(d.Height);
    // Output rows are packed at width*4, while the mapped RowPitch may be larger. A 34-pixel row
    // copies 136 bytes out of each RowPitch-spaced row and drops the padding.
    out.pitch = size_t(d.Width) * 4;
    out.pixels.resize(out.pitch * d.Height);
    for (UINT y = 0; y < d.Height; ++y)
        std::memcpy(&out.pixels[y * out.pitch], static_cast<const uint8_t*>(m.pData) + size_t(y) * m.RowPitch, out.pitch);
    ctx.p->Unmap(staging.p, 0);
    return true;
}

}  // namespace zc::encstandin
