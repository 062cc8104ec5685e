// The clipboard calls against the real system clipboard.
#include <windows.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "host/input/clipboard.h"

namespace zc {
namespace {

// Puts raw data on the clipboard the way another program would.
bool putRaw(UINT format, const void* data, size_t bytes) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!block) return false;
    std::memcpy(GlobalLock(block), data, bytes);
    GlobalUnlock(block);
    for (int i = 0; i < 50; ++i) {
        if (OpenClipboard(nullptr)) {
            EmptyClipboard();
            bool ok = SetClipboardData(format, block) != nullptr;
            CloseClipboard();
            return ok;
        }
        Sleep(20);
    }
    GlobalFree(block);
    return false;
}

bool putUnits(const std::u16string& units) {
    std::u16string z = units + u'\0';
    return putRaw(CF_UNICODETEXT, z.data(), z.size() * 2);
}

TEST(Win32Clipboard, TextRoundTripsThroughTheSystemClipboard) {
    const char* texts[] = {"plain", "caf\xC3\xA9 \xF0\x9F\x98\x80 end", "two\r\nlines"};
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        uint32_t before = systemClipboard().sequence();
        setClipboard(t);
        EXPECT_NE(systemClipboard().sequence(), before);
        EXPECT_EQ(getClipboard(), t);
        EXPECT_EQ(lastClip(), t);
    }
}

TEST(Win32Clipboard, ReadingReplacesLoneSurrogatesAndStopsAtTheLimit) {
    ASSERT_TRUE(putUnits(u"x\xD800y"));
    EXPECT_EQ(getClipboard(), "x\xEF\xBF\xBDy");

    std::u16string big(kMaxClipUnits + 5, u'z');
    ASSERT_TRUE(putUnits(big));
    EXPECT_EQ(getClipboard().size(), kMaxClipUnits);

    const char raw[] = "not unicode text";
    ASSERT_TRUE(putRaw(RegisterClipboardFormatW(L"ZcPrivateFormat"), raw, sizeof(raw)));
    EXPECT_EQ(getClipboard(), "");
}

TEST(Win32Clipboard, PollerSendsCopiesButNotViewerText) {
    Hub hub(256);
    auto viewer = hub.sub();
    uint32_t seen = systemClipboard().sequence();

    ASSERT_TRUE(putUnits(u"copied on the PC \u00E9"));
    seen = clipboardPoll(systemClipboard(), hub, seen);
    auto m = viewer->poll();
    ASSERT_TRUE(m);
    EXPECT_EQ(std::string((*m)->begin() + 5, (*m)->end()), "copied on the PC \xC3\xA9");

    setClipboard("viewer text");
    seen = clipboardPoll(systemClipboard(), hub, seen);
    ASSERT_TRUE(putUnits(u"viewer text"));
    seen = clipboardPoll(systemClipboard(), hub, seen);
    EXPECT_FALSE(viewer->poll());
}

}  // namespace
}  // namespace zc
