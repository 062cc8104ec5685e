// The X CLIPBOARD selection as the host's clipboard, against a private Xvfb and xclip as the
// other program: text both ways (accents and an emoji), the host serving what a viewer sent,
// no echo back to viewers, the Latin-1 fallback, and a large text handed over in pieces.
// GoogleTest first: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "host/input/clipboard.h"
#include "host/picture/xvfb_test.h"

namespace zc {
namespace {

// Outlives the clipboard's owner thread and connection, which last until the process ends.
std::unique_ptr<x11::PrivateXvfb> g_xvfb;

const std::string kText = "caf\xC3\xA9 \xF0\x9F\x98\x80 ok";  // café 😀 ok

class X11Clip : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_xvfb = std::make_unique<x11::PrivateXvfb>(320, 240);
        ASSERT_TRUE(g_xvfb->ok());
    }
    void SetUp() override { seen = cb().sequence(); }

    static Clipboard& cb() { return systemClipboard(); }

    // Waits for the change count to move past `seen` (another program's copy reaches the host
    // as an event); false if it does not within a few seconds.
    bool changed() {
        const MonoTime until = monoNow() + std::chrono::seconds(5);
        while (cb().sequence() == seen && monoNow() < until) sleepMs(20);
        return cb().sequence() != seen;
    }

    // What one poll sends, as payload texts.
    std::vector<std::string> poll() {
        seen = clipboardPoll(cb(), hub, seen);
        std::vector<std::string> out;
        while (auto m = viewer->poll()) out.emplace_back((*m)->begin() + 5, (*m)->end());
        return out;
    }

    // Another program copies `bytes` as `target`; xclip stays to serve it until it loses the
    // selection.
    void copyElsewhere(const std::string& bytes, const char* target = "UTF8_STRING") {
        std::string path = ::testing::TempDir() + "clip.txt";
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        ASSERT_TRUE(g_xvfb->run(std::string("xclip -selection clipboard -t ") + target + " -i " + path));
    }

    Hub hub{256};
    MsgQueuePtr viewer = hub.sub();
    uint32_t seen = 0;
};

using Sent = std::vector<std::string>;

TEST_F(X11Clip, ViewerTextIsServedToOtherProgramsAndNotEchoed) {
    setClipboard(cb(), kText);
    EXPECT_EQ(g_xvfb->output("xclip -selection clipboard -o"), kText);
    EXPECT_EQ(g_xvfb->output("xclip -selection clipboard -o -t STRING"), "caf\xE9 ? ok")
        << "Latin-1 for the old target, with what it cannot hold as '?'";
    const std::string targets = g_xvfb->output("xclip -selection clipboard -o -t TARGETS");
    EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
    EXPECT_NE(targets.find("STRING"), std::string::npos) << targets;

    ASSERT_TRUE(changed()) << "taking the selection is a change like any other";
    EXPECT_EQ(poll(), Sent{}) << "the viewer's own text does not come back";
    EXPECT_EQ(getClipboard(cb()), kText) << "the host reads its own text back through the server";
}

TEST_F(X11Clip, TextCopiedElsewhereIsSentOnce) {
    const std::string other = "\xC3\xA9t\xC3\xA9 \xF0\x9F\x8C\x8D";  // été 🌍
    copyElsewhere(other);
    ASSERT_TRUE(changed());
    EXPECT_EQ(poll(), Sent{other});
    EXPECT_EQ(poll(), Sent{}) << "unchanged";

    // An owner that offers only Latin-1.
    copyElsewhere("na\xEFve", "STRING");
    ASSERT_TRUE(changed());
    EXPECT_EQ(poll(), Sent{"na\xC3\xAFve"});

    // The limit on what is sent, around its edge.
    copyElsewhere(std::string(kMaxClipSend, 'x'));
    ASSERT_TRUE(changed());
    EXPECT_EQ(poll(), Sent{std::string(kMaxClipSend, 'x')});
    copyElsewhere(std::string(kMaxClipSend + 1, 'y'));
    ASSERT_TRUE(changed());
    EXPECT_EQ(poll(), Sent{});
}

TEST_F(X11Clip, LargeTextArrivesInPiecesUpToTheReadLimit) {
    // xclip hands over texts above about a megabyte in pieces.
    copyElsewhere(std::string(3'000'000, 'z'));
    ASSERT_TRUE(changed());
    auto units = cb().readText();
    ASSERT_TRUE(units);
    EXPECT_EQ(units->size(), kMaxClipUnits);
    EXPECT_EQ(units->find_first_not_of(u'z'), std::u16string::npos);
}

// Viewers' readers set the clipboard while the poller reads it: the owner thread takes the
// texts in turn, and one of the two last ones is what other programs get in the end.
TEST_F(X11Clip, ConcurrentSettersAndPoller) {
    std::thread a([] {
        for (int i = 0; i < 20; i++) setClipboard(cb(), "from a " + std::to_string(i));
    });
    std::thread b([] {
        for (int i = 0; i < 20; i++) setClipboard(cb(), "from b " + std::to_string(i));
    });
    for (int i = 0; i < 20; i++) poll();
    a.join();
    b.join();
    const std::string now = g_xvfb->output("xclip -selection clipboard -o");
    EXPECT_TRUE(now == "from a 19" || now == "from b 19") << now;
}

}  // namespace
}  // namespace zc
