#include "host/input/clipboard.h"

#include <algorithm>
#include <thread>

#include "host/input/text.h"

namespace zc {

namespace {
std::mutex g_lastLock;
std::string g_lastClip;
}  // namespace

std::string lastClip() {
    std::lock_guard<std::mutex> g(g_lastLock);
    return g_lastClip;
}

std::string getClipboard(Clipboard& cb) {
    auto units = cb.readText();
    if (!units) return {};
    std::u16string_view v = *units;
    if (v.size() > kMaxClipUnits) v = v.substr(0, kMaxClipUnits);
    return utf16ToUtf8(v);
}

void setClipboard(Clipboard& cb, std::string_view utf8) {
    {
        std::lock_guard<std::mutex> g(g_lastLock);
        g_lastClip.assign(utf8);
    }
    cb.writeText(utf8ToUtf16(utf8));
}

SharedBytes clipMessage(std::string_view text) {
    if (text.empty() || text.size() > kMaxClipSend) return nullptr;
    {
        std::lock_guard<std::mutex> g(g_lastLock);
        if (text == g_lastClip) return nullptr;
    }
    std::string clean = dropInvalidUtf8(text);
    if (clean.empty()) return nullptr;
    return frameMessage('C', clean.data(), clean.size());
}

uint32_t clipboardPoll(Clipboard& cb, Hub& hub, uint32_t seen) {
    uint32_t now = cb.sequence();
    if (now == seen) return seen;
    // Whatever the read gives, this change counts as seen: a busy clipboard or one without
    // text is not read again until the next change.
    if (auto msg = clipMessage(getClipboard(cb))) hub.pub(msg);
    return now;
}

void clipboardLoop(Clipboard& cb, Hub& hub, std::chrono::milliseconds period, const DoneSignal* stop) {
    try {
        uint32_t seen = cb.sequence();
        for (;;) {
            if (stop) {
                if (stop->waitFor(period)) return;
            } else {
                std::this_thread::sleep_for(period);
            }
            seen = clipboardPoll(cb, hub, seen);
        }
    } catch (...) {
        // Clipboard publishing stays off until the next start; nothing else is affected.
    }
}

std::string getClipboard() { return getClipboard(systemClipboard()); }
void setClipboard(std::string_view utf8) { setClipboard(systemClipboard(), utf8); }
void clipboardLoop() { clipboardLoop(systemClipboard(), auxHub(), kClipPoll); }

// ---- MemoryClipboard

uint32_t MemoryClipboard::sequence() {
    std::lock_guard<std::mutex> g(m_);
    return seq_;
}

std::optional<std::u16string> MemoryClipboard::readText() {
    std::lock_guard<std::mutex> g(m_);
    if (busy_ || !text_) return std::nullopt;
    std::u16string_view v = *text_;
    v = v.substr(0, std::min(v.find(u'\0'), kMaxClipUnits));
    return std::u16string(v);
}

bool MemoryClipboard::writeText(std::u16string_view units) {
    std::lock_guard<std::mutex> g(m_);
    if (busy_) return false;
    text_ = std::u16string(units);
    ++seq_;
    return true;
}

void MemoryClipboard::copyText(std::u16string units) {
    std::lock_guard<std::mutex> g(m_);
    text_ = std::move(units);
    ++seq_;
}

void MemoryClipboard::copyNonText() {
    std::lock_guard<std::mutex> g(m_);
    text_.reset();
    ++seq_;
}

void MemoryClipboard::setBusy(bool busy) {
    std::lock_guard<std::mutex> g(m_);
    busy_ = busy;
}

std::optional<std::u16string> MemoryClipboard::content() {
    std::lock_guard<std::mutex> g(m_);
    return text_;
}

}  // namespace zc
