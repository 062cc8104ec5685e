// Loads zcpad with the system's loader, from a full path only.
#include <windows.h>

#include "base/files.h"
#include "base/text_win.h"
#include "host/input/pad.h"

namespace zc {

namespace {

using OpenFn = int32_t (*)();
using UpdateFn = int32_t (*)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t);
using RumbleFn = int32_t (*)();
using CloseFn = void (*)();

class WinPadLibrary : public PadLibrary {
public:
    WinPadLibrary(OpenFn o, UpdateFn u, RumbleFn r, CloseFn c) : open_(o), update_(u), rumble_(r), close_(c) {}
    // The module is never freed: the library's own thread may still be running its code.
    int32_t open() override { return open_(); }
    int32_t update(int32_t b, int32_t lt, int32_t rt, int32_t lx, int32_t ly, int32_t rx, int32_t ry) override {
        return update_(b, lt, rt, lx, ly, rx, ry);
    }
    int32_t rumble() override { return rumble_(); }
    void close() override { close_(); }

private:
    OpenFn open_;
    UpdateFn update_;
    RumbleFn rumble_;
    CloseFn close_;
};

// "C:\..." or "\\server\...": anything else would let the loader search for the file.
bool isFullPath(const std::string& p) {
    bool drive = p.size() > 3 && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z') && p[1] == ':' && p[2] == '\\';
    bool unc = p.size() > 2 && p[0] == '\\' && p[1] == '\\';
    return drive || unc;
}

template <class Fn>
Fn lookUp(HMODULE m, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

class WinPadLoader : public PadLoader {
public:
    std::unique_ptr<PadLibrary> load(const std::string& path) override {
        if (!isFullPath(path)) return nullptr;
        // Its own folder first for anything it depends on, never the current directory.
        HMODULE m = LoadLibraryExW(widen(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (!m) return nullptr;
        auto o = lookUp<OpenFn>(m, "zc_pad_open");
        auto u = lookUp<UpdateFn>(m, "zc_pad_update");
        auto r = lookUp<RumbleFn>(m, "zc_pad_rumble");
        auto c = lookUp<CloseFn>(m, "zc_pad_close");
        if (!o || !u || !r || !c) {
            // Not our library: none of it has run beyond its load hook, so it may go again.
            FreeLibrary(m);
            return nullptr;
        }
        return std::make_unique<WinPadLibrary>(o, u, r, c);
    }
};

}  // namespace

PadLoader& systemPadLoader() {
    static WinPadLoader loader;
    return loader;
}

bool padDriverPresent() { return padDriverPresentIn(getEnv("SystemRoot")); }

}  // namespace zc
