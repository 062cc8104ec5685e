// The host's shared, user-visible state: one process-wide record under one lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/bytes.h"

namespace zc {

inline constexpr const char* kHostVersion = "1.9.7";
inline constexpr int64_t kWholeDesktop = 200;  // monitor index meaning the whole virtual desktop

struct Settings {
    int64_t Monitor = 0;
    int64_t Quality = 70;
    int64_t MaxW = 1600;
    int64_t FPS = 60;
    bool HEVC = false;
    bool operator==(const Settings&) const = default;
};

struct HostStateRecord {
    std::mutex lock;
    Settings settings;                  // lock
    std::string pin;                    // lock
    std::atomic<int32_t> clients{0};
    SharedBytes lastPicture;            // lock; newest JPEG, may be null before the first picture
    std::atomic<int64_t> sentBytes{0};
    double fps = 0;                     // lock
    std::atomic<bool> control{true};    // written under the lock, read without it
    // Hands the Wayland screen-sharing portal the user's earlier answer, so it asks only once.
    std::string screenRestoreToken;     // lock

    // Back to the start-up defaults (tests).
    void reset() {
        std::lock_guard<std::mutex> g(lock);
        settings = Settings{};
        pin.clear();
        clients = 0;
        lastPicture.reset();
        sentBytes = 0;
        fps = 0;
        control = true;
        screenRestoreToken.clear();
    }
};

extern HostStateRecord HostState;

// False when a companion file did not match this release: video, VR and the gamepad are withheld.
extern std::atomic<bool> filesVerified;

}  // namespace zc
