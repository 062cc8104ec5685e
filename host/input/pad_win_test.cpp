// The system's loader with the gamepad library as built (under Wine there is no gamepad bus, so
// it loads and answers that the bus cannot be reached).
#include <windows.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "host/input/pad.h"

namespace zc {
namespace {

// The build's Linux path as Wine shows it.
std::string builtLibrary() {
    std::string p = "Z:" + std::string(ZCPAD_DLL);
    for (char& c : p)
        if (c == '/') c = '\\';
    return p;
}

bool libraryLoaded() { return GetModuleHandleW(L"zcpad.dll") != nullptr; }

TEST(PadLoader, LoadsOnlyByFullPathAndOnlyWithAllFourFunctions) {
    ASSERT_TRUE(fileExists(builtLibrary())) << builtLibrary();
    // A copy beside the test program, where a search would find it first.
    std::string beside = joinPath(exeDir(), "zcpad.dll");
    std::string copyErr;
    Bytes dll;
    ASSERT_TRUE(readFile(builtLibrary(), dll, &copyErr)) << copyErr;
    ASSERT_TRUE(writeFile(beside, dll.data(), dll.size()));

    PadLoader& loader = systemPadLoader();
    EXPECT_EQ(loader.load("zcpad.dll"), nullptr);
    EXPECT_EQ(loader.load(".\\zcpad.dll"), nullptr);
    EXPECT_EQ(loader.load(""), nullptr);
    EXPECT_FALSE(libraryLoaded()) << "a name that is not a full path is never searched for";

    // A release whose file check failed loads nothing, even on gamepad messages.
    std::atomic<bool> unverified{false};
    PadBridge refused(loader, beside, unverified);
    refused.update(0x1000, 255, 0, 0, 0, 0, 0);
    EXPECT_FALSE(libraryLoaded());

    EXPECT_EQ(loader.load(joinPath(exeDir(), "no-such-zcpad.dll")), nullptr);
    wchar_t sys[MAX_PATH];
    UINT n = GetSystemDirectoryW(sys, MAX_PATH);
    std::string kernel = joinPath(std::string(sys, sys + n), "kernel32.dll");
    EXPECT_EQ(loader.load(kernel), nullptr) << "a library without the four functions";

    std::unique_ptr<PadLibrary> lib = loader.load(beside);
    ASSERT_NE(lib, nullptr);
    EXPECT_TRUE(libraryLoaded());
    EXPECT_EQ(lib->open(), -1);
    EXPECT_EQ(lib->update(0x1000, 255, 0, 0x8000, 0x7FFF, 0, 0), 0);
    EXPECT_EQ(lib->rumble(), 0);
    lib->close();
}

TEST(PadLoader, BridgeWithoutBusKeepsTryingAndReportsNoVibration) {
    std::atomic<bool> verified{true};
    PadBridge bridge(systemPadLoader(), builtLibrary(), verified);
    for (int i = 0; i < 3; ++i) bridge.update(uint16_t(i), 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(bridge.rumble(), 0);
    bridge.close();
    EXPECT_FALSE(padDriverPresent()) << "Wine has no gamepad bus driver";
}

}  // namespace
}  // namespace zc
