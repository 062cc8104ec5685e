#include <gtest/gtest.h>

#include <set>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/files.h"

namespace zc {
namespace {

std::string hex(const Digest& d) { return hexLower(d.data(), d.size()); }

TEST(Crypto, Sha256Vectors) {
    struct Case {
        std::string msg;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg.substr(0, 20));
        EXPECT_EQ(hex(sha256(c.msg.data(), c.msg.size())), c.digest);
        // The same digest when the message arrives in uneven pieces, and again after reuse.
        Sha256 h;
        for (int round = 0; round < 2; round++) {
            size_t at = 0, piece = 1;
            while (at < c.msg.size()) {
                size_t n = std::min(piece, c.msg.size() - at);
                h.update(c.msg.data() + at, n);
                at += n;
                piece = piece * 3 + 1;
            }
            EXPECT_EQ(hex(h.finish()), c.digest);
        }
    }
}

TEST(Crypto, HmacSha256Vectors) {
    struct Case {
        std::string key, msg;
        const char* mac;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        // A key longer than the hash's block is hashed first.
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg);
        EXPECT_EQ(hex(hmacSha256(c.key.data(), c.key.size(), c.msg.data(), c.msg.size())), c.mac);
    }
}

TEST(Crypto, Sha256FileStreamsWholeFile) {
    Bytes r(8);
    ASSERT_TRUE(secureRandom(r.data(), r.size()));
    std::string path = joinPath(tempDir(), "zc-sha-" + hexLower(r.data(), r.size()));
    // Larger than one 64 KiB read and not a multiple of it.
    Bytes data(3 * 65536 + 123);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + i / 251);
    ASSERT_TRUE(writeFile(path, data.data(), data.size()));
    std::string err;
    EXPECT_EQ(sha256File(path, &err), hex(sha256(data.data(), data.size())));
    EXPECT_EQ(err, "");
    ASSERT_TRUE(removeFile(path));

    EXPECT_EQ(sha256File(path, &err), "");
    EXPECT_NE(err, "");
}

TEST(Crypto, SecureRandom) {
    uint8_t a[32] = {}, b[32] = {};
    ASSERT_TRUE(secureRandom(a, sizeof a));
    ASSERT_TRUE(secureRandom(b, sizeof b));
    EXPECT_NE(hexLower(a, 32), hexLower(b, 32));

    EXPECT_EQ(secureUniform(1), 0u);
    EXPECT_THROW(secureUniform(0), std::invalid_argument);
    // Every value of a small bound shows up: missing one in 300 draws has odds near 1e-52.
    for (uint32_t bound : {2u, 3u, 6u, 10u}) {
        std::set<uint32_t> seen;
        for (int i = 0; i < 300; i++) {
            uint32_t v = secureUniform(bound);
            ASSERT_LT(v, bound);
            seen.insert(v);
        }
        EXPECT_EQ(seen.size(), bound) << "bound " << bound;
    }
    // Bounds just above half the range reject almost half the draws yet stay in range.
    for (uint32_t bound : {0x80000001u, 0xFFFFFFFFu}) {
        for (int i = 0; i < 50; i++) ASSERT_LT(secureUniform(bound), bound);
    }
}

}  // namespace
}  // namespace zc
