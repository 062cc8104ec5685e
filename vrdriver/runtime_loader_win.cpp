// Loading the encoder runtimes on Windows.
#include <windows.h>

#include <string>

#include "vrdriver/runtime_loader.h"

namespace zc::vrd {

namespace {
class WinLoader final : public RuntimeLoader {
public:
    void* load(const char* name) override {
        std::wstring w(name, name + std::char_traits<char>::length(name));  // ASCII names only
        return reinterpret_cast<void*>(LoadLibraryW(w.c_str()));
    }
    void* symbol(void* library, const char* name) override {
        return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
    }
};
}  // namespace

RuntimeLoader& systemRuntimeLoader() {
    static WinLoader loader;
    return loader;
}

}  // namespace zc::vrd
