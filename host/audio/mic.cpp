#include "host/audio/mic.h"

#include <cstring>
#include <string_view>

#include "host/core/log.h"

namespace zc {

namespace {

constexpr std::u16string_view kPatterns[] = {u"cable input", u"voicemeeter input", u"voicemeeter aux input", u"virtual",
                                             u"vac"};

std::u16string lowerAscii(std::u16string s) {
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    return s;
}

}  // namespace

int findCableDevice(const std::vector<std::u16string>& names) {
    std::vector<std::u16string> lower;
    lower.reserve(names.size());
    for (const auto& n : names) lower.push_back(lowerAscii(n));
    for (std::u16string_view pat : kPatterns)
        for (size_t i = 0; i < lower.size(); ++i)
            if (lower[i].find(pat) != std::u16string::npos) return int(i);
    return -1;
}

int Microphone::findLocked() {
    std::vector<std::u16string> names;
    const uint32_t n = out_.deviceCount();
    for (uint32_t i = 0; i < n; ++i) names.push_back(out_.deviceName(i));
    return findCableDevice(names);
}

int Microphone::findDevice() {
    std::lock_guard<std::mutex> g(lock_);
    return findLocked();
}

bool Microphone::openLocked() {
    const int index = findLocked();
    if (index < 0) {
        logLine("microphone: no virtual audio cable found (install VB-Cable to use the headset microphone)");
        return false;
    }
    if (uint32_t r = out_.open(uint32_t(index)); r != 0) {
        logf("microphone: cannot open the audio cable ({})", r);
        return false;
    }
    ring_ = std::make_unique<Ring>();
    for (Slot& s : *ring_) {
        s.buf = std::make_unique<uint8_t[]>(kMicSlotBytes);
        s.hdr.Data = s.buf.get();
        s.hdr.BufferLength = uint32_t(kMicSlotBytes);
        out_.prepare(s.hdr);
        setWaveFlags(s.hdr, waveFlags(s.hdr) | kWaveDone);  // every slot starts out free
    }
    open_ = true;
    logLine("microphone: playing the headset microphone into the virtual audio cable");
    return true;
}

void Microphone::play(const uint8_t* pcm, size_t n) {
    std::lock_guard<std::mutex> g(lock_);
    if (!tried_) {
        tried_ = true;
        ready_ = openLocked();
    }
    if (!ready_) return;
    while (n > 1) {
        Slot& s = (*ring_)[next_];
        if (!(waveFlags(s.hdr) & kWaveDone)) return;  // all queued: the rest is dropped
        next_ = (next_ + 1) % kMicSlots;
        const size_t chunk = n <= kMicSlotBytes ? n & ~size_t(1) : kMicSlotBytes;
        std::memcpy(s.buf.get(), pcm, chunk);
        s.hdr.BufferLength = uint32_t(chunk);
        setWaveFlags(s.hdr, waveFlags(s.hdr) & ~kWaveDone);
        out_.write(s.hdr);
        pcm += chunk;
        n -= chunk;
    }
}

void Microphone::close() {
    std::lock_guard<std::mutex> g(lock_);
    if (open_) {
        // A device refuses to close while it holds buffers: take them back first, and keep any
        // it still will not release rather than free memory it may yet play from.
        out_.reset();
        bool released = true;
        for (Slot& s : *ring_)
            if (out_.unprepare(s.hdr) != 0) released = false;
        if (out_.close() != 0) released = false;
        if (!released) retired_.push_back(std::move(ring_));
        ring_.reset();
        open_ = false;
    }
    tried_ = false;
    ready_ = false;
}

namespace {
// Never destroyed: the device is left to the system at process exit.
Microphone& systemMicrophone() {
    static Microphone* m = new Microphone(systemWaveOut());
    return *m;
}
}  // namespace

int micFindDevice() { return systemMicrophone().findDevice(); }
void micPlay(const Bytes& pcm) { systemMicrophone().play(pcm.data(), pcm.size()); }
void micClose() { systemMicrophone().close(); }

}  // namespace zc
