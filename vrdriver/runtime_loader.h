// The graphics vendors' encoder runtimes are loaded by name at run time, never linked: they come
// with the graphics driver, and a PC has one vendor's or none. This seam is the system's loader
// (LoadLibraryW and GetProcAddress on Windows); tests hand in runtimes of their own.
#pragma once

namespace zc::vrd {

class RuntimeLoader {
public:
    virtual ~RuntimeLoader() = default;
    // Loads the library `name` (a file name, found by the system's search order); null when it
    // cannot be loaded. A loaded library stays loaded for the life of the process.
    virtual void* load(const char* name) = 0;
    // The exported function `name` of a library from load(); null when it has none.
    virtual void* symbol(void* library, const char* name) = 0;
};

// The system's loader (Windows only).
RuntimeLoader& systemRuntimeLoader();

}  // namespace zc::vrd
