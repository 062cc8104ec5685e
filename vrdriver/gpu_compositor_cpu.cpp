#include "vrdriver/gpu_compositor_cpu.h"

#include <cstdio>

namespace zc::vrd {

std::atomic<int> CpuTexture::alive{0};

CpuTexture::CpuTexture(uint32_t width, uint32_t height, uint32_t format)
    : desc{width, height, format}, px(size_t(width) * height, 0) {
    alive.fetch_add(1);
}

CpuTexture::~CpuTexture() {
    // Scribble over the pixels so a copy from a freed texture cannot pass unnoticed.
    for (uint32_t& p : px) p = 0xDEADDEAD;
    alive.fetch_sub(1);
}

void CpuTexture::fill(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t v) {
    for (uint32_t y = y0; y < y1 && y < desc.height; y++)
        for (uint32_t x = x0; x < x1 && x < desc.width; x++) set(x, y, v);
}

namespace {

class CpuSync final : public SyncTexture {
public:
    CpuSync(CpuCompositorGpu& gpu, bool acquires) : gpu_(gpu), acquires_(acquires) {}
    bool acquire(uint64_t key, uint32_t timeoutMs) override {
        gpu_.note("acquire " + std::to_string(key) + " " + std::to_string(timeoutMs));
        return acquires_;
    }
    void release(uint64_t key) override { gpu_.note("release " + std::to_string(key)); }

private:
    CpuCompositorGpu& gpu_;
    bool acquires_;
};

std::string sizeText(uint32_t w, uint32_t h, uint32_t f) {
    char b[64];
    std::snprintf(b, sizeof b, "%ux%u fmt %u", unsigned(w), unsigned(h), unsigned(f));
    return b;
}

}  // namespace

void CpuCompositorGpu::note(const std::string& op) {
    std::lock_guard<std::mutex> lk(mx_);
    ops_.push_back(op);
}

std::vector<std::string> CpuCompositorGpu::ops() {
    std::lock_guard<std::mutex> lk(mx_);
    return ops_;
}

void CpuCompositorGpu::clearOps() {
    std::lock_guard<std::mutex> lk(mx_);
    ops_.clear();
}

TextureRef CpuCompositorGpu::createSharedTexture(uint32_t width, uint32_t height, uint32_t format, uint64_t* handle) {
    std::lock_guard<std::mutex> lk(mx_);
    int n = creates_++;
    if (failCreateAt.count(n) || width == 0 || height == 0) {
        ops_.push_back("create " + sizeText(width, height, format) + " failed");
        return nullptr;
    }
    uint64_t h = nextHandle_;
    nextHandle_ += 4;
    *handle = h;
    ops_.push_back("create " + sizeText(width, height, format) + " -> " + std::to_string(h));
    auto t = std::make_shared<CpuTexture>(width, height, format);
    made_[h] = t;
    return t;
}

std::unique_ptr<SyncTexture> CpuCompositorGpu::openSyncTexture(uint64_t handle) {
    bool known;
    {
        std::lock_guard<std::mutex> lk(mx_);
        known = syncHandles.count(handle) != 0;
        ops_.push_back("open sync " + std::to_string(handle) + (known ? "" : " failed"));
    }
    if (!known) return nullptr;
    return std::make_unique<CpuSync>(*this, syncAcquires);
}

std::shared_ptr<CpuTexture> CpuCompositorGpu::textureOf(uint64_t handle) {
    std::lock_guard<std::mutex> lk(mx_);
    auto it = made_.find(handle);
    return it == made_.end() ? nullptr : it->second.lock();
}

TextureDesc CpuCompositorGpu::describe(GpuTexture& texture) { return static_cast<CpuTexture&>(texture).desc; }

bool CpuCompositorGpu::copyRegion(GpuTexture& dest, uint32_t x, uint32_t y, GpuTexture& source, const Region& r) {
    auto& d = static_cast<CpuTexture&>(dest);
    auto& s = static_cast<CpuTexture&>(source);
    char b[96];
    std::snprintf(b, sizeof b, "copy (%d,%d)-(%d,%d) -> %u,%u", int(r.left), int(r.top), int(r.right), int(r.bottom),
                  unsigned(x), unsigned(y));
    bool inside = r.left >= 0 && r.top >= 0 && r.left < r.right && r.top < r.bottom &&
                  uint32_t(r.right) <= s.desc.width && uint32_t(r.bottom) <= s.desc.height &&
                  uint64_t(x) + uint32_t(r.right - r.left) <= d.desc.width &&
                  uint64_t(y) + uint32_t(r.bottom - r.top) <= d.desc.height;
    note(std::string(b) + (inside ? "" : " refused"));
    if (!inside) return false;
    for (int32_t row = r.top; row < r.bottom; row++)
        for (int32_t col = r.left; col < r.right; col++)
            d.set(x + uint32_t(col - r.left), y + uint32_t(row - r.top), s.at(uint32_t(col), uint32_t(row)));
    return true;
}

void CpuCompositorGpu::flush() { note("flush"); }

TextureRef CpuCompositorGpu::createEncoderTexture(uint32_t width, uint32_t height, uint32_t format) {
    note("encoder texture " + sizeText(width, height, format) + (failEncoderTexture ? " failed" : ""));
    if (failEncoderTexture) return nullptr;
    return std::make_shared<CpuTexture>(width, height, format);
}

}  // namespace zc::vrd
