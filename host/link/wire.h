// The viewer link's byte layouts: the hello and the viewer-to-host messages. Decoding works on
// any byte source, so the socket loop and the fuzzer share it.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/bytes.h"

namespace zc {

inline constexpr size_t kHelloSize = 11;  // magic, version, PIN
inline constexpr size_t kProofSize = 32;  // app proof, versions 4 and up
inline constexpr uint32_t kMaxUpload = 300000;  // largest 'L' text accepted

struct Hello {
    bool magicOk = false;
    uint8_t version = 0;
    std::array<uint8_t, 6> pin{};
};

Hello parseHello(const uint8_t* p);  // exactly kHelloSize bytes

// True when `pin` is 6 bytes long and equal to the hello's; all 6 bytes are always compared.
bool pinMatches(const std::string& pin, const std::array<uint8_t, 6>& got);

// The reply accepting a hello: "OK" and the monitor count's low 8 bits.
Bytes helloOk(size_t monitorCount);
// Info message text for the kind of stream and the features present.
std::vector<std::string> infoLines(bool video, bool pad, bool mic, bool vr);

// Reads exactly n bytes; false when the viewer went away, sent too little or was too slow.
using ReadFn = std::function<bool(uint8_t* p, size_t n)>;

enum class MsgRead {
    ok,
    failed,     // a short read: the viewer is gone
    unknown,    // a type this host does not know
    tooLong,    // 'L' above kMaxUpload; its text is left unread
};

// Reads the payload of a message of `type`. Fixed-size payloads come back whole; for the
// types with a length prefix ('C', 'L', 'T', 'a') `body` holds just the bytes after it.
MsgRead readMessageBody(uint8_t type, const ReadFn& read, Bytes& body);

}  // namespace zc
