// The gamepad library as built, under Wine (which has no gamepad bus), and the Win32 device's
// requests and cancellable wait, over a message pipe whose transact request stays pending until
// the other end answers, much as the bus holds a vibration request until a game sets one.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "zcpad/vigem/bus_win.h"

namespace zcpad {
namespace {

// Writes a message to the pipe and waits for the answer, as one device control.
constexpr uint32_t kPipeTransact = (0x11u << 16) | (3u << 14) | (5u << 2) | 3u;

std::wstring exeFolder() {
    wchar_t buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    std::wstring p(buf, n);
    return p.substr(0, p.find_last_of(L'\\'));
}

TEST(ZcpadLibrary, LoadsAndReportsNoBus) {
    std::wstring path = exeFolder() + L"\\zcpad.dll";
    HMODULE lib = LoadLibraryW(path.c_str());
    ASSERT_NE(lib, nullptr);
    using Open = int32_t (*)();
    using Update = int32_t (*)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t);
    using Rumble = int32_t (*)();
    using Close = void (*)();
    auto find = [lib](const char* name) { return reinterpret_cast<void*>(GetProcAddress(lib, name)); };
    auto open = reinterpret_cast<Open>(find("zc_pad_open"));
    auto update = reinterpret_cast<Update>(find("zc_pad_update"));
    auto rumble = reinterpret_cast<Rumble>(find("zc_pad_rumble"));
    auto close = reinterpret_cast<Close>(find("zc_pad_close"));
    ASSERT_TRUE(open && update && rumble && close);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(open(), -1);
        EXPECT_EQ(update(0x1000, 255, 0, -32768, 32767, 0, 0), 0);
        EXPECT_EQ(rumble(), 0);
        close();
    }
}

struct PipePair {
    HANDLE server = INVALID_HANDLE_VALUE, client = INVALID_HANDLE_VALUE;
    PipePair() {
        std::wstring name = L"\\\\.\\pipe\\zcpad-test-" + std::to_wstring(GetCurrentProcessId());
        server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                  1, 256, 256, 0, nullptr);
        client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
        DWORD mode = PIPE_READMODE_MESSAGE;
        if (client != INVALID_HANDLE_VALUE) SetNamedPipeHandleState(client, &mode, nullptr, nullptr);
    }
    ~PipePair() {
        if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
    }
    std::string read() {
        char buf[64];
        DWORD n = 0;
        return ReadFile(server, buf, sizeof buf, &n, nullptr) ? std::string(buf, n) : std::string("(read failed)");
    }
    bool write(const std::string& s) {
        DWORD n = 0;
        return WriteFile(server, s.data(), DWORD(s.size()), &n, nullptr) && n == s.size();
    }
};

TEST(ZcpadWinDevice, RequestsAndWaitsComplete) {
    PipePair p;
    ASSERT_NE(p.server, INVALID_HANDLE_VALUE);
    ASSERT_NE(p.client, INVALID_HANDLE_VALUE);
    std::unique_ptr<BusDevice> dev = deviceOverHandle(p.client);

    std::thread answer([&] {
        EXPECT_EQ(p.read(), "ping");
        EXPECT_TRUE(p.write("pong"));
    });
    char out[4] = {};
    EXPECT_TRUE(dev->request(kPipeTransact, "ping", 4, out, 4));
    answer.join();
    EXPECT_EQ(std::string(out, 4), "pong");

    std::unique_ptr<BusWaiter> waiter = dev->newWaiter();
    answer = std::thread([&] {
        EXPECT_EQ(p.read(), "wait");
        EXPECT_TRUE(p.write("news"));
    });
    char news[4] = {};
    EXPECT_EQ(waiter->wait(kPipeTransact, "wait", 4, news, 4), BusWaiter::Result::completed);
    answer.join();
    EXPECT_EQ(std::string(news, 4), "news");

    // A request nobody will ever answer but the device itself refuses at once.
    EXPECT_EQ(waiter->wait(0x00220000, "x", 1, nullptr, 0), BusWaiter::Result::failed);
    EXPECT_FALSE(dev->request(0x00220000, "x", 1, nullptr, 0));
}

TEST(ZcpadWinDevice, CancelWithdrawsAPendingWait) {
    PipePair p;
    ASSERT_NE(p.client, INVALID_HANDLE_VALUE);
    std::unique_ptr<BusDevice> dev = deviceOverHandle(p.client);
    std::unique_ptr<BusWaiter> waiter = dev->newWaiter();

    std::atomic<int> result{-1};
    char out[4] = {'-', '-', '-', '-'};
    std::thread waiting([&] { result = int(waiter->wait(kPipeTransact, "hold", 4, out, 4)); });
    // Once the message has arrived, the request is pending on the pipe.
    EXPECT_EQ(p.read(), "hold");
    EXPECT_EQ(result.load(), -1);
    waiter->cancel();
    waiting.join();
    EXPECT_EQ(result.load(), int(BusWaiter::Result::cancelled));
    EXPECT_EQ(std::string(out, 4), "----");
    // Every later wait is cancelled too, without reaching the pipe.
    EXPECT_EQ(waiter->wait(kPipeTransact, "late", 4, out, 4), BusWaiter::Result::cancelled);
    waiter.reset();
    dev.reset();  // closes the client end
    char buf[8];
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(p.server, buf, sizeof buf, &n, nullptr)) << "nothing more was sent";
}

}  // namespace
}  // namespace zcpad
