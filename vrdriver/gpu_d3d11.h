// The Windows half of the graphics seam: DXGI 1.1 adapters and the Direct3D 11 device, which the
// driver keeps for the life of SteamVR's process (the compositor and the encoders use it).
#pragma once
#include <vector>

#include "vrdriver/gpu.h"

struct IDXGIFactory1;
struct IDXGIAdapter1;
struct ID3D11Device;
struct ID3D11DeviceContext;

namespace zc::vrd {

extern ID3D11Device* g_dev;
extern ID3D11DeviceContext* g_ctx;

class D3D11Adapters final : public GraphicsAdapters {
public:
    bool open() override;
    std::vector<AdapterDesc> adapters() override;
    long createDevice(size_t index) override;
    void close() override;

private:
    IDXGIFactory1* factory_ = nullptr;
    std::vector<IDXGIAdapter1*> list_;
};

}  // namespace zc::vrd
