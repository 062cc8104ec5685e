#include "host/audio/system_audio.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "host/core/log.h"
#include "host/core/test_support.h"

namespace zc {
namespace {

// A loopback capture fed by the test. A lent packet's memory is freed on release, so reading
// it afterwards is caught by the address sanitizer.
class FakeLoopback final : public LoopbackCapture {
public:
    struct Packet {
        std::vector<float> samples;  // stereo float
        uint32_t flags = 0;
    };
    std::mutex m;
    std::deque<Packet> waiting;
    int failSizeQueries = 0;  // the next this many size queries are refused
    int failGets = 0;         // the next this many buffers are refused
    int lostFromCall = 0;     // from this call on (1 = the first), every call answers kInvalidated
    int refusedFromCall = 0;  // from this call on, every call is refused with kNotRunning (no loss)
    int calls = 0;            // size queries and buffers asked for
    size_t released = 0;      // frames given back
    bool lentOut = false;
    std::function<void(FakeLoopback&)> onDestroy;

    static constexpr uint32_t kRefused = 0x80004005;
    static constexpr uint32_t kInvalidated = 0x88890004;
    static constexpr uint32_t kNotRunning = 0x88890010;  // the audio service was restarted

    ~FakeLoopback() override {
        if (onDestroy) onDestroy(*this);
    }
    void add(uint32_t frames, float v, uint32_t flags = 0) {
        std::lock_guard<std::mutex> g(m);
        waiting.push_back({std::vector<float>(size_t(frames) * 2, v), flags});
    }
    CaptureStatus nextPacketSize(uint32_t& frames) override {
        std::lock_guard<std::mutex> g(m);
        if (lost()) return {kInvalidated, true};
        if (refused()) return {kNotRunning};
        if (failSizeQueries > 0) return failSizeQueries--, CaptureStatus{kRefused};
        frames = waiting.empty() ? 0 : uint32_t(waiting.front().samples.size() / 2);
        return {};
    }
    CaptureStatus getBuffer(LoopbackPacket& p) override {
        std::lock_guard<std::mutex> g(m);
        EXPECT_FALSE(lentOut) << "a second packet lent before the first was released";
        if (lost()) return {kInvalidated, true};
        if (refused()) return {kNotRunning};
        if (failGets > 0) return failGets--, CaptureStatus{kRefused};
        if (waiting.empty()) return {kRefused};
        lent_ = std::make_unique<Packet>(std::move(waiting.front()));
        waiting.pop_front();
        p.data = reinterpret_cast<const uint8_t*>(lent_->samples.data());
        p.frames = uint32_t(lent_->samples.size() / 2);
        p.flags = lent_->flags;
        lentOut = true;
        return {};
    }
    void releaseBuffer(uint32_t frames) override {
        std::lock_guard<std::mutex> g(m);
        EXPECT_TRUE(lentOut);
        EXPECT_EQ(frames, lent_->samples.size() / 2);
        released += frames;
        lent_.reset();
        lentOut = false;
    }

private:
    bool lost() { return ++calls >= lostFromCall && lostFromCall > 0; }
    bool refused() const { return refusedFromCall > 0 && calls >= refusedFromCall; }
    std::unique_ptr<Packet> lent_;
};

// The default playback devices the test lines up, one per successful open, and the system's
// notices of a new default device. Records every open and every capture given back.
class FakeSource final : public LoopbackSource {
public:
    struct Device {
        std::u16string name;
        CaptureFormat format{48000, 2, 32};
        std::vector<std::pair<uint32_t, float>> packets;  // waiting as soon as it opens
        int lostFromCall = 0;
        int refusedFromCall = 0;
        int failSizeQueries = 0;  // its first this many size queries are refused
    };
    std::deque<Device> devices;
    int failOpens = 0;  // the next this many opens fail with "no default output"
    std::atomic<bool> changed{false};
    std::vector<std::string> events;  // "open <name>", "open failed", "closed <name>"
    std::atomic<FakeLoopback*> current{nullptr};  // the capture open now, if any
    size_t released = 0;                          // frames given back by captures now closed

    std::unique_ptr<LoopbackCapture> open(LoopbackInfo& info, OpenFailure& why) override {
        EXPECT_EQ(current, nullptr) << "opened while the previous capture was still held";
        if (failOpens > 0 || devices.empty()) {
            --failOpens;
            events.push_back("open failed");
            why = {"no default output", 0x80070490};
            return nullptr;
        }
        Device d = std::move(devices.front());
        devices.pop_front();
        auto cap = std::make_unique<FakeLoopback>();
        for (auto& [frames, v] : d.packets) cap->add(frames, v);
        cap->lostFromCall = d.lostFromCall;
        cap->refusedFromCall = d.refusedFromCall;
        cap->failSizeQueries = d.failSizeQueries;
        std::string name(d.name.begin(), d.name.end());
        cap->onDestroy = [this, name](FakeLoopback& gone) {
            events.push_back("closed " + name);
            released += gone.released;
            current = nullptr;
        };
        current = cap.get();
        info.format = d.format;
        info.device = d.name;
        events.push_back("open " + name);
        return cap;
    }
    bool defaultChanged() override { return changed.exchange(false); }
    std::u16string named;  // what defaultName() answers
    int nameQueries = 0;
    std::u16string defaultName() override {
        ++nameQueries;
        return named;
    }
};

std::vector<SharedBytes> drainQueue(MsgQueue& q) {
    std::vector<SharedBytes> out;
    while (auto m = q.poll()) out.push_back(*m);
    return out;
}

// Captures the host log of one test.
struct LogFile {
    test::TempDir dir;
    LogFile() { EXPECT_TRUE(openLog(dir.path())); }
    ~LogFile() { closeLog(); }
    std::string text() { return test::slurp(dir.file("host.log")); }
};

size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

// The first left sample of an 'A' message.
int16_t firstLeft(const SharedBytes& m) { return int16_t(m->at(5) | m->at(6) << 8); }

TEST(SystemAudio, DrainPublishesOneMessagePerPacketOnlyWhileViewersAreConnected) {
    struct Case { int32_t clients; size_t messages; } cases[] = {{0, 0}, {1, 3}, {2, 3}};
    for (auto c : cases) {
        SCOPED_TRACE(c.clients);
        Hub hub(256);
        auto q = hub.sub();
        std::atomic<int32_t> clients{c.clients};
        FakeLoopback cap;
        cap.add(480, 0.5f);
        cap.add(480, 0.5f, kPacketSilent);
        cap.add(96, -1.0f);
        PacketConverter conv({48000, 2, 32});
        DrainResult r = drainAudio(cap, conv, hub, clients);
        EXPECT_EQ(r.packets, 3u);
        EXPECT_TRUE(r.end.ok());
        EXPECT_EQ(cap.released, 480u + 480u + 96u);  // drained whether or not anyone listens
        auto msgs = drainQueue(*q);
        ASSERT_EQ(msgs.size(), c.messages);
        if (c.messages) {
            const size_t sizes[] = {480, 480, 96};
            for (size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(msgs[i]->size(), 5 + 4 * sizes[i]);
                EXPECT_EQ((*msgs[i])[0], 'A');
                EXPECT_EQ(getU32(msgs[i]->data() + 1), 4 * sizes[i]);
            }
            EXPECT_EQ(msgs[0]->at(5), 0xff);  // 16383, little-endian
            EXPECT_EQ(msgs[0]->at(6), 0x3f);
            EXPECT_EQ(msgs[1]->at(5), 0);
        }
    }
}

TEST(SystemAudio, RefusedCallsEndOnlyTheCurrentDrain) {
    struct Case { const char* what; int failSize, failGet; size_t first; uint32_t end; } cases[] = {
        {"size query refused", 1, 0, 0, FakeLoopback::kRefused},
        {"buffer refused", 0, 1, 0, FakeLoopback::kRefused},
        {"nothing refused", 0, 0, 2, 0},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        Hub hub(256);
        auto q = hub.sub();
        std::atomic<int32_t> clients{1};
        FakeLoopback cap;
        cap.add(100, 0.1f);
        cap.add(100, 0.1f);
        cap.failSizeQueries = c.failSize;
        cap.failGets = c.failGet;
        PacketConverter conv({48000, 2, 32});
        DrainResult first = drainAudio(cap, conv, hub, clients);
        EXPECT_EQ(first.packets, c.first);
        EXPECT_EQ(first.end.code, c.end);
        EXPECT_FALSE(first.end.lost);
        EXPECT_EQ(drainAudio(cap, conv, hub, clients).packets, 2 - c.first);  // the next cycle picks up
        EXPECT_EQ(drainQueue(*q).size(), 2u);
        EXPECT_EQ(cap.released, 200u);
    }
}

// A lost capture, cycle by cycle on a clock the test moves in 8 ms steps: when sound comes back,
// from which device, what the log says, and how often an open was tried meanwhile.
TEST(SystemSound, ALostCaptureComesBackOnTheDefaultDevice) {
    using namespace std::chrono_literals;
    using Dev = FakeSource::Device;
    const std::u16string hdmi = u"LG TV (NVIDIA High Definition Audio)", usb = u"Headphones (USB Audio Device)";
    const std::u16string desk = u"Speakers (Realtek High Definition Audio)";
    struct Case {
        const char* what;
        std::vector<Dev> devices;   // in the order the opens find them as the default
        int failOpens;              // opens after the loss that find no default output
        int notifyAtMs;             // when the system names a new default device (-1: never)
        int backAtMs;               // when the last device is opened
        size_t failedOpens, lostLines, failLines;
    } cases[] = {
        {"lost from the third call, reopened at once on the new default",
         {{hdmi, {48000, 2, 32}, {{480, 0.25f}, {480, 0.25f}}, 3}, {usb, {44100, 2, 32}, {{441, -0.5f}, {441, -0.5f}}}},
         0, -1, 0, 0, 1, 0},
        {"no default output for a while: tried once a second",
         {{hdmi, {48000, 2, 32}, {{480, 0.25f}, {480, 0.25f}}, 3}, {usb, {44100, 2, 32}, {{441, -0.5f}, {441, -0.5f}}}},
         3, -1, 3000, 3, 1, 1},
        {"a new default device cuts the wait short",
         {{hdmi, {48000, 2, 32}, {{480, 0.25f}, {480, 0.25f}}, 3}, {usb, {44100, 2, 32}, {{441, -0.5f}, {441, -0.5f}}}},
         1, 296, 296, 1, 1, 1},
        {"a capture lost again right after its reopen waits a second",
         {{hdmi, {48000, 2, 32}, {{480, 0.25f}, {480, 0.25f}}, 3}, {desk, {48000, 2, 16}, {}, 1},
          {usb, {44100, 2, 32}, {{441, -0.5f}, {441, -0.5f}}}},
         0, -1, 1000, 0, 2, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogFile log;
        Hub hub(256);
        auto q = hub.sub();
        std::atomic<int32_t> clients{1};
        FakeSource src;
        for (auto& d : c.devices) src.devices.push_back(d);
        SystemSound sound(src, hub, clients);
        const auto t0 = SystemSound::Clock::time_point(1h);
        sound.cycle(t0 - std::chrono::seconds(2));  // a viewer is there: the capture opens
        ASSERT_TRUE(sound.capturing());
        src.failOpens = c.failOpens;  // the first open found a device; the loss comes after
        EXPECT_EQ(capturedOutput(), hdmi);

        int backAt = -1;
        for (int ms = 0; ms <= 4000; ms += 8) {
            if (ms == c.notifyAtMs) src.changed = true;
            sound.cycle(t0 + std::chrono::milliseconds(ms));
            if (backAt < 0 && src.devices.empty() && sound.capturing()) backAt = ms;
        }
        EXPECT_EQ(backAt, c.backAtMs);
        EXPECT_EQ(std::count(src.events.begin(), src.events.end(), "open failed"), long(c.failedOpens));
        EXPECT_EQ(src.events.front(), "open " + std::string(hdmi.begin(), hdmi.end()));
        EXPECT_EQ(src.events[1], "closed " + std::string(hdmi.begin(), hdmi.end()));  // given back before any open
        EXPECT_EQ(src.events.back(), "open " + std::string(usb.begin(), usb.end()));
        EXPECT_EQ(capturedOutput(), usb);

        // The first device's packet before the loss, then the new device's, converted at its rate.
        auto msgs = drainQueue(*q);
        ASSERT_EQ(msgs.size(), 3u);
        EXPECT_EQ(getU32(msgs[0]->data() + 1), 4u * 480);
        EXPECT_EQ(firstLeft(msgs[0]), 8191);
        for (size_t i = 1; i < 3; ++i) {
            EXPECT_NEAR(double(getU32(msgs[i]->data() + 1) / 4), 480, 1);
            EXPECT_EQ(firstLeft(msgs[i]), -16383);
        }

        const std::string text = log.text();
        EXPECT_EQ(count(text, " audio capture on: 48000 Hz, 2 ch, 32 bit\n"), 1u) << text;
        EXPECT_EQ(count(text, " audio: capture lost (0x88890004), reopening on the default output\n"), c.lostLines) << text;
        EXPECT_EQ(count(text, " audio: no default output (0x80070490), trying again every second\n"), c.failLines) << text;
        EXPECT_EQ(count(text, " audio capture back on: 44100 Hz, 2 ch, 32 bit\n"), 1u) << text;
        EXPECT_EQ(count(text, "default output changed"), 0u) << text;  // nothing was open to move
        EXPECT_EQ(count(text, "audio disabled"), 0u) << text;
    }
}

TEST(SystemSound, ANewDefaultDeviceTakesOverTheCapture) {
    LogFile log;
    Hub hub(256);
    auto q = hub.sub();
    std::atomic<int32_t> clients{1};
    FakeSource src;
    src.devices.push_back({u"Speakers (Realtek High Definition Audio)", {48000, 2, 32}, {{480, 0.25f}}});
    src.devices.push_back({u"CABLE Input (VB-Audio Virtual Cable)", {44100, 2, 32}, {{441, -0.5f}}});
    SystemSound sound(src, hub, clients);
    const auto t0 = SystemSound::Clock::now();
    sound.cycle(t0);  // opens
    ASSERT_TRUE(sound.capturing());
    sound.cycle(t0 + kAudioPoll);
    src.changed = true;
    sound.cycle(t0 + 2 * kAudioPoll);
    sound.cycle(t0 + 3 * kAudioPoll);
    sound.cycle(t0 + 4 * kAudioPoll);  // a notice read once is not read again
    EXPECT_EQ(src.events, (std::vector<std::string>{"open Speakers (Realtek High Definition Audio)",
                                                    "closed Speakers (Realtek High Definition Audio)",
                                                    "open CABLE Input (VB-Audio Virtual Cable)"}));
    EXPECT_EQ(capturedOutput(), u"CABLE Input (VB-Audio Virtual Cable)");
    auto msgs = drainQueue(*q);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(firstLeft(msgs[0]), 8191);
    EXPECT_EQ(firstLeft(msgs[1]), -16383);
    const std::string text = log.text();
    EXPECT_EQ(count(text, " audio: default output changed, reopening capture\n"), 1u) << text;
    EXPECT_EQ(count(text, " audio capture back on: 44100 Hz, 2 ch, 32 bit\n"), 1u) << text;
    EXPECT_EQ(count(text, "capture lost"), 0u) << text;
}

// Runs `sound` from 0 to `untilMs` in 8 ms cycles, with the viewer count `clients` set from
// `listeners` (ms -> count) as the clock passes; returns each thing the source saw as
// "<ms> <event>".
std::vector<std::string> runCycles(SystemSound& sound, FakeSource& src, std::atomic<int32_t>& clients,
                                   const std::map<int, int32_t>& listeners, int untilMs) {
    using namespace std::chrono_literals;
    const auto t0 = SystemSound::Clock::time_point(1h);
    std::vector<std::string> seen;
    for (int ms = 0; ms <= untilMs; ms += 8) {
        if (auto it = listeners.find(ms); it != listeners.end()) clients = it->second;
        const size_t before = src.events.size();
        sound.cycle(t0 + std::chrono::milliseconds(ms));
        for (size_t i = before; i < src.events.size(); ++i) seen.push_back(std::to_string(ms) + " " + src.events[i]);
    }
    return seen;
}

// A capture nobody listens to keeps the device awake and may show as a recording: it is open
// exactly while viewers are connected.
TEST(SystemSound, TheCaptureIsOpenOnlyWhileSomeoneListens) {
    LogFile log;
    Hub hub(256);
    auto q = hub.sub();
    std::atomic<int32_t> clients{0};
    FakeSource src;
    for (int k = 0; k < 2; ++k) src.devices.push_back({u"Speakers", {48000, 2, 32}, {{480, 0.25f}}});
    src.named = u"Speakers (default before any viewer)";
    SystemSound sound(src, hub, clients);
    // Before anyone listens the microphone already knows which device to keep away from,
    // though nothing is recorded; the name is asked once, not every cycle.
    runCycles(sound, src, clients, {}, 96);
    EXPECT_EQ(capturedOutput(), u"Speakers (default before any viewer)");
    EXPECT_EQ(src.nameQueries, 1);
    EXPECT_TRUE(src.events.empty());
    // Nobody, one viewer, a second, the first leaves, the last leaves, one comes back and goes.
    const auto seen = runCycles(sound, src, clients, {{104, 1}, {200, 2}, {304, 1}, {400, 0}, {504, 1}, {600, 0}}, 800);
    EXPECT_EQ(seen, (std::vector<std::string>{"104 open Speakers", "400 closed Speakers", "504 open Speakers",
                                              "600 closed Speakers"}));
    EXPECT_FALSE(sound.capturing());
    EXPECT_EQ(capturedOutput(), u"Speakers");  // the capture's own word, kept once it closed
    EXPECT_EQ(src.nameQueries, 1);
    EXPECT_EQ(drainQueue(*q).size(), 2u);  // each capture's packet, heard by its viewer
    const std::string text = log.text();
    EXPECT_EQ(count(text, " audio capture on: 48000 Hz, 2 ch, 32 bit\n"), 1u) << text;  // the process's first
    EXPECT_EQ(count(text, "back on"), 0u) << text;  // a viewer coming back is no news
}

// A capture that cannot start yet (at logon the output comes later) or one that keeps failing
// without its device being reported lost (the audio service restarted): sound comes back once
// the system allows, and the log says so once.
TEST(SystemSound, LateDevicesAndLastingFailuresAreRetriedEverySecond) {
    using Dev = FakeSource::Device;
    const std::u16string spk = u"Speakers (Realtek High Definition Audio)", bt = u"Headphones (Bluetooth)";
    const std::string spkName(spk.begin(), spk.end()), btName(bt.begin(), bt.end());
    struct Case {
        const char* what;
        int failOpens;              // the first opens that find no output
        std::vector<Dev> devices;
        std::vector<std::string> seen;
        size_t packets;
        std::vector<std::pair<std::string, size_t>> lines;  // log line -> how often
    } cases[] = {
        {"the first open fails twice, then the output is there", 2, {{bt, {48000, 2, 32}, {{480, 0.5f}}}},
         {"0 open failed", "1000 open failed", "2000 open " + btName}, 1,
         {{" audio: no default output (0x80070490)\n", 1}, {"trying again", 0},
          {" audio capture on: 48000 Hz, 2 ch, 32 bit\n", 1}, {"back on", 0}}},
        {"a capture refused from its third call on, with a code that is no loss", 0,
         {{spk, {48000, 2, 32}, {{480, 0.5f}}, 0, 3}, {bt, {44100, 2, 32}, {{441, 0.5f}}}},
         {"0 open " + spkName, "1008 closed " + spkName, "1008 open " + btName}, 2,
         {{" audio: capture failing for a second (0x88890010), reopening on the default output\n", 1},
          {" audio capture back on: 44100 Hz, 2 ch, 32 bit\n", 1}, {"capture lost", 0}}},
        {"every capture refused: said once, tried every second", 0,
         {{spk, {48000, 2, 32}, {{480, 0.5f}}, 0, 3}, {spk, {48000, 2, 32}, {}, 0, 1}, {bt, {44100, 2, 32}, {}, 0, 1}},
         {"0 open " + spkName, "1008 closed " + spkName, "1008 open " + spkName, "2016 closed " + spkName,
          "2016 open " + btName, "3024 closed " + btName, "3024 open failed"},
         1, {{"capture failing for a second", 1}, {"back on", 1}, {"trying again every second", 1}}},
        {"refused for half a second: a bad moment, not a loss", 0,
         {{spk, {48000, 2, 32}, {{480, 0.5f}}, 0, 0, 500 / 8}}, {"0 open " + spkName}, 1,
         {{"capture failing", 0}, {"back on", 0}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogFile log;
        Hub hub(256);
        auto q = hub.sub();
        std::atomic<int32_t> clients{1};
        FakeSource src;
        src.failOpens = c.failOpens;
        for (auto& d : c.devices) src.devices.push_back(d);
        SystemSound sound(src, hub, clients);
        EXPECT_EQ(runCycles(sound, src, clients, {}, 3500), c.seen);
        EXPECT_EQ(drainQueue(*q).size(), c.packets);
        const std::string text = log.text();
        for (auto& [line, n] : c.lines) EXPECT_EQ(count(text, line), n) << line << "\n" << text;
        EXPECT_EQ(count(text, "audio disabled"), 0u) << text;
    }
}

// Passes everything but the waits on to a FakeSource.
class Relay : public LoopbackSource {
public:
    explicit Relay(FakeSource& src) : src_(src) {}
    std::unique_ptr<LoopbackCapture> open(LoopbackInfo& info, OpenFailure& why) override { return src_.open(info, why); }
    bool defaultChanged() override { return src_.defaultChanged(); }
    std::u16string defaultName() override { return src_.defaultName(); }

protected:
    FakeSource& src_;
};

// The audio task's waits on a scripted clock: each wait is noted with the time it began and the
// limit the loop asked for. Each wait takes the script's next step: `nothing` lets it run to its
// limit (a wait without one would never end, so the run ends there); the others happen 300 ms
// into the wait and poke it, as the link and the system do, ending it then (or at its limit, if
// sooner). The run ends when the script is done.
class ScriptedWaits final : public Relay {
public:
    enum Step { nothing, viewerComes, viewerGoes, newDefault };
    ScriptedWaits(FakeSource& src, std::atomic<int32_t>& clients, std::vector<Step> steps)
        : Relay(src), clients_(clients), steps_(std::move(steps)) {}

    bool awaitPackets(std::optional<std::chrono::milliseconds> limit, Wake&, const DoneSignal*) override {
        noteEvents();
        seen.push_back(std::to_string(ms_) + " wait " + (limit ? std::to_string(limit->count()) : "-"));
        if (next_ == steps_.size()) return true;
        const Step step = steps_[next_++];
        if (step == nothing && !limit) return true;
        const int limitMs = limit ? int(limit->count()) : std::numeric_limits<int>::max();
        ms_ += step == nothing ? limitMs : std::min(limitMs, 300);
        switch (step) {
            case nothing: break;
            case viewerComes: ++clients_; break;
            case viewerGoes: --clients_; break;
            case newDefault: src_.changed = true; break;
        }
        return false;
    }
    SystemSound::Clock::time_point now() const {
        return SystemSound::Clock::time_point(std::chrono::hours(1)) + std::chrono::milliseconds(ms_);
    }
    // The source's events and the waits, each as "<ms> <what>".
    std::vector<std::string> seen;
    void noteEvents() {
        for (; noted_ < src_.events.size(); ++noted_) seen.push_back(std::to_string(ms_) + " " + src_.events[noted_]);
    }

private:
    std::atomic<int32_t>& clients_;
    std::vector<Step> steps_;
    size_t next_ = 0, noted_ = 0;
    int ms_ = 0;
};

// How long the task sleeps: the poll only while sound moves; otherwise until something is due.
TEST(SystemSound, TheTaskWaitsOnlyAsLongAsNothingIsDue) {
    using S = ScriptedWaits;
    struct Case {
        const char* what;
        int32_t clients;
        int failOpens;
        std::vector<FakeSource::Device> devices;
        std::vector<S::Step> steps;
        std::vector<std::string> seen;
        int nameQueries;
    } cases[] = {
        {"capturing: the poll", 1, 0, {{u"Speakers"}}, {S::nothing, S::nothing},
         {"0 open Speakers", "0 wait 8", "8 wait 8", "16 wait 8"}, 0},
        {"the open failed: the next wake is the retry", 1, 2, {{u"Speakers"}}, {S::nothing, S::nothing},
         {"0 open failed", "0 wait 1000", "1000 open failed", "1000 wait 1000", "2000 open Speakers", "2000 wait 8"}, 1},
        {"a lost capture: the reopen a second after the last open", 1, 0, {{u"Speakers", {48000, 2, 32}, {}, 1}, {u"USB"}},
         {S::nothing, S::nothing},
         {"0 open Speakers", "0 wait 8", "8 closed Speakers", "8 wait 992", "1000 open USB", "1000 wait 8"}, 0},
        {"nobody listening: no wake until a viewer comes, then the capture opens at once", 0, 0, {{u"Speakers"}},
         {S::viewerComes}, {"0 wait -", "300 open Speakers", "300 wait 8"}, 1},
        {"the last viewer goes: the capture closes and the task sleeps", 1, 0, {{u"Speakers"}},
         {S::viewerGoes, S::nothing}, {"0 open Speakers", "0 wait 8", "8 closed Speakers", "8 wait -"}, 0},
        {"nobody listening, a new default device: its name is read and the task sleeps again", 0, 0, {{u"Speakers"}},
         {S::newDefault, S::viewerComes}, {"0 wait -", "300 wait -", "600 open Speakers", "600 wait 8"}, 2},
        {"viewers waiting for a device, which comes: opened at once", 1, 1, {{u"USB"}}, {S::newDefault},
         {"0 open failed", "0 wait 1000", "300 open USB", "300 wait 8"}, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogFile log;
        Hub hub(256);
        std::atomic<int32_t> clients{c.clients};
        FakeSource src;
        src.failOpens = c.failOpens;
        for (auto& d : c.devices) src.devices.push_back(d);
        src.named = u"Speakers (the default)";
        ScriptedWaits script(src, clients, c.steps);
        Wake wake;
        runSystemAudio(script, hub, clients, wake, kAudioPoll, nullptr, [&] { return script.now(); });
        EXPECT_EQ(script.seen, c.seen);
        EXPECT_EQ(src.nameQueries, c.nameQueries);
    }
}

// The real wait: with nobody listening the task sleeps through what would have been many polls,
// and the link's poke of the wake when a viewer comes starts the capture.
TEST(SystemSound, NobodyListeningTheTaskSleepsUntilAViewerComes) {
    class Counting final : public Relay {
    public:
        using Relay::Relay;
        bool awaitPackets(std::optional<std::chrono::milliseconds> limit, Wake& wake, const DoneSignal* stop) override {
            ++begun;
            const bool stopped = LoopbackSource::awaitPackets(limit, wake, stop);
            ++ended;
            return stopped;
        }
        std::atomic<int> begun{0}, ended{0};
    };
    Hub hub(256);
    std::atomic<int32_t> clients{0};
    FakeSource src;
    src.devices.push_back({u"Speakers"});
    Counting counting(src);
    Wake wake;
    DoneSignal stop;
    std::thread t([&] { runSystemAudio(counting, hub, clients, wake, std::chrono::milliseconds(1), &stop); });
    while (counting.begun == 0) std::this_thread::yield();
    // Time for a hundred polls of 1 ms; not one wait ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(counting.ended, 0);
    EXPECT_EQ(src.current, nullptr);
    clients = 1;
    wake.notify();
    for (int i = 0; i < 10000 && !src.current; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_NE(src.current, nullptr) << "no capture after the viewer came";
    EXPECT_EQ(counting.ended, 1) << "opened by the first cycle after the poke";
    stop.close();
    t.join();
}

TEST(SystemSound, CaptureKeepsPollingUntilStopped) {
    Hub hub(256);
    auto q = hub.sub();
    std::atomic<int32_t> clients{1};
    FakeSource src;
    src.devices.push_back({u"Speakers", {44100, 2, 32}, {}});
    DoneSignal stop;
    Wake wake;
    std::thread t([&] { runSystemAudio(src, hub, clients, wake, std::chrono::milliseconds(1), &stop); });
    while (!src.current) std::this_thread::yield();
    size_t got = 0;
    for (int k = 0; k < 5; ++k) {
        src.current.load()->add(441, 0.2f);  // each packet is found by a later cycle than the one before
        if (q->pollFor(std::chrono::seconds(10))) ++got;
    }
    stop.close();
    t.join();
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(src.released, 5u * 441u);  // the capture went back when the task ended
}

TEST(SystemSound, GuardLogsTheFaultAndTheTaskEnds) {
    LogFile log;
    Hub hub(256);
    std::atomic<int32_t> clients{1};
    FakeSource src;
    src.devices.push_back({u"Speakers", {0, 2, 32}, {{10, 0.1f}}});
    bool ended = false;
    audioGuard([&] {
        Wake wake;
        runSystemAudio(src, hub, clients, wake, std::chrono::milliseconds(1));
        ended = true;  // never reached: the capture only leaves by the fault
    });
    EXPECT_FALSE(ended);
    EXPECT_EQ(src.released, 10u);  // the packet and the capture went back before the task ended
    EXPECT_EQ(src.events.back(), "closed Speakers");
    EXPECT_EQ(count(log.text(), " audio disabled: capture format reports 0 Hz\n"), 1u) << log.text();
}

}  // namespace
}  // namespace zc
