/*
 * Implements the direct-mode compositor component. CreateSwapTextureSet makes three shared GPU
 * textures per set and records them by handle in textures_, and the destroy calls drop them again,
 * all under mx_. SubmitLayer stores the per-eye layer that the next Present consumes. Present runs
 * a fixed chain in which a failing step returns early, often after bumping a statistics counter:
 * it waits on the compositor's sync texture, looks up both eye textures, derives the eye size from
 * the left eye's bounds, opens the encoder when the wanted configuration changes, copies the eyes
 * side by side, encodes, and queues an 'F' message with flags, seven pose floats and the access
 * unit.
 */
#include "vrdriver/direct_mode.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/bytes.h"
#include "vrdriver/dlog.h"
#include "vrdriver/driver_state.h"
#include "vrdriver/link.h"

namespace zc::vrd {

namespace {
// Present writes its statistics line and resets its counters once strictly more than this many
// milliseconds have passed since the last line.
constexpr uint64_t kStatsPeriodMs = 2000;
// A failed encoder open with unchanged configuration and generation is not tried again until this
// many milliseconds have passed.
constexpr uint64_t kRetryMs = 1000;
// Longest wait, in milliseconds, for the compositor's sync texture key before Present goes on
// without it.
constexpr uint32_t kSyncWaitMs = 10;
// The pose line is written for encoded pictures 1, 91, 181 and so on, every 90th counted from the
// first.
constexpr int kPoseLogEvery = 90;

// The format the encoder is given for a swap texture's format; 0 when it cannot take it.
uint32_t encoderFormat(uint32_t f) {
    // The typeless and sRGB variants are each encoded as the plain RGBA or BGRA format, so one
    // open serves a whole family; any other format gives 0 and Present drops the frame.
    switch (f) {
    case kFmtRgba:
    case kFmtRgbaTypeless:
    case kFmtRgbaSrgb: return kFmtRgba;
    case kFmtBgra:
    case kFmtBgraTypeless:
    case kFmtBgraSrgb: return kFmtBgra;
    default: return 0;
    }
}

// Integer part of x + 0.5 with the lowest bit cleared; -1 when out of any sensible range.
int64_t evenRounded(double x) {
    // Example: 81.0 becomes 81.5, truncates to 81 and clears to 80; 4097 gives 4096, so that width
    // still passes Present's 4096 limit. The negated range test also rejects NaN, which fails
    // every comparison.
    double v = x + 0.5;
    if (!(v >= 0 && v < 1e9)) return -1;
    return int64_t(v) & ~int64_t(1);
}

// Rounds to nearest for non-negative x, e.g. 150.0 gives 150; NaN and values beyond about ±1e9
// come back as -1000000000.
int64_t rounded(double x) {
    double v = x + 0.5;
    if (!(v > -1e9 && v < 1e9)) return -1000000000;
    return int64_t(v);  // truncation toward zero, as the sizes above
}
}  // namespace

// Milliseconds of std::chrono::steady_clock, which never goes backwards; its zero point is
// unspecified, so only differences mean anything.
uint64_t steadyTickMs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// Takes the largest of the trace and the three diagonal entries so that s, four times the chosen
// component, stays away from zero before it divides. Identity: t = 3, s = 4, so w = 1 and x = y =
// z = 0.
void rotationToQuaternion(const float r[3][3], float q[4]) {
    double t = double(r[0][0]) + r[1][1] + r[2][2];
    double x, y, z, w;
    if (t > 0) {
        double s = 2 * std::sqrt(t + 1);
        w = s / 4;
        x = (r[2][1] - r[1][2]) / s;
        y = (r[0][2] - r[2][0]) / s;
        z = (r[1][0] - r[0][1]) / s;
    } else if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) {
        double s = 2 * std::sqrt(1.0 + r[0][0] - r[1][1] - r[2][2]);
        w = (r[2][1] - r[1][2]) / s;
        x = s / 4;
        y = (r[0][1] + r[1][0]) / s;
        z = (r[0][2] + r[2][0]) / s;
    } else if (r[1][1] > r[2][2]) {
        double s = 2 * std::sqrt(1.0 + r[1][1] - r[0][0] - r[2][2]);
        w = (r[0][2] - r[2][0]) / s;
        x = (r[0][1] + r[1][0]) / s;
        y = s / 4;
        z = (r[1][2] + r[2][1]) / s;
    } else {
        double s = 2 * std::sqrt(1.0 + r[2][2] - r[0][0] - r[1][1]);
        w = (r[1][0] - r[0][1]) / s;
        x = (r[0][2] + r[2][0]) / s;
        y = (r[1][2] + r[2][1]) / s;
        z = s / 4;
    }
    // Order x, y, z, w, the layout renderPose packs after the position.
    q[0] = float(x), q[1] = float(y), q[2] = float(z), q[3] = float(w);
}

// Expects a unit quaternion; a non-unit one yields a scaled matrix.
void quaternionToRotation(const float q[4], float r[3][3]) {
    float x = q[0], y = q[1], z = q[2], w = q[3];
    r[0][0] = 1 - 2 * (y * y + z * z), r[0][1] = 2 * (x * y - w * z), r[0][2] = 2 * (x * z + w * y);
    r[1][0] = 2 * (x * y + w * z), r[1][1] = 1 - 2 * (x * x + z * z), r[1][2] = 2 * (y * z - w * x);
    r[2][0] = 2 * (x * z - w * y), r[2][1] = 2 * (y * z + w * x), r[2][2] = 1 - 2 * (x * x + y * y);
}

namespace {
// The sum contains all of column 2, whose entries have unit length in any rotation, so every
// rotation scores at least 1, identity scores 3 and an all-zero matrix scores 0.
float degeneracy(const vr::HmdMatrix34_t& m) {
    return std::fabs(m.m[0][0]) + std::fabs(m.m[1][1]) + std::fabs(m.m[2][2]) + std::fabs(m.m[0][2]) +
           std::fabs(m.m[1][2]) + std::fabs(m.m[2][1]);
}
}  // namespace

// The translation column plays no part in the test, so diagonal entries of 0.06 (sum 0.18) fall
// back to the snapshot whatever the position.
void renderPose(const vr::HmdMatrix34_t& m, const TrackPacket& snap, float p[7]) {
    float r[3][3];
    if (degeneracy(m) < 0.2f) {
        for (int i = 0; i < 3; i++) p[i] = snap.pos[i];
        // The snapshot quaternion goes through a matrix so both branches end in the same
        // conversion.
        quaternionToRotation(snap.rot, r);
    } else {
        for (int i = 0; i < 3; i++) {
            p[i] = m.m[i][3];
            for (int j = 0; j < 3; j++) r[i][j] = m.m[i][j];
        }
    }
    rotationToQuaternion(r, p + 3);
}

// Each of the three slots is made independently: a failed creation logs, leaves the set's handle 0
// and the caller's slot unwritten, and the set is still recorded. mx_ is taken per texture and
// again for sets_, never across GPU creation.
void DirectMode::CreateSwapTextureSet(uint32_t pid, const SwapTextureSetDesc_t* desc, SwapTextureSet_t* out) {
    SwapSet set;
    set.pid = pid;
    for (int i = 0; i < 3; i++) {
        uint64_t handle = 0;
        TextureRef t = gpu_.createSharedTexture(desc->nWidth, desc->nHeight, desc->nFormat, &handle);
        if (!t) {
            dlog("swap texture create failed (fmt %u)", unsigned(desc->nFormat));
            continue;
        }
        out->rSharedTextureHandles[i] = handle;
        set.handles[i] = handle;
        set.textures[i] = t;
        std::lock_guard<std::mutex> lk(mx_);
        textures_[handle] = t;
    }
    // Overwrites whatever flags the caller put there.
    out->unTextureFlags = 0;
    std::lock_guard<std::mutex> lk(mx_);
    sets_.push_back(std::move(set));
    dlog("swap set %ux%u fmt %u (pid %u)", unsigned(desc->nWidth), unsigned(desc->nHeight), unsigned(desc->nFormat),
         unsigned(pid));
}

// Removes matching sets and their entries in textures_; zero handles are skipped since they never
// entered the map. With firstOnly the scan stops after the first match.
void DirectMode::destroyWhere(const std::function<bool(const SwapSet&)>& match, bool firstOnly) {
    std::vector<SwapSet> gone;  // released after the lock: the last release may be costly
    {
        std::lock_guard<std::mutex> lk(mx_);
        for (auto it = sets_.begin(); it != sets_.end();) {
            if (!match(*it)) {
                ++it;
                continue;
            }
            for (uint64_t h : it->handles)
                if (h != 0) textures_.erase(h);
            gone.push_back(std::move(*it));
            it = sets_.erase(it);
            if (firstOnly) break;
        }
    }
}

void DirectMode::DestroySwapTextureSet(vr::SharedTextureHandle_t handle) {
    if (handle == 0) return;  // the mark of a texture that was never made
    // Any of a set's three handles identifies it; at most one set goes.
    destroyWhere([handle](const SwapSet& s) { return s.handles[0] == handle || s.handles[1] == handle || s.handles[2] == handle; },
                 true);
}

void DirectMode::DestroyAllSwapTextureSets(uint32_t pid) {
    // Every set of that pid goes, however many there are.
    destroyWhere([pid](const SwapSet& s) { return s.pid == pid; }, false);
}

// The handles are not consulted: all sets share one index, which starts at 0 and advances before
// it is read, giving 1, 2, 0, 1, ... for both eyes.
void DirectMode::GetNextSwapTextureSetIndex(vr::SharedTextureHandle_t[2], uint32_t (*indices)[2]) {
    uint32_t i;
    {
        std::lock_guard<std::mutex> lk(mx_);
        nextIndex_ = (nextIndex_ + 1) % 3;
        i = nextIndex_;
    }
    (*indices)[0] = i;
    (*indices)[1] = i;
}

// Only stores the layer; Present clears layerPending_, so a second Present without a new
// submission counts as no layer.
void DirectMode::SubmitLayer(const SubmitLayerPerEye_t (&perEye)[2]) {
    layer_[0] = perEye[0];
    layer_[1] = perEye[1];
    layerPending_ = true;
}

void DirectMode::GetFrameTiming(vr::DriverDirectMode_FrameTiming* timing) {
    // Only the reprojection flags are cleared; the other fields keep the caller's values.
    if (timing) timing->m_nReprojectionFlags = 0;
}

size_t DirectMode::setCount() {
    std::lock_guard<std::mutex> lk(mx_);
    return sets_.size();
}

size_t DirectMode::textureCount() {
    std::lock_guard<std::mutex> lk(mx_);
    return textures_.size();
}

void DirectMode::syncWithCompositor(uint64_t handle) {
    // Handle 0 keeps the texture already held. A new handle releases the old one before opening,
    // and syncHandle_ changes only on success, so a failed open is tried again by the next frame
    // naming that handle.
    if (handle != 0 && handle != syncHandle_) {
        sync_.reset();
        sync_ = gpu_.openSyncTexture(handle);
        if (sync_) syncHandle_ = handle;
    }
    // Waiting for the key lets the compositor's rendering of this frame finish; a timeout only
    // means we go ahead without it.
    if (sync_ && sync_->acquire(0, kSyncWaitMs)) sync_->release(0);
}

// openGen_ starts at -1, so the first call always opens. A repeat of the last failed attempt waits
// kRetryMs and, when it does try again, asks the encoder not to log.
bool DirectMode::encoderReady(const EncoderConfig& want, uint32_t gen) {
    const EncoderConfig* cur = enc_.config();
    if (cur && *cur == want && int64_t(gen) == openGen_) return true;
    Attempt attempt{want, gen};
    uint64_t now = clock_();
    // Example: a failure at 0 ms with frames every 11 ms gives attempts at 0, 1001 and 2002 ms.
    bool repeat = failed_ && attempt == failedAttempt_;
    if (repeat && now - failedAt_ < kRetryMs) return false;
    openGen_ = gen;
    if (!enc_.open(want, !repeat)) {
        if (!repeat) dlog("encoder open failed %dx%d", int(want.width), int(want.height));
        failed_ = true;
        failedAttempt_ = attempt;
        failedAt_ = now;
        return false;
    }
    failed_ = false;
    // A freshly opened encoder's first picture is forced to be a key frame through this flag,
    // consumed at step 10.
    g_needKey.store(true);
    return true;
}

void DirectMode::Present(vr::SharedTextureHandle_t syncTexture) {
    // 1. statistics
    calls_++;
    uint64_t now = clock_();
    // lastStats_ starts at 0, so the first call logs at once; the line is written before this
    // call's own outcome is counted.
    if (now - lastStats_ > kStatsPeriodMs) {
        dlog("present stats: calls %d nolayer %d noenc %d notex %d sent %d (enc=%d)", calls_, noLayer_, noEncoder_,
             noTexture_, sent_, g_encOn.load() ? 1 : 0);
        calls_ = noLayer_ = noEncoder_ = noTexture_ = sent_ = 0;
        lastStats_ = now;
    }
    // 2. a new layer
    if (!layerPending_) {
        noLayer_++;
        return;
    }
    layerPending_ = false;
    // 3. the compositor's sync texture
    syncWithCompositor(syncTexture);
    // 4.
    if (!g_encOn.load()) {
        noEncoder_++;
        return;
    }
    // 5. Both eye textures are held from here until the copy is done, so a set destroyed on
    // another thread meanwhile cannot free them under us.
    TextureRef eye[2];
    {
        std::lock_guard<std::mutex> lk(mx_);
        for (int i = 0; i < 2; i++) {
            auto it = textures_.find(layer_[i].hTexture);
            if (it != textures_.end()) eye[i] = it->second;
        }
    }
    if (!eye[0] || !eye[1]) {
        noTexture_++;
        // At most three lines per statistics period, since noTexture_ resets with the other
        // counters.
        if (noTexture_ <= 3)
            dlog("layer texture not found: %p %p", reinterpret_cast<void*>(uintptr_t(layer_[0].hTexture)),
                 reinterpret_cast<void*>(uintptr_t(layer_[1].hTexture)));
        return;
    }
    // 6. eye size
    TextureDesc d = gpu_.describe(*eye[0]);
    const vr::VRTextureBounds_t& b0 = layer_[0].bounds;
    // Both sizes come from the left eye's bounds and texture. Example: u from 0 to 0.5 on a
    // 200-wide texture gives 100.5, so w = 100; the absolute value makes flipped v bounds give the
    // same height.
    int64_t w = evenRounded((double(b0.uMax) - b0.uMin) * d.width);
    int64_t h = evenRounded(std::fabs(double(b0.vMax) - b0.vMin) * d.height);
    // These returns, like an unsupported format or an encoder that is not ready, count toward
    // calls_ only. Height has no upper limit here.
    if (w < 64 || w > 4096 || h < 64) return;
    // 7. format
    uint32_t format = encoderFormat(d.format);
    if (format == 0) {
        // Written once per DirectMode object.
        if (!formatLogged_) dlog("unsupported swap format %u", unsigned(d.format));
        formatLogged_ = true;
        return;
    }
    // 8. encoder
    int hevc = g_hevc.load();
    // The encoder picture holds both eyes, so it is twice the eye width.
    EncoderConfig want{uint32_t(2 * w), uint32_t(h), format, g_fps, uint32_t(g_kbps.load()), hevc};
    if (!encoderReady(want, g_cfgGen.load())) return;
    // 9. side by side; W and H of the left texture serve both eyes
    GpuTexture* sbs = enc_.input();
    if (!sbs) return;
    for (int i = 0; i < 2; i++) {
        const vr::VRTextureBounds_t& b = layer_[i].bounds;
        Region r;
        // Each region starts at its eye's own bounds but takes the left eye's w and h; one running
        // past the right or bottom edge is shifted back inside. Example: u from 0.75 on a 200-wide
        // texture with w = 100 gives 150 to 250, moved to 100 to 200.
        int64_t left = rounded(double(d.width) * b.uMin);
        int64_t top = rounded(double(d.height) * std::min(b.vMin, b.vMax));
        int64_t right = left + w, bottom = top + h;
        if (right > int64_t(d.width)) right = d.width, left = int64_t(d.width) - w;
        if (bottom > int64_t(d.height)) bottom = d.height, top = int64_t(d.height) - h;
        r.left = int32_t(left), r.top = int32_t(top), r.right = int32_t(right), r.bottom = int32_t(bottom);
        // Eye i lands at x = i * w, so the left eye at 0 and the right at w.
        gpu_.copyRegion(*sbs, uint32_t(i * w), 0, *eye[i], r);
    }
    // The flush comes before the eye references are dropped, so the textures stay held across it.
    gpu_.flush();
    eye[0].reset();
    eye[1].reset();
    // 10. encode. A key frame that was asked for and not delivered is asked for again: the
    // headset's decoder waits for it.
    bool forceKey = g_needKey.exchange(false);
    std::vector<uint8_t> au;
    bool isKey = false;
    if (!enc_.encode(forceKey, au, isKey)) {
        if (forceKey) g_needKey.store(true);
        return;
    }
    // 11.-14. the pose the picture was rendered with
    const vr::HmdMatrix34_t& m = layer_[0].mHmdPose;
    TrackPacket snap = trackSnapshot();
    // encoded_ counts successfully encoded pictures; BAD marks a pose that renderPose replaces
    // with the snapshot.
    if (encoded_++ % kPoseLogEvery == 0)
        dlog("present pose pos %.3f %.3f %.3f rot row0 %.3f %.3f %.3f | Q pos %.3f %.3f %.3f quat %.3f %.3f %.3f %.3f%s",
             double(m.m[0][3]), double(m.m[1][3]), double(m.m[2][3]), double(m.m[0][0]), double(m.m[0][1]),
             double(m.m[0][2]), double(snap.pos[0]), double(snap.pos[1]), double(snap.pos[2]), double(snap.rot[0]),
             double(snap.rot[1]), double(snap.rot[2]), double(snap.rot[3]), degeneracy(m) < 0.2f ? " BAD" : "");
    float pose[7];
    renderPose(m, snap, pose);
    // 15. the frame message
    LinkMessage msg;
    // Layout: 'F', a 32-bit length of what follows it (1 flag byte, 28 bytes of seven floats, then
    // the access unit, hence 29 + size), flags with 2 for HEVC and 1 for a key, the pose, the
    // access unit. A 5-byte unit gives length 34.
    msg.reserve(5 + 29 + au.size());
    putU8(msg, 'F');
    putU32(msg, uint32_t(29 + au.size()));
    putU8(msg, uint8_t((hevc == 1 ? 2 : 0) | (isKey ? 1 : 0)));
    for (float v : pose) putF32(msg, v);
    putBytes(msg, au.data(), au.size());
    queueSend(std::move(msg));
    sent_++;
}

}  // namespace zc::vrd
