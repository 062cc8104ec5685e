#include <windows.h>

#include <algorithm>
#include <cstring>

#include "host/input/clipboard.h"

namespace zc {

namespace {

class Win32Clipboard final : public Clipboard {
public:
    uint32_t sequence() override { return GetClipboardSequenceNumber(); }

    std::optional<std::u16string> readText() override {
        if (!OpenClipboard(nullptr)) return std::nullopt;
        std::optional<std::u16string> out;
        if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
            if (auto* p = static_cast<const char16_t*>(GlobalLock(h))) {
                // Another program's block may lack its terminator: never read past its end.
                size_t cap = std::min<size_t>(GlobalSize(h) / sizeof(char16_t), kMaxClipUnits);
                size_t n = 0;
                while (n < cap && p[n] != 0) ++n;
                out.emplace(p, n);
                GlobalUnlock(h);
            }
        }
        CloseClipboard();
        return out;
    }

    bool writeText(std::u16string_view units) override {
        size_t bytes = (units.size() + 1) * sizeof(char16_t);
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
        if (!block) return false;
        auto* p = static_cast<char16_t*>(GlobalLock(block));
        if (!p) {
            GlobalFree(block);
            return false;
        }
        std::memcpy(p, units.data(), units.size() * sizeof(char16_t));
        p[units.size()] = 0;
        GlobalUnlock(block);
        if (!OpenClipboard(nullptr)) {
            GlobalFree(block);
            return false;
        }
        EmptyClipboard();
        // Ownership passes to the system; only a refused block is still ours to free.
        if (!SetClipboardData(CF_UNICODETEXT, block)) GlobalFree(block);
        CloseClipboard();
        return true;
    }
};

}  // namespace

Clipboard& systemClipboard() {
    static Win32Clipboard cb;
    return cb;
}

}  // namespace zc
