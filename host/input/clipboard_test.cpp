#include "host/input/clipboard.h"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace zc {
namespace {

std::string payloadOf(const SharedBytes& m) {
    EXPECT_GE(m->size(), 5u);
    EXPECT_EQ((*m)[0], 'C');
    EXPECT_EQ(getU32(m->data() + 1), m->size() - 5);
    return std::string(m->begin() + 5, m->end());
}

// A poller on a memory clipboard with one subscribed viewer queue.
struct Fixture {
    MemoryClipboard cb;
    Hub hub{256};
    MsgQueuePtr viewer = hub.sub();
    uint32_t seen = cb.sequence();

    // What one poll sends, as payload texts.
    std::vector<std::string> poll() {
        seen = clipboardPoll(cb, hub, seen);
        std::vector<std::string> out;
        while (auto m = viewer->poll()) out.push_back(payloadOf(*m));
        return out;
    }
};

using Sent = std::vector<std::string>;

TEST(Clipboard, PollSendsEachReadableNewTextOnce) {
    Fixture f;
    f.cb.copyText(u"there before start");
    f.seen = f.cb.sequence();
    EXPECT_EQ(f.poll(), Sent{}) << "what was there at start is never sent";

    f.cb.copyText(u"hello");
    EXPECT_EQ(f.poll(), Sent{"hello"});
    EXPECT_EQ(f.poll(), Sent{}) << "unchanged clipboard";

    f.cb.copyText(u"first in period");
    f.cb.copyText(u"second in period");
    EXPECT_EQ(f.poll(), Sent{"second in period"});

    f.cb.copyText(std::u16string(u"cut\0off", 7));
    EXPECT_EQ(f.poll(), Sent{"cut"}) << "text ends at its first NUL";

    f.cb.copyText(u"lone \xD83D surrogate");
    EXPECT_EQ(f.poll(), Sent{"lone \xEF\xBF\xBD surrogate"});

    f.cb.copyText(u"");
    EXPECT_EQ(f.poll(), Sent{});
}

TEST(Clipboard, UnreadableChangeIsNotRetried) {
    Fixture f;
    f.cb.copyNonText();
    EXPECT_EQ(f.poll(), Sent{});

    f.cb.copyText(u"copied while busy");
    f.cb.setBusy(true);
    EXPECT_EQ(f.poll(), Sent{});
    f.cb.setBusy(false);
    EXPECT_EQ(f.poll(), Sent{}) << "the busy change was already counted as seen";

    f.cb.copyText(u"next copy");
    EXPECT_EQ(f.poll(), Sent{"next copy"});
}

TEST(Clipboard, SizeLimitIsSixtyThousandBytesOfUtf8) {
    Fixture f;
    std::u16string at(30000, u'\u00E9');  // two bytes each in UTF-8
    f.cb.copyText(at);
    Sent sent = f.poll();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 60000u);

    f.cb.copyText(at + u"a");
    EXPECT_EQ(f.poll(), Sent{});
}

TEST(Clipboard, ViewerTextIsPlacedAndNeverEchoed) {
    Fixture f;
    setClipboard(f.cb, "from the viewer \xC3\xA9");
    EXPECT_EQ(f.cb.content(), std::u16string(u"from the viewer \u00E9"));
    EXPECT_EQ(getClipboard(f.cb), "from the viewer \xC3\xA9");
    EXPECT_EQ(f.poll(), Sent{}) << "own text read back";

    f.cb.copyText(u"from the viewer \u00E9");
    EXPECT_EQ(f.poll(), Sent{}) << "the same text copied again on the PC";
    f.cb.copyText(u"something else");
    EXPECT_EQ(f.poll(), Sent{"something else"});
    f.cb.copyText(u"from the viewer \u00E9");
    EXPECT_EQ(f.poll(), Sent{}) << "still the last text a viewer placed";

    setClipboard(f.cb, "newer viewer text");
    f.cb.copyText(u"from the viewer \u00E9");
    EXPECT_EQ(f.poll(), Sent{"from the viewer \xC3\xA9"});
}

TEST(Clipboard, SetterRecordsFirstAndReplacesInvalidBytes) {
    MemoryClipboard cb;
    cb.copyText(u"before");
    cb.setBusy(true);
    setClipboard(cb, "not placed");
    EXPECT_EQ(lastClip(), "not placed");
    EXPECT_EQ(cb.content(), std::u16string(u"before"));

    cb.setBusy(false);
    setClipboard(cb, "bad \xFF byte");
    EXPECT_EQ(cb.content(), std::u16string(u"bad \uFFFD byte"));
    EXPECT_EQ(lastClip(), "bad \xFF byte");
}

TEST(Clipboard, MessageDropsInvalidUtf8AndKeepsTheRest) {
    SharedBytes m = clipMessage("ok \xFF\xC3\xA9 \xE2\x82");
    ASSERT_TRUE(m);
    EXPECT_EQ(payloadOf(m), "ok \xC3\xA9 ");
    EXPECT_FALSE(clipMessage("\xFF\xFE")) << "nothing valid left";
}

// Answers the first sequence query, then fails.
class FailingClipboard final : public Clipboard {
public:
    uint32_t sequence() override {
        if (calls++ > 0) throw std::runtime_error("clipboard gone");
        return 1;
    }
    std::optional<std::u16string> readText() override { return std::nullopt; }
    bool writeText(std::u16string_view) override { return false; }
    int calls = 0;
};

TEST(ClipboardLoop, PublishesUntilStoppedAndEndsQuietlyOnAFault) {
    MemoryClipboard cb;
    Hub hub(256);
    auto viewer = hub.sub();
    DoneSignal stop;
    std::thread loop([&] { clipboardLoop(cb, hub, std::chrono::milliseconds(5), &stop); });
    // The loop ignores what is there when it starts, so keep copying until one lands after that.
    std::optional<SharedBytes> m;
    for (int i = 0; i < 200 && !m; ++i) {
        cb.copyText(u"while running");
        m = viewer->pollFor(std::chrono::milliseconds(50));
    }
    stop.close();
    loop.join();
    ASSERT_TRUE(m);
    EXPECT_EQ(payloadOf(*m), "while running");

    FailingClipboard bad;
    clipboardLoop(bad, hub, std::chrono::milliseconds(1));  // returns instead of running forever
    EXPECT_EQ(bad.calls, 2);
}

}  // namespace
}  // namespace zc
