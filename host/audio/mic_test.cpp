#include "host/audio/mic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/audio/test_wave_out.h"
#include "host/core/log.h"
#include "host/core/test_support.h"

namespace zc {
namespace {

const char* kNoCable = "microphone: no virtual audio cable found (install VB-Cable to use the headset microphone)";

size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

std::vector<uint8_t> ramp(size_t n, uint8_t seed = 0) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + seed);
    return b;
}

// Captures the host log of one test.
struct LogFile {
    test::TempDir dir;
    LogFile() { EXPECT_TRUE(openLog(dir.path())); }
    ~LogFile() { closeLog(); }
    std::string text() { return test::slurp(dir.file("host.log")); }
};

TEST(MicFindDevice, PatternsInOrderThenLowestIndex) {
    struct Case { const char* what; std::vector<std::u16string> names; int want; } cases[] = {
        {"cable input wins from the highest index",
         {u"Speakers (Realtek High Definition Audio)", u"Voicemeeter Input (VB-Audio Voicemeeter VAIO)",
          u"CABLE Input (VB-Audio Virtual Cable)"},
         2},
        {"voicemeeter input is tried before voicemeeter aux input",
         {u"Voicemeeter AUX Input (VB-Audio Voicemeeter AUX VAIO)", u"Voicemeeter Input (VB-Audio Voicemeeter VAIO)"},
         1},
        {"aux input when it is the only voicemeeter", {u"Speakers", u"Voicemeeter AUX Input"}, 1},
        {"lowest index within one pattern", {u"Speakers", u"CABLE-A Input", u"cable input 2", u"Cable Input 1"}, 2},
        {"other virtual cables", {u"Headphones", u"Line 1 (Virtual Audio Cable)"}, 1},
        {"vac as a last resort", {u"Speakers", u"VAC Line 3"}, 1},
        {"virtual before vac", {u"VAC Line 3", u"My virtual device"}, 1},
        {"no match", {u"Speakers (Realtek)", u"HDMI Output", u"Headphones"}, -1},
        {"no devices", {}, -1},
        {"the name is cut at 31 units by the system", {u"CABLE Input (VB-Audio Virtual C"}, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(findCableDevice(c.names), c.want);
        test::RecordingWaveOut out;
        out.names = c.names;
        Microphone mic(out);
        EXPECT_EQ(mic.findDevice(), c.want);
    }
}

TEST(MicPlay, PayloadsAreCutIntoSlotsOfAtMost4800Bytes) {
    struct Case { size_t bytes; std::vector<std::string> writes; } cases[] = {
        {10000, {"write 4800", "write 4800", "write 400"}},
        {4801, {"write 4800"}},
        {4800, {"write 4800"}},
        {1921, {"write 1920"}},
        {3, {"write 2"}},
        {1, {}},
        {0, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        LogFile log;
        test::RecordingWaveOut out;
        out.names = {u"Speakers", u"CABLE Input (VB-Audio Virtual Cable)"};
        Microphone mic(out);
        auto pcm = ramp(c.bytes);
        mic.play(pcm.data(), pcm.size());
        std::vector<std::string> writes;
        for (auto& call : out.calls())
            if (call.rfind("write", 0) == 0) writes.push_back(call);
        EXPECT_EQ(writes, c.writes);
        EXPECT_EQ(out.calls().front(), "open 1");
        out.play();
        const size_t even = c.bytes & ~size_t(1);
        EXPECT_EQ(out.played(), std::vector<uint8_t>(pcm.begin(), pcm.begin() + long(even)));
        EXPECT_EQ(count(log.text(), "microphone: playing the headset microphone into the virtual audio cable"), 1u);
    }
}

TEST(MicPlay, AFullRingDropsTheRestAndResumesInRingOrder) {
    test::RecordingWaveOut out;
    out.names = {u"CABLE Input"};
    Microphone mic(out);
    // 24 slots of 1000 bytes: the ring is full.
    for (int k = 0; k < 24; ++k) {
        auto pcm = ramp(1000, uint8_t(k));
        mic.play(pcm.data(), pcm.size());
    }
    EXPECT_EQ(out.queued(), 24u);
    auto dropped = ramp(3000, 99);
    mic.play(dropped.data(), dropped.size());  // nothing free: dropped whole, nothing written
    EXPECT_EQ(out.queued(), 24u);
    EXPECT_EQ(out.play(2), 2u);                // the device finishes slots 0 and 1
    auto next = ramp(9600 + 600, 42);          // two free slots take 9600 bytes; 600 are dropped
    mic.play(next.data(), next.size());
    EXPECT_EQ(out.queued(), 24u);
    out.play();
    auto played = out.played();
    ASSERT_EQ(played.size(), 24u * 1000 + 9600);
    for (int k = 0; k < 24; ++k) {
        auto pcm = ramp(1000, uint8_t(k));
        ASSERT_TRUE(std::equal(pcm.begin(), pcm.end(), played.begin() + k * 1000)) << k;
    }
    EXPECT_TRUE(std::equal(next.begin(), next.begin() + 9600, played.begin() + 24000));
}

TEST(MicPlay, FailedOpensAreLoggedOncePerAttempt) {
    struct Case { const char* what; std::vector<std::u16string> names; uint32_t openResult; std::string line; } cases[] = {
        {"no cable", {u"Speakers"}, 0, kNoCable},
        {"cable busy", {u"CABLE Input"}, 4, "microphone: cannot open the audio cable (4)"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogFile log;
        test::RecordingWaveOut out;
        out.names = c.names;
        out.openResult = c.openResult;
        Microphone mic(out);
        auto pcm = ramp(960);
        for (int k = 0; k < 5; ++k) mic.play(pcm.data(), pcm.size());
        EXPECT_EQ(count(log.text(), c.line + "\n"), 1u);
        mic.close();  // a viewer left: the next sound tries again
        for (int k = 0; k < 3; ++k) mic.play(pcm.data(), pcm.size());
        EXPECT_EQ(count(log.text(), c.line + "\n"), 2u);
        EXPECT_EQ(out.queued(), 0u);
        EXPECT_EQ(out.opens(), 0);
    }
}

TEST(MicClose, StopsTheDeviceAndUnpreparesBeforeClosing) {
    test::RecordingWaveOut out;
    out.names = {u"CABLE Input"};
    Microphone mic(out);
    auto pcm = ramp(4800 * 3);
    mic.play(pcm.data(), pcm.size());
    ASSERT_EQ(out.queued(), 3u);  // still playing when the viewer leaves
    out.clearCalls();
    mic.close();
    std::vector<std::string> want = {"reset"};
    want.insert(want.end(), kMicSlots, "unprepare");
    want.push_back("close");
    EXPECT_EQ(out.calls(), want);
    EXPECT_FALSE(out.isOpen());
    EXPECT_EQ(out.queued(), 0u);
    mic.close();  // closing again does nothing to the device
    EXPECT_EQ(out.calls(), want);

    // The next sound opens the device afresh, with the ring continuing where it was.
    mic.play(pcm.data(), 4800);
    EXPECT_EQ(out.opens(), 2);
    EXPECT_EQ(out.queued(), 1u);
}

TEST(MicClose, BuffersADeviceWillNotReleaseStayAlive) {
    test::RecordingWaveOut out;
    out.names = {u"CABLE Input"};
    out.keepsBuffersOnReset = true;
    auto mic = std::make_unique<Microphone>(out);
    auto pcm = ramp(4800 * 2);
    mic->play(pcm.data(), pcm.size());
    mic->close();
    EXPECT_EQ(out.queued(), 2u);
    // A fresh ring for the next sound; the device still reads the old one, which must be valid
    // memory (the address sanitizer checks every byte).
    mic->play(pcm.data(), 4800);
    out.touchHeld();
    EXPECT_EQ(out.play(), 3u);
    EXPECT_EQ(out.played().size(), 3u * 4800);
    mic->close();
}

TEST(MicConcurrency, ReadersAndLeavingViewersShareTheDeviceSafely) {
    // Two viewers' readers send sound while a third viewer comes and goes and the device plays
    // on its own thread: every byte played is one that was sent, whole slots at a time.
    test::RecordingWaveOut out;
    out.names = {u"CABLE Input"};
    Microphone mic(out);
    std::atomic<bool> done{false};
    std::thread device([&] {
        while (!done) {
            out.play(3);
            std::this_thread::yield();
        }
    });
    auto sender = [&](uint8_t v) {
        std::vector<uint8_t> pcm(1920, v);
        for (int k = 0; k < 400; ++k) mic.play(pcm.data(), pcm.size());
    };
    std::thread a(sender, 0x11), b(sender, 0x22);
    std::thread leaver([&] {
        for (int k = 0; k < 50; ++k) {
            mic.close();
            std::this_thread::yield();
        }
    });
    a.join();
    b.join();
    leaver.join();
    done = true;
    device.join();
    mic.close();
    auto played = out.played();
    ASSERT_EQ(played.size() % 1920, 0u);
    for (size_t i = 0; i < played.size(); i += 1920) {
        ASSERT_TRUE(played[i] == 0x11 || played[i] == 0x22);
        ASSERT_TRUE(std::all_of(played.begin() + long(i), played.begin() + long(i) + 1920,
                                [&](uint8_t x) { return x == played[i]; }));
    }
    EXPECT_GE(out.opens(), 1);
    EXPECT_FALSE(out.isOpen());
}

}  // namespace
}  // namespace zc
