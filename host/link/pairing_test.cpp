#include "host/link/pairing.h"

#include <gtest/gtest.h>

#include <set>

namespace zc {
namespace {

TEST(Pin, SixDecimalDigitsWithLeadingZeros) {
    std::set<std::string> seen;
    int leadingZero = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string pin = newPin();
        ASSERT_EQ(pin.size(), 6u) << pin;
        for (char c : pin) ASSERT_TRUE(c >= '0' && c <= '9') << pin;
        leadingZero += pin[0] == '0';
        seen.insert(pin);
    }
    // About 300 of 3000 draws start with 0; none would if the number were printed unpadded.
    EXPECT_GT(leadingZero, 150);
    EXPECT_GT(seen.size(), 2900u);
}

Bytes proofFor(const std::string& pin) {
    Bytes key;
    EXPECT_TRUE(hexDecode(ZC_TEST_APP_KEY, key));
    Digest d = hmacSha256(key.data(), key.size(), pin.data(), pin.size());
    return Bytes(d.begin(), d.end());
}

TEST(AppProof, KeyedDigestOfThePinOnly) {
    Bytes good = proofFor("123456");
    Digest want = expectedToken("123456");
    EXPECT_EQ(Bytes(want.begin(), want.end()), good);
    EXPECT_TRUE(validToken("123456", good));

    Bytes shortProof(good.begin(), good.end() - 1), longProof = good;
    longProof.push_back(0);
    Bytes firstByte = good, lastByte = good;
    firstByte[0] ^= 1;
    lastByte[31] ^= 0x80;
    for (const Bytes& bad : {shortProof, longProof, firstByte, lastByte, Bytes{}})
        EXPECT_FALSE(validToken("123456", bad)) << bad.size();
    EXPECT_FALSE(validToken("654321", good));  // a proof for the previous PIN
}

TEST(SameBytes, ComparesEveryByte) {
    uint8_t a[6] = {1, 2, 3, 4, 5, 6}, b[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_TRUE(sameBytes(a, b, 6));
    for (int i = 0; i < 6; ++i) {
        b[i] ^= 0x10;
        EXPECT_FALSE(sameBytes(a, b, 6)) << i;
        b[i] ^= 0x10;
    }
}

struct FakeClock {
    MonoTime now = MonoTime{} + std::chrono::hours(1);
    void at(double seconds) {
        now = MonoTime{} + std::chrono::hours(1) +
              std::chrono::duration_cast<MonoClock::duration>(std::chrono::duration<double>(seconds));
    }
};

TEST(Lockout, SixFailuresBlockUntilTheOldestAgesOut) {
    FakeClock clock;
    PinLockout lock([&] { return clock.now; });
    const std::string ip = "192.168.1.10";
    // Each step: time, whether the attempt is blocked, and whether it then fails.
    struct Step {
        double t;
        bool blocked;
        bool fails;
    } steps[] = {
        {0, false, true},  {1, false, true},   {2, false, true},    {3, false, true},  {4, false, true},
        {5, false, true},  {6, true, false},   {59.9, true, false}, {60, false, false},  // t=0 aged out
        {60.5, false, true},                                                           // blocks again
        {60.6, true, false}, {61, false, false},
    };
    for (const Step& s : steps) {
        clock.at(s.t);
        EXPECT_EQ(lock.blocked(ip), s.blocked) << "t=" << s.t;
        if (s.fails) lock.failed(ip);
    }
    EXPECT_FALSE(lock.blocked("192.168.1.11"));
    clock.at(200);
    EXPECT_FALSE(lock.blocked(ip));
    EXPECT_EQ(lock.addresses(), 0u);  // nothing left in the window: the address is forgotten
}

TEST(Lockout, FailuresArePrunedOnlyWhenTheAddressIsTested) {
    FakeClock clock;
    PinLockout lock([&] { return clock.now; });
    lock.failed("10.0.0.1");
    lock.failed("10.0.0.2");
    clock.at(120);
    lock.failed("10.0.0.1");
    EXPECT_EQ(lock.failures("10.0.0.1"), 2u);
    EXPECT_FALSE(lock.blocked("10.0.0.1"));
    EXPECT_EQ(lock.failures("10.0.0.1"), 1u);
    EXPECT_EQ(lock.failures("10.0.0.2"), 1u);
}

}  // namespace
}  // namespace zc
