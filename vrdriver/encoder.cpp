/*
 * Holds the vendor-neutral part of the encoder. open picks NVENC or AMF by g_vendor, encode
 * dispatches to whichever is open, and close releases it and clears the session state.
 */
#include "vrdriver/encoder.h"

#include "vrdriver/dlog.h"
#include "vrdriver/driver_state.h"
#include "vrdriver/gpu.h"

namespace zc::vrd {

Encoder::Encoder(CompositorGpu& gpu, RuntimeLoader& loader) : gpu_(gpu), loader_(loader) {}

bool Encoder::open(const EncoderConfig& cfg, bool logFailures) {
    // Any earlier session is closed first, so open may be called again to reconfigure.
    close();
    logFailures_ = logFailures;
    cfg_ = cfg;
    bool ok = g_vendor == kVendorNvidia ? openNvenc() : openAmf();
    if (!ok) close();
    // logFailures silences only this one attempt; later calls log again.
    logFailures_ = true;
    return ok;
}

bool Encoder::encode(bool forceKey, std::vector<uint8_t>& out, bool& isKey) {
    isKey = false;
    out.clear();
    if (!handle_) return false;
    return amfInUse_ ? encodeAmf(forceKey, out, isKey) : encodeNvenc(forceKey, out, isKey);
}

void Encoder::close() {
    if (amfInUse_) closeAmf();
    else if (handle_) closeNvenc();
    amfInUse_ = false;
    sbs_.reset();
    handle_ = nullptr;
    registered_ = nullptr;
    bitstream_ = nullptr;
}

bool Encoder::createInput() {
    sbs_ = gpu_.createEncoderTexture(cfg_.width, cfg_.height, cfg_.format);
    if (sbs_) return true;
    if (logFailures_) dlog("create SBS texture failed");
    return false;
}

}  // namespace zc::vrd
