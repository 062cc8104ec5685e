// The bus driver's published interface: its request codes and the byte layout of each request.
// Layouts are built byte by byte (little-endian, as the bus reads them on x64), so they do not
// depend on how a compiler would pack a struct.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace zcpad::bus {

// Requests are "buffered" controls of a bus-extender device: the code packs the device type,
// the access the caller needs, the function number and the transfer method.
constexpr uint32_t kDeviceBusExtender = 0x2A;
constexpr uint32_t kAccessRead = 1, kAccessWrite = 2;
constexpr uint32_t kFunctionBase = 0x801;
constexpr uint32_t controlCode(uint32_t function, uint32_t access) {
    return (kDeviceBusExtender << 16) | (access << 14) | (function << 2);
}

constexpr uint32_t kPlugIn = controlCode(kFunctionBase + 0x000, kAccessWrite);
constexpr uint32_t kUnplug = controlCode(kFunctionBase + 0x001, kAccessWrite);
constexpr uint32_t kCheckVersion = controlCode(kFunctionBase + 0x002, kAccessWrite);
constexpr uint32_t kWaitDeviceReady = controlCode(kFunctionBase + 0x003, kAccessWrite);
constexpr uint32_t kX360Notification = controlCode(kFunctionBase + 0x200, kAccessRead | kAccessWrite);
constexpr uint32_t kX360Report = controlCode(kFunctionBase + 0x201, kAccessWrite);
static_assert(kPlugIn == 0x2AA004 && kUnplug == 0x2AA008 && kCheckVersion == 0x2AA00C);
static_assert(kWaitDeviceReady == 0x2AA010 && kX360Notification == 0x2AE804 && kX360Report == 0x2AA808);

// The interface version this client speaks; a bus that refuses it is not used.
constexpr uint32_t kInterfaceVersion = 1;
// Target kind for a wired Xbox 360 controller.
constexpr uint32_t kTargetX360 = 0;

// Serial numbers name a bus's devices; 0 is never one. The client takes the first free one.
constexpr uint32_t kFirstSerial = 1;

namespace detail {
template <size_t N>
void put32(std::array<uint8_t, N>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
template <size_t N>
void put16(std::array<uint8_t, N>& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
// Every request opens with its own size and a serial number (or the version).
template <size_t N>
std::array<uint8_t, N> head(uint32_t second) {
    std::array<uint8_t, N> b{};
    put32(b, 0, uint32_t(N));
    put32(b, 4, second);
    return b;
}
}  // namespace detail

// size, version
inline std::array<uint8_t, 8> checkVersionRequest() { return detail::head<8>(kInterfaceVersion); }

// size, serial, target kind, vendor, product
inline std::array<uint8_t, 16> plugInRequest(uint32_t serial, uint16_t vendor, uint16_t product) {
    auto b = detail::head<16>(serial);
    detail::put32(b, 8, kTargetX360);
    detail::put16(b, 12, vendor);
    detail::put16(b, 14, product);
    return b;
}

// size, serial
inline std::array<uint8_t, 8> waitReadyRequest(uint32_t serial) { return detail::head<8>(serial); }
inline std::array<uint8_t, 8> unplugRequest(uint32_t serial) { return detail::head<8>(serial); }

// The controller's input state as a game reads it.
struct X360Report {
    uint16_t buttons = 0;
    uint8_t leftTrigger = 0, rightTrigger = 0;
    int16_t thumbLX = 0, thumbLY = 0, thumbRX = 0, thumbRY = 0;
};

// size, serial, then the 12-byte report: buttons, triggers, sticks LX LY RX RY
inline std::array<uint8_t, 20> reportRequest(uint32_t serial, const X360Report& r) {
    auto b = detail::head<20>(serial);
    detail::put16(b, 8, r.buttons);
    b[10] = r.leftTrigger;
    b[11] = r.rightTrigger;
    detail::put16(b, 12, uint16_t(r.thumbLX));
    detail::put16(b, 14, uint16_t(r.thumbLY));
    detail::put16(b, 16, uint16_t(r.thumbRX));
    detail::put16(b, 18, uint16_t(r.thumbRY));
    return b;
}

// size, serial, then the bus's answer: large motor, small motor, LED number (and one byte of
// padding that keeps the size a multiple of four).
constexpr size_t kNotificationSize = 12;
inline std::array<uint8_t, kNotificationSize> notificationRequest(uint32_t serial) {
    return detail::head<kNotificationSize>(serial);
}
constexpr size_t kLargeMotorAt = 8, kSmallMotorAt = 9, kLedAt = 10;

}  // namespace zcpad::bus
