// The graphics adapter and the Direct3D 11 device of the driver. The choice of adapter is
// portable logic over a list; listing adapters and making the device is the system's half.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zc::vrd {

struct AdapterDesc {
    uint32_t vendor = 0;  // PCI vendor id
    uint64_t luid = 0;    // locally unique id, given to SteamVR
    bool software = false;
};

// The system's adapters and device creation (DXGI 1.1 and Direct3D 11 on Windows).
class GraphicsAdapters {
public:
    // Opens the adapter list (the DXGI factory); false when the system has none to give.
    virtual bool open() = 0;
    // Every adapter, in the system's order, from index 0 until the enumeration ends.
    virtual std::vector<AdapterDesc> adapters() = 0;
    // Creates the device on adapter `index` with BGRA support and keeps it for the life of the
    // process; returns 0 or the system's failure code.
    virtual long createDevice(size_t index) = 0;
    // Lets go of the list (the device stays).
    virtual void close() = 0;

protected:
    ~GraphicsAdapters() = default;
};

inline constexpr uint32_t kVendorNvidia = 0x10DE, kVendorAmd = 0x1002, kVendorIntel = 0x8086;

// The preferred adapter: one pass per vendor (NVIDIA, AMD, Intel), the first hardware adapter of
// the pass's vendor wins; without one, adapter 0. Logs "adapter %u: vendor %04x" for each adapter
// once. Returns -1 only for an empty list.
int chooseAdapter(const std::vector<AdapterDesc>& list);

// Sets up g_vendor, g_luid and the device; 0, or 200 with the reason logged.
int initD3D(GraphicsAdapters& gpu);

}  // namespace zc::vrd
