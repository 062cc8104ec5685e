// The driver's video encoder (g_enc): the side-by-side eye picture encoded on the graphics card
// that rendered it, by NVIDIA's NVENC on an NVIDIA adapter and by AMD's AMF on every other one.
// Both runtimes are loaded by name when first needed and stay loaded. Both are set up alike:
// ultra-low latency, constant bit rate with a two-frame buffer, no B pictures, key frames only on
// request, access-unit delimiters, parameter sets before every key frame; one Annex-B access
// unit per call. Only the present thread uses it.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "vrdriver/compositor_gpu.h"
#include "vrdriver/frame_encoder.h"
#include "vrdriver/runtime_loader.h"

namespace zc::vrd {

inline constexpr const char* kNvencLibrary = "nvEncodeAPI64.dll";
inline constexpr const char* kAmfLibrary = "amfrt64.dll";

// Bits per second for the target and the peak rate.
inline uint32_t encoderBitRate(uint32_t kbps) { return kbps * 1000; }
// The rate-control buffer: two frames' worth of bits.
inline uint32_t encoderBufferBits(uint32_t kbps, int fps) { return kbps * 1000 / uint32_t(fps) * 2; }

class Encoder final : public FrameEncoder {
public:
    // Nothing happens here: the object exists from library load.
    Encoder(CompositorGpu& gpu, RuntimeLoader& loader);
    ~Encoder() override = default;

    const EncoderConfig* config() const override { return handle_ ? &cfg_ : nullptr; }
    // NVENC when g_vendor is NVIDIA's, AMF otherwise.
    bool open(const EncoderConfig& cfg, bool logFailures = true) override;
    GpuTexture* input() override { return handle_ ? sbs_.get() : nullptr; }
    bool encode(bool forceKey, std::vector<uint8_t>& out, bool& isKey) override;
    // Lets go of the vendor encoder and the input texture; the runtime stays loaded.
    void close();

private:
    struct Nvenc;  // the NVENC function table
    struct Amf;    // the AMF objects

    bool openNvenc();
    bool encodeNvenc(bool forceKey, std::vector<uint8_t>& out, bool& isKey);
    void closeNvenc();
    bool openAmf();
    bool encodeAmf(bool forceKey, std::vector<uint8_t>& out, bool& isKey);
    void closeAmf();
    bool createInput();

    CompositorGpu& gpu_;
    RuntimeLoader& loader_;

    void* nvLib_ = nullptr;
    std::shared_ptr<Nvenc> nv_;  // shared_ptr: the type is complete only in its own file
    void* handle_ = nullptr;  // the NVENC session, or (void*)1 while AMF is open
    TextureRef sbs_;
    void* registered_ = nullptr;
    void* bitstream_ = nullptr;
    EncoderConfig cfg_;
    std::shared_ptr<Amf> amf_;
    bool amfInUse_ = false;
    uint32_t nvFormat_ = 0;
    bool logFailures_ = true;
};

}  // namespace zc::vrd
