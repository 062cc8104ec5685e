/*
 * Decodes what a viewer sends: the 11-byte hello, then each message's payload, sized either by a
 * fixed table or by a 1-, 2- or 4-byte length read first. It also builds the hello reply and the
 * info lines.
 */
#include "host/link/wire.h"

#include <cstring>

#include "host/link/pairing.h"

namespace zc {

// Bytes 0–3 are the magic, byte 4 the version and bytes 5–10 the PIN; the fields are filled even
// when the magic is wrong.
Hello parseHello(const uint8_t* p) {
    Hello h;
    h.magicOk = std::memcmp(p, "ZCST", 4) == 0;
    h.version = p[4];
    std::memcpy(h.pin.data(), p + 5, 6);
    return h;
}

bool pinMatches(const std::string& pin, const std::array<uint8_t, 6>& got) {
    // A PIN of any other length fails before any byte is compared.
    if (pin.size() != 6) return false;
    return sameBytes(reinterpret_cast<const uint8_t*>(pin.data()), got.data(), 6);
}

Bytes helloOk(size_t monitorCount) {
    // Only the low byte is sent, so 300 monitors would show as 44.
    return Bytes{'O', 'K', uint8_t(monitorCount & 0xff)};
}

std::vector<std::string> infoLines(bool video, bool pad, bool mic, bool vr) {
    std::vector<std::string> lines{video ? "mode=video" : "mode=delta", pad ? "pad=1" : "pad=0", "log=1",
                                   mic ? "mic=1" : "mic=0"};
    if (vr) lines.push_back("vr=avail");
    return lines;
}

namespace {

// Payload sizes of the messages without a length prefix.
int fixedSize(uint8_t type) {
    // A result of -1 sends the caller on to the prefixed types.
    switch (type) {
    case 'B': return 2;
    case 'D': return 8;
    case 'G': return 12;
    case 'K': return 3;
    case 'M': return 8;
    case 'N': return 4;
    case 'P': return 0;
    case 'Q': return 129;
    case 'R': return 0;
    case 'S': return 6;
    case 'W': return 2;
    default: return -1;
    }
}

// Width of the length prefix of the variable messages.
int prefixSize(uint8_t type) {
    switch (type) {
    case 'T': return 1;
    case 'C':
    case 'a': return 2;
    case 'L': return 4;
    default: return -1;
    }
}

bool readInto(const ReadFn& read, Bytes& body, size_t n) {
    body.resize(n);
    // Zero-length payloads, such as those of 'P' and 'R', never call `read`.
    return n == 0 || read(body.data(), n);
}

}  // namespace

MsgRead readMessageBody(uint8_t type, const ReadFn& read, Bytes& body) {
    body.clear();
    if (int n = fixedSize(type); n >= 0) return readInto(read, body, size_t(n)) ? MsgRead::ok : MsgRead::failed;
    int prefix = prefixSize(type);
    if (prefix < 0) return MsgRead::unknown;
    uint8_t len[4];
    if (!read(len, size_t(prefix))) return MsgRead::failed;
    // A 1-byte prefix caps the length at 255 and a 2-byte prefix at 65535.
    uint32_t n = prefix == 1 ? len[0] : prefix == 2 ? getU16(len) : getU32(len);
    // Only 'L' gets a bound beyond its prefix width, and by this point its length bytes have
    // already been consumed.
    if (type == 'L' && n > kMaxUpload) return MsgRead::tooLong;
    return readInto(read, body, n) ? MsgRead::ok : MsgRead::failed;
}

}  // namespace zc
