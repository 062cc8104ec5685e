#include "host/audio/mic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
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

TEST(MicFindDevice, CablesFirstNeverSpeakersNeverTheCapturedDevice) {
    // Names as the device list gives them: cut to 31 units.
    const std::u16string cable = u"CABLE Input (VB-Audio Virtual C", vmIn = u"Voicemeeter Input (VB-Audio Voi",
                         vmAux = u"Voicemeeter AUX Input (VB-Audio", oculus = u"Headphones (Oculus Virtual Audi",
                         nvidia = u"Speakers (NVIDIA Virtual Audio ", realtek = u"Speakers (Realtek High Definiti",
                         line = u"Line 1 (Virtual Audio Cable)";
    struct Case {
        const char* what;
        std::vector<std::u16string> names;
        std::u16string captured;  // as the capture reports it: whole
        int want;
    } cases[] = {
        {"cable input wins from the highest index", {realtek, vmIn, cable}, u"", 2},
        {"voicemeeter input is tried before voicemeeter aux input", {vmAux, vmIn}, u"", 1},
        {"aux input when it is the only voicemeeter", {u"Speakers", vmAux}, u"", 1},
        {"lowest index within one pattern", {u"Speakers", u"CABLE-A Input", u"cable input 2", u"Cable Input 1"}, u"", 2},
        {"other virtual cables", {u"Headphones", line}, u"", 1},
        {"vac as a last resort", {u"Speakers", u"VAC Line 3"}, u"", 1},
        {"virtual before vac", {u"VAC Line 3", u"My virtual device"}, u"", 1},
        {"no match", {u"Speakers (Realtek)", u"HDMI Output", u"Headphones"}, u"", -1},
        {"no devices", {}, u"", -1},
        {"virtual speakers and headphones only", {oculus, nvidia, u"speakers (steam streaming virtual)"}, u"", -1},
        {"a cable beside virtual speakers", {oculus, nvidia, cable}, u"", 2},
        {"a generic cable beside virtual speakers", {nvidia, line, oculus}, u"", 1},
        {"a named cable beats a generic one at a lower index", {line, vmAux}, u"", 1},
        {"speakers only as the start of a name", {u"Virtual Speakers (Zephyr)"}, u"", 0},
        {"the captured cable is passed over", {cable, vmIn}, u"CABLE Input (VB-Audio Virtual Cable)", 1},
        {"captured voicemeeter input leaves its aux input", {vmIn, vmAux}, u"Voicemeeter Input (VB-Audio Voicemeeter VAIO)", 1},
        {"the only cable is the captured one", {realtek, cable}, u"CABLE Input (VB-Audio Virtual Cable)", -1},
        {"a captured generic cable is passed over", {line, u"VAC Line 3"}, u"Line 1 (Virtual Audio Cable)", 1},
        {"another device that merely starts alike is kept", {u"CABLE Input"}, u"CABLE Input (VB-Audio Virtual Cable)", 0},
        {"capitals do not matter", {cable}, u"cable input (vb-audio virtual cable)", -1},
        {"system sound from the speakers", {realtek, cable}, u"Speakers (Realtek High Definition Audio)", 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(findCableDevice(c.names, c.captured), c.want);
        test::RecordingWaveOut out;
        out.names = c.names;
        Microphone mic(out, [&] { return c.captured; });
        EXPECT_EQ(mic.findDevice(), c.want);
    }
}

TEST(MicFindDevice, FollowsTheDeviceSystemSoundIsCapturedFromNow) {
    test::RecordingWaveOut out;
    out.names = {u"CABLE Input (VB-Audio Virtual C", u"Voicemeeter Input (VB-Audio Voi"};
    std::u16string captured;
    Microphone mic(out, [&] { return captured; });
    EXPECT_EQ(mic.findDevice(), 0);
    captured = u"CABLE Input (VB-Audio Virtual Cable)";
    EXPECT_EQ(mic.findDevice(), 1);
    auto pcm = ramp(960);
    mic.play(pcm.data(), pcm.size());
    EXPECT_EQ(out.calls().front(), "open 1");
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

// `n` bytes of the stream the headset sends, from byte `at` on: every 4 bytes carry their own
// position, so what the device plays shows which sound was dropped.
std::vector<uint8_t> stamped(size_t at, size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i += 4) {
        const uint32_t k = uint32_t((at + i) / 4);
        std::memcpy(b.data() + i, &k, 4);
    }
    return b;
}

// A Wi-Fi stall followed by a burst: steady sound with the device keeping pace, a stall while it
// plays out what it holds, every held-back payload at once, then steady sound again.
TEST(MicPlay, AStallThenBurstLeavesOnlyTheNewestSoundWaiting) {
    struct Case { size_t payload; size_t stallPayloads; } cases[] = {
        {1920, 50},   // 20 ms payloads, a 1 s stall
        {960, 100},   // 10 ms payloads
        {4800, 20},   // whole slots
        {10000, 10},  // three slots a payload
        {4, 60},      // tiny payloads: the 24 slots run out long before 100 ms
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.payload);
        test::RecordingWaveOut out;
        out.names = {u"CABLE Input (VB-Audio Virtual C"};
        Microphone mic(out);
        const size_t slotsPerPayload = (c.payload + kMicSlotBytes - 1) / kMicSlotBytes;
        const size_t bound = kMicBacklogBytes + c.payload;
        size_t sent = 0;
        auto send = [&] {
            auto pcm = stamped(sent, c.payload);
            mic.play(pcm.data(), pcm.size());
            sent += c.payload;
            ASSERT_LE(mic.queuedBytes(), bound) << "after byte " << sent;
        };
        for (int k = 0; k < 20; ++k) {  // steady: one payload played, one payload in
            out.play(slotsPerPayload);
            send();
        }
        EXPECT_EQ(mic.droppedMs(), 0u);
        out.play();  // the stall: the device plays out and waits
        const size_t burstFrom = sent;
        for (size_t k = 0; k < c.stallPayloads; ++k) send();  // the burst
        const size_t waiting = mic.queuedBytes();
        EXPECT_GT(waiting, 0u);
        const uint64_t droppedInBurst = c.stallPayloads * c.payload - waiting;
        EXPECT_EQ(mic.droppedMs(), droppedInBurst / kMicBytesPerMs);
        for (int k = 0; k < 20; ++k) {  // steady again: no more drops
            out.play(slotsPerPayload);
            send();
        }
        EXPECT_EQ(mic.droppedMs(), droppedInBurst / kMicBytesPerMs);
        out.play();

        // The device played the sent sound in order, nothing twice; the only gap is the oldest
        // part of the burst, and the newest waiting sound of the burst was all played.
        auto played = out.played();
        ASSERT_EQ(played.size() % 4, 0u);
        ASSERT_EQ(played.size() + droppedInBurst, sent);
        std::vector<uint32_t> at(played.size() / 4);
        std::memcpy(at.data(), played.data(), played.size());
        size_t gaps = 0;
        for (size_t i = 1; i < at.size(); ++i) {
            ASSERT_GT(at[i], at[i - 1]) << i;
            if (at[i] != at[i - 1] + 1) {
                ++gaps;
                EXPECT_EQ(at[i - 1] + 1, burstFrom / 4);
                EXPECT_EQ(at[i], (burstFrom + droppedInBurst) / 4);
            }
        }
        EXPECT_EQ(gaps, droppedInBurst ? 1u : 0u);
        EXPECT_EQ(at.back(), sent / 4 - 1);
    }
}

TEST(MicPlay, BeyondTheBoundTheOldestWaitingSlotsGoFirst) {
    test::RecordingWaveOut out;
    out.names = {u"CABLE Input"};
    Microphone mic(out);
    // Six 20 ms payloads wait: 11520 bytes, more than the 100 ms the next payload may find.
    for (size_t k = 0; k < 6; ++k) {
        auto pcm = stamped(k * 1920, 1920);
        mic.play(pcm.data(), pcm.size());
    }
    EXPECT_EQ(mic.droppedMs(), 0u);
    out.clearCalls();
    auto pcm = stamped(6 * 1920, 1920);
    mic.play(pcm.data(), pcm.size());
    // The oldest (the one playing) goes; the other five are queued again in order, then the new.
    EXPECT_EQ(out.calls(), (std::vector<std::string>{"reset", "write 1920", "write 1920", "write 1920", "write 1920",
                                                      "write 1920", "write 1920"}));
    EXPECT_EQ(mic.queuedBytes(), 6u * 1920);
    EXPECT_EQ(mic.droppedMs(), 20u);
    out.play();
    EXPECT_EQ(out.played(), stamped(1920, 6u * 1920));
}

TEST(MicPlay, ADeviceThatKeepsItsBuffersOnResetHasTheNewSoundDropped) {
    test::RecordingWaveOut out;
    out.names = {u"CABLE Input"};
    out.keepsBuffersOnReset = true;
    Microphone mic(out);
    auto pcm = ramp(4800);
    for (int k = 0; k < 24; ++k) mic.play(pcm.data(), pcm.size());  // every slot busy, some dropped
    const uint64_t before = mic.droppedMs();
    out.clearCalls();
    mic.play(pcm.data(), pcm.size());
    EXPECT_EQ(out.calls(), std::vector<std::string>{"reset"});  // nothing rewritten, nothing written
    EXPECT_EQ(mic.droppedMs(), before + 50);
    EXPECT_EQ(out.queued(), 24u);
    out.play();
    mic.close();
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

// Everything waiting, oldest first, as the device would take it piece by piece.
std::vector<uint8_t> drain(PcmBacklog& b) {
    std::vector<uint8_t> out;
    while (b.size() > 0) {
        auto [p, n] = b.front();
        out.insert(out.end(), p, p + std::min<size_t>(n, 1000));
        b.take(std::min<size_t>(n, 1000));
    }
    return out;
}

TEST(PcmBacklog, KeepsTheNewestSoundWithinTheBoundCountingWhatItDrops) {
    struct Case {
        const char* what;
        std::vector<size_t> payloads;  // pushed in order, each a ramp seeded by its index
        size_t inDevice;               // what the device holds at every push
        size_t kept;                   // bytes left waiting afterwards: the newest ones
    };
    const std::vector<Case> cases = {
        {"steady 20 ms packets stay whole", {1920, 1920, 1920}, 3840, 5760},
        {"a burst after a stall keeps 100 ms beside the newest payload", {4800, 4800, 4800, 4800}, 0,
         kMicBacklogBytes + 4800},
        {"what the device holds counts against the bound", {4800, 4800, 4800}, 6000, kMicBacklogBytes + 4800 - 6000},
        {"a device holding more than the bound leaves the payload alone", {960, 960, 960}, 20000, 960},
        {"an odd final byte is not sound", {1921}, 0, 1920},
        {"a payload beyond the capacity keeps its end", {PcmBacklog::kCapacity + 100}, 0, PcmBacklog::kCapacity},
    };
    for (const Case& c : cases) {
        PcmBacklog b;
        std::vector<uint8_t> all;
        for (size_t k = 0; k < c.payloads.size(); ++k) {
            std::vector<uint8_t> p = ramp(c.payloads[k], uint8_t(k * 50));
            b.push(p.data(), p.size(), c.inDevice);
            p.resize(p.size() & ~size_t(1));
            all.insert(all.end(), p.begin(), p.end());
        }
        EXPECT_EQ(b.droppedBytes(), all.size() - c.kept) << c.what;
        std::vector<uint8_t> expected(all.end() - std::ptrdiff_t(c.kept), all.end());
        EXPECT_EQ(drain(b), expected) << c.what;
    }
}

TEST(PcmBacklog, WrapsAroundItsRingWithoutLosingOrder) {
    PcmBacklog b;
    std::vector<uint8_t> sent, got;
    // Taken a little slower than pushed, in odd-sized pieces, so the ring wraps many times
    // while the bound never has to drop anything.
    for (int k = 0; k < 200; ++k) {
        std::vector<uint8_t> p = ramp(1000 + size_t(k % 7) * 2, uint8_t(k));
        b.push(p.data(), p.size(), 0);
        sent.insert(sent.end(), p.begin(), p.end());
        for (size_t want = 998; want > 0 && b.size() > 0;) {
            auto [d, n] = b.front();
            const size_t t = std::min(n, want);
            got.insert(got.end(), d, d + t);
            b.take(t);
            want -= t;
        }
    }
    std::vector<uint8_t> rest = drain(b);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(b.droppedBytes(), 0u);
    EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace zc
