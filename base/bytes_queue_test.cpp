#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

#include "base/bytes.h"
#include "base/queue.h"

namespace zc {
namespace {

struct BigEndianCase {
    const char* name;
    std::function<void(Bytes&)> put;
    const char* wire;                      // expected bytes, hex
    std::function<bool(const uint8_t*)> readsBack;
};

TEST(Bytes, BigEndianRoundTrips) {
    const BigEndianCase cases[] = {
        {"u8", [](Bytes& b) { putU8(b, 0xAB); }, "ab", [](const uint8_t* p) { return p[0] == 0xAB; }},
        {"u16", [](Bytes& b) { putU16(b, 0x1234); }, "1234", [](const uint8_t* p) { return getU16(p) == 0x1234; }},
        {"i16 negative", [](Bytes& b) { putU16(b, uint16_t(int16_t(-2))); }, "fffe",
         [](const uint8_t* p) { return getI16(p) == -2; }},
        {"u32", [](Bytes& b) { putU32(b, 0xDEADBEEF); }, "deadbeef",
         [](const uint8_t* p) { return getU32(p) == 0xDEADBEEF; }},
        {"i32 min", [](Bytes& b) { putU32(b, uint32_t(INT32_MIN)); }, "80000000",
         [](const uint8_t* p) { return getI32(p) == INT32_MIN; }},
        {"u64", [](Bytes& b) { putU64(b, 0x0102030405060708ull); }, "0102030405060708",
         [](const uint8_t* p) { return getU64(p) == 0x0102030405060708ull; }},
        {"f32", [](Bytes& b) { putF32(b, 1.5f); }, "3fc00000", [](const uint8_t* p) { return getF32(p) == 1.5f; }},
        {"f32 negative", [](Bytes& b) { putF32(b, -0.25f); }, "be800000",
         [](const uint8_t* p) { return getF32(p) == -0.25f; }},
        {"f64", [](Bytes& b) { putF64(b, -2.0); }, "c000000000000000",
         [](const uint8_t* p) { return getF64(p) == -2.0; }},
        {"str", [](Bytes& b) { putStr(b, "Hi"); }, "4869", [](const uint8_t* p) { return p[0] == 'H' && p[1] == 'i'; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b;
        c.put(b);
        EXPECT_EQ(hexLower(b.data(), b.size()), c.wire);
        EXPECT_TRUE(c.readsBack(b.data()));
    }
    float nan = std::nanf("");
    Bytes b;
    putF32(b, nan);
    EXPECT_TRUE(std::isnan(getF32(b.data())));
}

TEST(Bytes, FrameMessageIsTypeLengthPayload) {
    const char payload[] = "abc";
    SharedBytes m = frameMessage('F', payload, 3);
    EXPECT_EQ(hexLower(m->data(), m->size()), "4600000003616263");
    SharedBytes empty = frameMessage('Q', nullptr, 0);
    EXPECT_EQ(hexLower(empty->data(), empty->size()), "5100000000");
}

TEST(Bytes, HexDecode) {
    struct Case {
        const char* text;
        bool ok;
        Bytes want;
    } cases[] = {
        {"", true, {}},
        {"00ff10", true, {0x00, 0xff, 0x10}},
        {"aBcD", true, {0xab, 0xcd}},
        {"abc", false, {}},
        {"zz", false, {}},
        {"0g", false, {}},
        {" 0", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Bytes out = {9, 9};
        EXPECT_EQ(hexDecode(c.text, out), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.want);
        } else {
            EXPECT_EQ(out, (Bytes{9, 9})) << "left untouched on failure";
        }
    }
}

TEST(Queue, OfferRefusesWhenFullAndDropOldestKeepsNewest) {
    BoundedQueue<int> q(2);
    EXPECT_TRUE(q.offer(1));
    EXPECT_TRUE(q.offer(2));
    EXPECT_FALSE(q.offer(3));
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(q.offerDropOldest(4), 1);
    EXPECT_EQ(q.poll(), 2);
    EXPECT_EQ(q.poll(), 4);
    EXPECT_EQ(q.poll(), std::nullopt);
    EXPECT_EQ(q.offerDropOldest(5), 0);
    EXPECT_EQ(q.pollFor(std::chrono::milliseconds(1)), 5);
    EXPECT_EQ(q.pollFor(std::chrono::milliseconds(1)), std::nullopt);
    BoundedQueue<int> zero(0);
    EXPECT_EQ(zero.capacity(), 1u);
}

TEST(Queue, SharedWakeAndDoneSignal) {
    Wake wake, gone;
    BoundedQueue<SharedBytes> pictures(2, &wake), aux(256, &wake);
    DoneSignal done;
    done.addWake(&wake);
    done.addWake(&gone);
    done.removeWake(&gone);
    EXPECT_FALSE(wake.waitFor(std::chrono::milliseconds(1)));

    std::thread producer([&] { aux.offer(frameMessage('A', "x", 1)); });
    EXPECT_TRUE(wake.waitFor(std::chrono::seconds(10)));
    producer.join();
    ASSERT_TRUE(aux.poll().has_value());
    EXPECT_FALSE(wake.waitFor(std::chrono::milliseconds(1))) << "a wake is consumed by waiting";

    pictures.offer(frameMessage('F', "y", 1));
    EXPECT_TRUE(wake.waitFor(std::chrono::seconds(10)));

    std::thread closer([&] { done.close(); });
    EXPECT_TRUE(wake.waitFor(std::chrono::seconds(10)));
    closer.join();
    EXPECT_TRUE(done.closed());
    EXPECT_FALSE(gone.waitFor(std::chrono::milliseconds(0))) << "a wake taken off is not poked";
    EXPECT_TRUE(done.waitFor(std::chrono::milliseconds(0)));
    Wake late;
    done.addWake(&late);
    EXPECT_TRUE(late.waitFor(std::chrono::milliseconds(0))) << "a wake added after closing fires at once";
}

}  // namespace
}  // namespace zc
