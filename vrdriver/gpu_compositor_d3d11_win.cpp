// The compositor's GPU work on Direct3D 11.
#include <d3d11.h>
#include <dxgi.h>

#include "vrdriver/gpu_compositor_d3d11.h"
#include "vrdriver/gpu_d3d11.h"

namespace zc::vrd {

namespace {

class D3D11Texture final : public GpuTexture {
public:
    explicit D3D11Texture(ID3D11Texture2D* t) : t_(t) {}
    ~D3D11Texture() override { t_->Release(); }
    void* native() override { return t_; }

private:
    ID3D11Texture2D* t_;
};

ID3D11Texture2D* tex(GpuTexture& t) { return static_cast<ID3D11Texture2D*>(t.native()); }

class D3D11Sync final : public SyncTexture {
public:
    D3D11Sync(ID3D11Texture2D* t, IDXGIKeyedMutex* m) : t_(t), m_(m) {}
    ~D3D11Sync() override {
        m_->Release();
        t_->Release();
    }
    // AcquireSync answers WAIT_TIMEOUT, a success code, when the wait ran out.
    bool acquire(uint64_t key, uint32_t timeoutMs) override { return m_->AcquireSync(key, timeoutMs) == S_OK; }
    void release(uint64_t key) override { m_->ReleaseSync(key); }

private:
    ID3D11Texture2D* t_;
    IDXGIKeyedMutex* m_;
};

}  // namespace

TextureRef adoptD3D11Texture(ID3D11Texture2D* texture) {
    if (!texture) return nullptr;
    return std::make_shared<D3D11Texture>(texture);
}

TextureRef D3D11CompositorGpu::createTexture(uint32_t width, uint32_t height, uint32_t format, bool shared) {
    if (!g_dev) return nullptr;
    D3D11_TEXTURE2D_DESC d{};
    d.Width = width;
    d.Height = height;
    d.MipLevels = 1;
    d.ArraySize = 1;
    d.Format = DXGI_FORMAT(format);
    d.SampleDesc.Count = 1;
    d.SampleDesc.Quality = 0;
    d.Usage = D3D11_USAGE_DEFAULT;
    d.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
    d.CPUAccessFlags = 0;
    d.MiscFlags = shared ? D3D11_RESOURCE_MISC_SHARED : 0;
    ID3D11Texture2D* t = nullptr;
    if (FAILED(g_dev->CreateTexture2D(&d, nullptr, &t)) || !t) return nullptr;
    return adoptD3D11Texture(t);
}

TextureRef D3D11CompositorGpu::createSharedTexture(uint32_t width, uint32_t height, uint32_t format,
                                                   uint64_t* handle) {
    TextureRef t = createTexture(width, height, format, true);
    if (!t) return nullptr;
    IDXGIResource* res = nullptr;
    if (FAILED(tex(*t)->QueryInterface(__uuidof(IDXGIResource), reinterpret_cast<void**>(&res))) || !res)
        return nullptr;
    HANDLE h = nullptr;
    HRESULT hr = res->GetSharedHandle(&h);
    res->Release();
    if (FAILED(hr) || !h) return nullptr;
    *handle = uint64_t(reinterpret_cast<uintptr_t>(h));
    return t;
}

std::unique_ptr<SyncTexture> D3D11CompositorGpu::openSyncTexture(uint64_t handle) {
    if (!g_dev) return nullptr;
    ID3D11Texture2D* t = nullptr;
    if (FAILED(g_dev->OpenSharedResource(reinterpret_cast<HANDLE>(uintptr_t(handle)), __uuidof(ID3D11Texture2D),
                                         reinterpret_cast<void**>(&t))) ||
        !t)
        return nullptr;
    IDXGIKeyedMutex* m = nullptr;
    if (FAILED(t->QueryInterface(__uuidof(IDXGIKeyedMutex), reinterpret_cast<void**>(&m))) || !m) {
        t->Release();
        return nullptr;
    }
    return std::make_unique<D3D11Sync>(t, m);
}

TextureDesc D3D11CompositorGpu::describe(GpuTexture& texture) {
    D3D11_TEXTURE2D_DESC d{};
    tex(texture)->GetDesc(&d);
    return {d.Width, d.Height, uint32_t(d.Format)};
}

bool D3D11CompositorGpu::copyRegion(GpuTexture& dest, uint32_t x, uint32_t y, GpuTexture& source, const Region& r) {
    if (!g_ctx) return false;
    TextureDesc s = describe(source), d = describe(dest);
    bool inside = r.left >= 0 && r.top >= 0 && r.left < r.right && r.top < r.bottom && uint32_t(r.right) <= s.width &&
                  uint32_t(r.bottom) <= s.height && uint64_t(x) + uint32_t(r.right - r.left) <= d.width &&
                  uint64_t(y) + uint32_t(r.bottom - r.top) <= d.height;
    if (!inside) return false;
    D3D11_BOX box{UINT(r.left), UINT(r.top), 0, UINT(r.right), UINT(r.bottom), 1};
    g_ctx->CopySubresourceRegion(tex(dest), 0, x, y, 0, tex(source), 0, &box);
    return true;
}

void D3D11CompositorGpu::flush() {
    if (g_ctx) g_ctx->Flush();
}

TextureRef D3D11CompositorGpu::createEncoderTexture(uint32_t width, uint32_t height, uint32_t format) {
    return createTexture(width, height, format, false);
}

void* D3D11CompositorGpu::device() { return g_dev; }

}  // namespace zc::vrd
