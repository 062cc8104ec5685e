// Finding adb on Windows: executable extensions from PATHEXT, absolute PATH entries only.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include "host/link/usb.h"

namespace fs = std::filesystem;

namespace zc {
namespace {

struct EnvVar {
    std::wstring name;
    std::optional<std::wstring> old;
    EnvVar(const wchar_t* n, const std::wstring& v) : name(n) {
        wchar_t buf[32768];
        DWORD len = GetEnvironmentVariableW(n, buf, 32768);
        if (len) old = std::wstring(buf, len);
        SetEnvironmentVariableW(n, v.c_str());
    }
    ~EnvVar() { SetEnvironmentVariableW(name.c_str(), old ? old->c_str() : nullptr); }
};

TEST(UsbWin, AdbOnTheSearchPath) {
    fs::path dir = fs::temp_directory_path() / ("zc-adb-win-" + std::to_string(std::random_device()()));
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    std::ofstream(dir / "b" / "adb.CMD") << "@echo off\n";
    std::ofstream(dir / "b" / "adb.exe") << "";
    const std::wstring a = (dir / "a").wstring(), b = (dir / "b").wstring();

    {
        EnvVar path(L"PATH", a + L";\"" + b + L"\"");
        EnvVar ext(L"PATHEXT", L".COM;.EXE;.CMD");
        // PATHEXT order decides; names compare without regard to case, as the file system does.
        EXPECT_TRUE(fs::equivalent(findOnPath("adb"), dir / "b" / "adb.exe")) << findOnPath("adb");
        EXPECT_TRUE(fs::equivalent(adbPath(), dir / "b" / "adb.exe")) << adbPath();
    }
    {
        EnvVar path(L"PATH", a + L";" + b);
        EnvVar ext(L"PATHEXT", L".CMD");
        EXPECT_TRUE(fs::equivalent(findOnPath("adb"), dir / "b" / "adb.CMD")) << findOnPath("adb");
    }
    {
        // The same folder as a relative entry is never searched.
        auto here = fs::current_path();
        fs::current_path(dir);
        EnvVar path(L"PATH", L"b;.\\b;" + a);
        std::string found = findOnPath("adb");
        fs::current_path(here);
        EXPECT_EQ(found, "");
        EXPECT_EQ(usbScan(adbPath()), (UsbState{"noadb", ""}));
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace zc
