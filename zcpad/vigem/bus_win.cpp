// The gamepad bus through the system: its device interface is found with the setup API, opened
// for overlapped I/O, and spoken to with device controls.
#include <windows.h>
#include <setupapi.h>

#include <mutex>
#include <string>
#include <vector>

#include "zcpad/vigem/bus_win.h"

namespace zcpad {
namespace {

// The bus driver's device interface class.
const GUID kBusInterface = {0x96E42B22, 0xF5E9, 0x42F8, {0xB0, 0x43, 0xED, 0x0F, 0x93, 0x2F, 0x01, 0x4F}};

std::string narrow(const wchar_t* s) {
    int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring widen(const std::string& s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    std::wstring out(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, out.data(), n);
    return out;
}

struct Event {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Event() {
        if (h) CloseHandle(h);
    }
};

// The notification thread runs this module's code; were the module unloaded under it, the
// process would crash. Once a bus connection exists the module therefore stays for good.
void pinModule() {
    static std::once_flag once;
    std::call_once(once, [] {
        HMODULE self = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCWSTR>(&pinModule), &self);
    });
}

class WinWaiter : public BusWaiter {
public:
    explicit WinWaiter(HANDLE dev) : dev_(dev) {}
    Result wait(uint32_t code, const void* in, size_t inLen, void* out, size_t outLen) override {
        if (!stop_.h || !done_.h) return Result::failed;
        if (WaitForSingleObject(stop_.h, 0) == WAIT_OBJECT_0) return Result::cancelled;
        ResetEvent(done_.h);
        OVERLAPPED ov{};
        ov.hEvent = done_.h;
        DWORD n = 0;
        if (!DeviceIoControl(dev_, code, const_cast<void*>(in), DWORD(inLen), out, DWORD(outLen), nullptr, &ov) &&
            GetLastError() != ERROR_IO_PENDING)
            return Result::failed;
        HANDLE both[2] = {done_.h, stop_.h};
        if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) {
            // The request must be off the bus before `ov` and `out` go out of scope.
            CancelIoEx(dev_, &ov);
            GetOverlappedResult(dev_, &ov, &n, TRUE);
            return Result::cancelled;
        }
        return GetOverlappedResult(dev_, &ov, &n, FALSE) ? Result::completed : Result::failed;
    }
    void cancel() override {
        if (stop_.h) SetEvent(stop_.h);
    }

private:
    HANDLE dev_;
    Event stop_, done_;
};

class WinDevice : public BusDevice {
public:
    explicit WinDevice(HANDLE h) : h_(h) {}
    ~WinDevice() override { CloseHandle(h_); }
    bool request(uint32_t code, const void* in, size_t inLen, void* out, size_t outLen) override {
        // The handle is overlapped, so even a quick request needs its own completion event.
        Event done;
        if (!done.h) return false;
        OVERLAPPED ov{};
        ov.hEvent = done.h;
        DWORD n = 0;
        if (!DeviceIoControl(h_, code, const_cast<void*>(in), DWORD(inLen), out, DWORD(outLen), nullptr, &ov) &&
            GetLastError() != ERROR_IO_PENDING)
            return false;
        return GetOverlappedResult(h_, &ov, &n, TRUE);
    }
    std::unique_ptr<BusWaiter> newWaiter() override { return std::make_unique<WinWaiter>(h_); }

private:
    HANDLE h_;
};

class WinBus : public BusPort {
public:
    std::vector<std::string> findDevices() override {
        std::vector<std::string> out;
        HDEVINFO set = SetupDiGetClassDevsW(&kBusInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE) return out;
        SP_DEVICE_INTERFACE_DATA item{};
        item.cbSize = sizeof item;
        for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &kBusInterface, i, &item); ++i) {
            DWORD need = 0;
            SetupDiGetDeviceInterfaceDetailW(set, &item, nullptr, 0, &need, nullptr);
            if (need < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
            std::vector<uint8_t> buf(need);
            auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buf.data());
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            if (SetupDiGetDeviceInterfaceDetailW(set, &item, detail, need, nullptr, nullptr))
                out.push_back(narrow(detail->DevicePath));
        }
        SetupDiDestroyDeviceInfoList(set);
        return out;
    }
    std::unique_ptr<BusDevice> open(const std::string& path) override {
        HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH |
                                   FILE_FLAG_OVERLAPPED,
                               nullptr);
        if (h == INVALID_HANDLE_VALUE) return nullptr;
        return deviceOverHandle(h);
    }
};

}  // namespace

std::unique_ptr<BusDevice> deviceOverHandle(void* handle) {
    pinModule();
    return std::make_unique<WinDevice>(static_cast<HANDLE>(handle));
}

BusPort& systemBus() {
    static WinBus* bus = new WinBus();  // never destroyed: nothing to release, and no exit-time order to mind
    return *bus;
}

}  // namespace zcpad
