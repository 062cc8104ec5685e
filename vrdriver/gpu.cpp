#include "vrdriver/gpu.h"

#include "vrdriver/dlog.h"
#include "vrdriver/driver_state.h"

namespace zc::vrd {

int chooseAdapter(const std::vector<AdapterDesc>& list) {
    static constexpr uint32_t vendors[] = {kVendorNvidia, kVendorAmd, kVendorIntel};
    int chosen = -1;
    bool firstPass = true;
    for (uint32_t vendor : vendors) {
        for (size_t i = 0; i < list.size(); i++) {
            if (firstPass) dlog("adapter %u: vendor %04x", unsigned(i), unsigned(list[i].vendor));
            if (chosen < 0 && list[i].vendor == vendor && !list[i].software) chosen = int(i);
        }
        firstPass = false;
        if (chosen >= 0) return chosen;
    }
    return list.empty() ? -1 : 0;
}

int initD3D(GraphicsAdapters& gpu) {
    if (!gpu.open()) {
        dlog("Direct3D init failed");
        return 200;
    }
    std::vector<AdapterDesc> list = gpu.adapters();
    int chosen = chooseAdapter(list);
    if (chosen < 0) {
        gpu.close();
        dlog("Direct3D init failed");
        return 200;
    }
    g_vendor = list[size_t(chosen)].vendor;
    g_luid = list[size_t(chosen)].luid;
    long hr = gpu.createDevice(size_t(chosen));
    gpu.close();
    if (hr != 0) {
        dlog("D3D11CreateDevice failed %08x", unsigned(hr));
        dlog("Direct3D init failed");
        return 200;
    }
    return 0;
}

}  // namespace zc::vrd
