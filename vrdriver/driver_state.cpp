/*
 * Defines the shared driver state, starting with HEVC at 80000 kbps, encoding off, a key frame
 * pending and no headset.
 */
#include "vrdriver/driver_state.h"

namespace zc::vrd {

std::atomic<bool> g_run{false};
std::atomic<int32_t> g_hevc{1};
std::atomic<int32_t> g_kbps{80000};
std::atomic<bool> g_encOn{false};
std::atomic<bool> g_needKey{true};
std::atomic<uint32_t> g_cfgGen{0};
std::atomic<uint32_t> g_hmdId{kNoDevice};
uint32_t g_vendor = 0;
uint64_t g_luid = 0;
std::atomic<void*> g_direct{nullptr};

}  // namespace zc::vrd
