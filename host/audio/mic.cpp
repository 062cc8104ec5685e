#include "host/audio/mic.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "host/core/log.h"

namespace zc {

namespace {

// Cables by their own names, in order of preference.
constexpr std::u16string_view kCables[] = {u"cable input", u"voicemeeter input", u"voicemeeter aux input"};
// Words other virtual cables tend to carry; virtual speakers carry them too.
constexpr std::u16string_view kGeneric[] = {u"virtual", u"vac"};
// What the system starts the names of speakers and headphones with.
constexpr std::u16string_view kSpeakers[] = {u"speakers (", u"headphones ("};
// The system cuts device names to this many UTF-16 units.
constexpr size_t kNameUnits = 31;

std::u16string lowerAscii(std::u16string_view in) {
    std::u16string s(in);
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    return s;
}

bool isSpeakers(const std::u16string& lower) {
    for (std::u16string_view p : kSpeakers)
        if (lower.starts_with(p)) return true;
    return false;
}

}  // namespace

int findCableDevice(const std::vector<std::u16string>& names, std::u16string_view captured) {
    // The capture reports the whole name, the device list a cut one: compare what both keep.
    const std::u16string source = lowerAscii(captured.substr(0, kNameUnits));
    std::vector<std::u16string> lower;
    lower.reserve(names.size());
    for (const auto& n : names) lower.push_back(lowerAscii(n));
    auto usable = [&](size_t i) { return source.empty() || lower[i].substr(0, kNameUnits) != source; };
    for (std::u16string_view pat : kCables)
        for (size_t i = 0; i < lower.size(); ++i)
            if (lower[i].find(pat) != std::u16string::npos && usable(i)) return int(i);
    for (std::u16string_view pat : kGeneric)
        for (size_t i = 0; i < lower.size(); ++i)
            if (lower[i].find(pat) != std::u16string::npos && !isSpeakers(lower[i]) && usable(i)) return int(i);
    return -1;
}

int Microphone::findLocked() {
    std::vector<std::u16string> names;
    const uint32_t n = out_.deviceCount();
    for (uint32_t i = 0; i < n; ++i) names.push_back(out_.deviceName(i));
    return findCableDevice(names, captured_ ? captured_() : std::u16string());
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
    n &= ~size_t(1);
    makeRoomLocked((n + kMicSlotBytes - 1) / kMicSlotBytes);
    while (n > 1) {
        Slot& s = (*ring_)[next_];
        if (!(waveFlags(s.hdr) & kWaveDone)) {  // a device that kept its buffers: the rest is dropped
            dropped_ += n;
            return;
        }
        next_ = (next_ + 1) % kMicSlots;
        const size_t chunk = std::min(n, kMicSlotBytes);
        std::memcpy(s.buf.get(), pcm, chunk);
        s.hdr.BufferLength = uint32_t(chunk);
        setWaveFlags(s.hdr, waveFlags(s.hdr) & ~kWaveDone);
        out_.write(s.hdr);
        pcm += chunk;
        n -= chunk;
    }
}

size_t Microphone::queuedLocked() {
    if (!open_) return 0;
    size_t bytes = 0;
    for (Slot& s : *ring_)
        if (!(waveFlags(s.hdr) & kWaveDone)) bytes += s.hdr.BufferLength;
    return bytes;
}

size_t Microphone::queuedBytes() {
    std::lock_guard<std::mutex> g(lock_);
    return queuedLocked();
}

void Microphone::makeRoomLocked(size_t slotsNeeded) {
    // Slots are queued in ring order, so the waiting ones, oldest first, are the busy ones
    // from micNext on.
    std::array<size_t, kMicSlots> busy;
    size_t nBusy = 0, queued = 0;
    for (size_t k = 0; k < kMicSlots; ++k) {
        const size_t i = (next_ + k) % kMicSlots;
        if (!(waveFlags((*ring_)[i].hdr) & kWaveDone)) {
            busy[nBusy++] = i;
            queued += (*ring_)[i].hdr.BufferLength;
        }
    }
    size_t drop = 0;
    while (drop < nBusy && (queued > kMicBacklogBytes || kMicSlots - (nBusy - drop) < slotsNeeded))
        queued -= (*ring_)[busy[drop++]].hdr.BufferLength;
    if (drop == 0) return;
    // A device gives queued buffers back only all at once: stop it, then queue again what is
    // kept. The slot it was playing is among the dropped; a kept one would be heard twice only
    // if the device played it whole between the look at the flags above and the reset.
    out_.reset();
    for (size_t k = 0; k < drop; ++k)
        if (waveFlags((*ring_)[busy[k]].hdr) & kWaveDone) dropped_ += (*ring_)[busy[k]].hdr.BufferLength;
    for (size_t k = drop; k < nBusy; ++k) {
        Slot& s = (*ring_)[busy[k]];
        if (!(waveFlags(s.hdr) & kWaveDone)) continue;  // still the device's: leave it be
        setWaveFlags(s.hdr, waveFlags(s.hdr) & ~kWaveDone);
        out_.write(s.hdr);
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

void PcmBacklog::push(const uint8_t* pcm, size_t n, size_t inDevice) {
    n &= ~size_t(1);
    if (n > kCapacity) {
        dropped_ += n - kCapacity;
        pcm += n - kCapacity;
        n = kCapacity;
    }
    // Room first, the oldest going; then the bound, which never cuts into the payload.
    if (size_ + n > kCapacity) {
        const size_t drop = size_ + n - kCapacity;
        take(drop);
        dropped_ += drop;
    }
    for (size_t done = 0; done < n;) {
        const size_t at = (head_ + size_) % kCapacity;
        const size_t run = std::min(n - done, kCapacity - at);
        std::memcpy(&buf_[at], pcm + done, run);
        size_ += run;
        done += run;
    }
    const size_t waiting = size_ + inDevice, limit = kMicBacklogBytes + n;
    if (waiting > limit) {
        const size_t drop = std::min(waiting - limit, size_ - n);
        head_ = (head_ + drop) % kCapacity;
        size_ -= drop;
        dropped_ += drop;
    }
}

std::pair<const uint8_t*, size_t> PcmBacklog::front() const {
    return {&buf_[head_], std::min(size_, kCapacity - head_)};
}

void PcmBacklog::take(size_t n) {
    n = std::min(n, size_);
    head_ = (head_ + n) % kCapacity;
    size_ -= n;
    if (size_ == 0) head_ = 0;
}

}  // namespace zc
