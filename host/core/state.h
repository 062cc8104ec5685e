// The host's shared, user-visible state: one process-wide record under one lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/bytes.h"
#include "base/queue.h"

namespace zc {

inline constexpr const char* kHostVersion = "1.9.7";
inline constexpr int64_t kWholeDesktop = 200;  // monitor index meaning the whole virtual desktop
// Where a quality setting may lie.
inline constexpr int64_t kQualityMin = 20, kQualityMax = 95;
inline constexpr int64_t kRefineQualityMin = 20, kRefineQualityMax = 100;

struct Settings {
    int64_t Monitor = 0;
    int64_t Quality = 70;
    int64_t MaxW = 1600;
    int64_t FPS = 60;
    bool HEVC = false;
    // JPEG quality a still screen is sent once more at; at or below Quality nothing is re-sent.
    int64_t RefineQuality = 92;
    bool operator==(const Settings&) const = default;
};

struct HostStateRecord {
    std::mutex lock;
    Settings settings;                  // lock
    std::string pin;                    // lock
    std::atomic<int32_t> clients{0};
    // The system-sound task's wake (its one waiter, which sleeps on it while nobody listens):
    // poked by the viewer link after each change of `clients`, and by the sound backend when
    // the system names another default output.
    Wake clientsWake;
    SharedBytes lastPicture;            // lock; newest JPEG, may be null before the first picture
    std::atomic<int64_t> sentBytes{0};
    double fps = 0;                     // lock
    std::atomic<bool> control{true};    // written under the lock, read without it
    // Hands the Wayland screen-sharing portal the user's earlier answer, so it asks only once.
    std::string screenRestoreToken;     // lock
    // What re-sending still parts of the screen at RefineQuality has cost: bands sent to delta
    // viewers, whole pictures published, and their bytes (also counted in sentBytes).
    std::atomic<int64_t> refinedBands{0};
    std::atomic<int64_t> refinedPictures{0};
    std::atomic<int64_t> refinedBytes{0};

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
        refinedBands = 0;
        refinedPictures = 0;
        refinedBytes = 0;
    }
};

extern HostStateRecord HostState;

// False when a companion file did not match this release: video, VR and the gamepad are withheld.
extern std::atomic<bool> filesVerified;

}  // namespace zc
