// DXGI 1.1 adapters and the Direct3D 11 device.
#include <d3d11.h>
#include <dxgi.h>

#include "vrdriver/gpu_d3d11.h"

namespace zc::vrd {

ID3D11Device* g_dev = nullptr;
ID3D11DeviceContext* g_ctx = nullptr;

bool D3D11Adapters::open() {
    close();
    IDXGIFactory1* f = nullptr;
    if (FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&f))) || !f) return false;
    factory_ = f;
    return true;
}

std::vector<AdapterDesc> D3D11Adapters::adapters() {
    std::vector<AdapterDesc> out;
    if (!factory_) return out;
    for (UINT i = 0;; i++) {
        IDXGIAdapter1* a = nullptr;
        if (factory_->EnumAdapters1(i, &a) != S_OK || !a) break;
        DXGI_ADAPTER_DESC1 d{};
        a->GetDesc1(&d);
        AdapterDesc ad;
        ad.vendor = d.VendorId;
        ad.luid = uint64_t(uint32_t(d.AdapterLuid.HighPart)) << 32 | d.AdapterLuid.LowPart;
        ad.software = (d.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0;
        out.push_back(ad);
        list_.push_back(a);
    }
    return out;
}

long D3D11Adapters::createDevice(size_t index) {
    if (index >= list_.size()) return long(E_INVALIDARG);
    ID3D11Device* dev = nullptr;
    ID3D11DeviceContext* ctx = nullptr;
    HRESULT hr = D3D11CreateDevice(list_[index], D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                                   nullptr, 0, D3D11_SDK_VERSION, &dev, nullptr, &ctx);
    if (FAILED(hr)) return long(hr);
    g_dev = dev;
    g_ctx = ctx;
    return 0;
}

void D3D11Adapters::close() {
    for (IDXGIAdapter1* a : list_) a->Release();
    list_.clear();
    if (factory_) factory_->Release();
    factory_ = nullptr;
}

}  // namespace zc::vrd
