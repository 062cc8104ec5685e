// Driver-wide state shared by the provider, the link threads, the devices and (later) the
// direct-mode compositor. Flags and numbers that cross threads are atomics read without a lock.
#pragma once
#include <atomic>
#include <cstdint>

namespace zc::vrd {

inline constexpr uint32_t kNoDevice = 0xFFFFFFFF;
// The headset's frame rate; fixed (the viewer's fps request is only logged).
inline constexpr int g_fps = 90;

// True from the end of a successful Init until Cleanup; every worker thread loops while it is.
extern std::atomic<bool> g_run;
extern std::atomic<int32_t> g_hevc;      // 1 HEVC, 0 H.264
extern std::atomic<int32_t> g_kbps;      // encoder bit rate
extern std::atomic<bool> g_encOn;        // the host asked for VR video
extern std::atomic<bool> g_needKey;      // the next encoded picture must be a key frame
extern std::atomic<uint32_t> g_cfgGen;   // counts encoder configuration changes
extern std::atomic<uint32_t> g_hmdId;    // SteamVR's index of the headset, kNoDevice while inactive
// The chosen graphics adapter (written by Init before any thread starts).
extern uint32_t g_vendor;
extern uint64_t g_luid;
// The direct-mode component the headset hands out; none until the compositor exists.
extern std::atomic<void*> g_direct;

}  // namespace zc::vrd
