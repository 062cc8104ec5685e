// What the direct-mode compositor needs of the video encoder: open it for a picture size, format
// and rate, copy into its input texture, and have one picture encoded. `Encoder` (the NVENC and
// AMF back-ends) is the one in the driver; tests put a recording one in its place.
#pragma once
#include <cstdint>
#include <vector>

#include "vrdriver/compositor_gpu.h"

namespace zc::vrd {

struct EncoderConfig {
    uint32_t width = 0, height = 0;  // of the side-by-side picture: twice the eye width
    uint32_t format = 0;             // DXGI 28 (RGBA) or 87 (BGRA)
    int fps = 0;
    uint32_t kbps = 0;
    int hevc = 0;                    // 1 HEVC, 0 H.264
    bool operator==(const EncoderConfig&) const = default;
};

class FrameEncoder {
public:
    virtual ~FrameEncoder() = default;

    // The configuration it is open with; null while closed.
    virtual const EncoderConfig* config() const = 0;

    // Closes whatever is open, then opens for `cfg` with a new input texture. False when that
    // fails; the reason is logged (one line) only when `logFailures` is set, so a caller that
    // retries an unchanged configuration does not fill the log.
    virtual bool open(const EncoderConfig& cfg, bool logFailures) = 0;

    // The side-by-side input texture while open, else null.
    virtual GpuTexture* input() = 0;

    // Encodes the input texture's content into one access unit (Annex-B), waiting for it. With
    // forceKey the picture is an IDR with the parameter sets in front. False when no output was
    // produced; then `out` is unspecified.
    virtual bool encode(bool forceKey, std::vector<uint8_t>& out, bool& isKey) = 0;
};

}  // namespace zc::vrd
