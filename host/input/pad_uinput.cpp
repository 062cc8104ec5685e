// The Linux gamepad: an Xbox 360 controller made through /dev/uinput. It shows applications what
// the kernel's own driver shows for a plugged-in Xbox 360 pad (same identity, buttons, axes and
// rumble effect), fed from the same controller state the Windows pad takes.
#include "host/input/pad_uinput.h"

#include <fcntl.h>
#include <linux/uinput.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "host/core/log.h"

namespace zc {

namespace {

// The controller state bits of the viewer's button word and the key each one is.
struct ButtonKey {
    uint16_t bit;
    uint16_t key;
};
constexpr ButtonKey kButtons[] = {
    {0x0010, BTN_START}, {0x0020, BTN_SELECT}, {0x0040, BTN_THUMBL}, {0x0080, BTN_THUMBR},
    {0x0100, BTN_TL},    {0x0200, BTN_TR},     {0x0400, BTN_MODE},   {0x1000, BTN_A},
    {0x2000, BTN_B},     {0x4000, BTN_X},      {0x8000, BTN_Y},
};
// The direction pad is a hat, as the kernel reports this controller's.
constexpr uint16_t kUp = 0x0001, kDown = 0x0002, kLeft = 0x0004, kRight = 0x0008;

struct AxisRange {
    uint16_t code;
    int32_t min, max, fuzz, flat;
};
constexpr AxisRange kAxes[] = {
    {ABS_X, -32768, 32767, 16, 128}, {ABS_Y, -32768, 32767, 16, 128}, {ABS_RX, -32768, 32767, 16, 128},
    {ABS_RY, -32768, 32767, 16, 128}, {ABS_Z, 0, 255, 0, 0},          {ABS_RZ, 0, 255, 0, 0},
    {ABS_HAT0X, -1, 1, 0, 0},         {ABS_HAT0Y, -1, 1, 0, 0},
};
constexpr int kAxisCount = int(std::size(kAxes));

// A game may keep this many effects on the controller at once.
constexpr uint32_t kEffectsMax = 16;
// How long the reader waits for the kernel before it looks at the clock and its stop flag.
constexpr int kReadSliceMs = 20;

// The state as the device last reported it: keys by code, axes in kAxes order.
struct Reported {
    std::map<uint16_t, int32_t> keys;
    int32_t axes[kAxisCount] = {};
};

class UinputPad : public PadLibrary {
public:
    explicit UinputPad(UinputOpener& opener) : opener_(opener) {}
    ~UinputPad() override { close(); }

    int32_t open() override {
        if (file_) return 1;
        std::string reason;
        std::unique_ptr<UinputFile> f = opener_.open(reason);
        if (!f) return -1;
        if (!setUp(*f)) return -2;  // the file closes with `f`, which removes anything half made
        file_ = std::move(f);
        reported_ = Reported{};
        stop_ = false;
        reader_ = std::thread([this] { readKernel(); });
        return 1;
    }

    int32_t update(int32_t buttons, int32_t lt, int32_t rt, int32_t lx, int32_t ly, int32_t rx,
                   int32_t ry) override {
        if (!file_) return -1;
        const uint16_t b = uint16_t(buttons);
        // Stick Y grows upwards in the viewer's state and downwards on Linux; the bitwise
        // complement maps -32768 .. 32767 onto 32767 .. -32768 without overflow.
        const int32_t axes[kAxisCount] = {
            int16_t(uint16_t(lx)),         ~int32_t(int16_t(uint16_t(ly))), int16_t(uint16_t(rx)),
            ~int32_t(int16_t(uint16_t(ry))), uint8_t(lt),                  uint8_t(rt),
            ((b & kRight) ? 1 : 0) - ((b & kLeft) ? 1 : 0), ((b & kDown) ? 1 : 0) - ((b & kUp) ? 1 : 0),
        };
        std::vector<input_event> evs;
        auto add = [&evs](uint16_t type, uint16_t code, int32_t value) {
            input_event e{};
            e.type = type;
            e.code = code;
            e.value = value;
            evs.push_back(e);
        };
        for (const ButtonKey& k : kButtons) {
            const int32_t v = (b & k.bit) ? 1 : 0;
            if (reported_.keys[k.key] != v) add(EV_KEY, k.key, v);
        }
        for (int i = 0; i < kAxisCount; i++)
            if (reported_.axes[i] != axes[i]) add(EV_ABS, kAxes[i].code, axes[i]);
        if (evs.empty()) return 0;
        add(EV_SYN, SYN_REPORT, 0);
        if (!file_->write(evs.data(), evs.size())) return -1;
        for (const input_event& e : evs) {
            if (e.type == EV_KEY) reported_.keys[e.code] = e.value;
            for (int i = 0; i < kAxisCount; i++)
                if (e.type == EV_ABS && e.code == kAxes[i].code) reported_.axes[i] = e.value;
        }
        return 0;
    }

    int32_t rumble() override { return word_.load(); }

    void close() override {
        if (!file_) return;
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        file_->command(UI_DEV_DESTROY, 0);
        file_.reset();
        std::lock_guard<std::mutex> g(fx_);
        effects_.clear();
        playing_.clear();
        // The next controller starts at rest, as a new Windows pad does.
        word_ = 0;
    }

private:
    static bool setUp(UinputFile& f) {
        for (unsigned long ev : {EV_KEY, EV_ABS, EV_FF})
            if (f.command(UI_SET_EVBIT, ev) < 0) return false;
        for (const ButtonKey& k : kButtons)
            if (f.command(UI_SET_KEYBIT, k.key) < 0) return false;
        for (const AxisRange& a : kAxes)
            if (f.command(UI_SET_ABSBIT, a.code) < 0) return false;
        if (f.command(UI_SET_FFBIT, FF_RUMBLE) < 0) return false;
        for (const AxisRange& a : kAxes) {
            uinput_abs_setup s{};
            s.code = a.code;
            s.absinfo.minimum = a.min;
            s.absinfo.maximum = a.max;
            s.absinfo.fuzz = a.fuzz;
            s.absinfo.flat = a.flat;
            if (f.exchange(UI_ABS_SETUP, &s) < 0) return false;
        }
        uinput_setup s{};
        s.id.bustype = BUS_USB;
        s.id.vendor = 0x045E;
        s.id.product = 0x028E;
        s.id.version = 0x0110;
        std::strncpy(s.name, "Microsoft X-Box 360 pad", UINPUT_MAX_NAME_SIZE - 1);
        s.ff_effects_max = kEffectsMax;
        if (f.exchange(UI_DEV_SETUP, &s) < 0) return false;
        return f.command(UI_DEV_CREATE, 0) >= 0;
    }

    // The kernel's requests for the controller: effects uploaded, erased, started and stopped.
    // Uploads and erasures are answered at once, since the game's own call waits for them.
    void readKernel() {
        while (!stop_) {
            input_event ev{};
            const int r = file_->read(ev, kReadSliceMs);
            if (r < 0) break;
            std::lock_guard<std::mutex> g(fx_);
            if (r == 1) {
                if (ev.type == EV_UINPUT && ev.code == UI_FF_UPLOAD) {
                    uinput_ff_upload up{};
                    up.request_id = uint32_t(ev.value);
                    if (file_->exchange(UI_BEGIN_FF_UPLOAD, &up) >= 0) {
                        // A new version of a playing effect changes the motors at once.
                        if (up.effect.type == FF_RUMBLE)
                            effects_[up.effect.id] = Effect{up.effect.u.rumble, up.effect.replay.length};
                        up.retval = up.effect.type == FF_RUMBLE ? 0 : -EINVAL;
                        file_->exchange(UI_END_FF_UPLOAD, &up);
                    }
                } else if (ev.type == EV_UINPUT && ev.code == UI_FF_ERASE) {
                    uinput_ff_erase er{};
                    er.request_id = uint32_t(ev.value);
                    if (file_->exchange(UI_BEGIN_FF_ERASE, &er) >= 0) {
                        effects_.erase(int16_t(er.effect_id));
                        playing_.erase(int16_t(er.effect_id));
                        er.retval = 0;
                        file_->exchange(UI_END_FF_ERASE, &er);
                    }
                } else if (ev.type == EV_FF && ev.code < kEffectsMax) {
                    play(int16_t(ev.code), ev.value);
                }
            }
            expire();
            word_ = motors();
        }
    }

    // value > 0 plays the effect that many times, 0 stops it.
    void play(int16_t id, int32_t count) {
        const auto fx = effects_.find(id);
        if (count <= 0 || fx == effects_.end()) {
            playing_.erase(id);
            return;
        }
        // An effect with a length ends by itself after its repetitions; one without plays until stopped.
        const uint16_t length = fx->second.length;
        playing_[id] = length ? monoNow() + std::chrono::milliseconds(int64_t(length) * count) : MonoTime::max();
    }

    void expire() {
        const MonoTime now = monoNow();
        std::erase_if(playing_, [now](const auto& p) { return p.second <= now; });
    }

    // Each motor runs at the fastest speed any playing effect asks of it.
    int32_t motors() const {
        uint16_t strong = 0, weak = 0;
        for (const auto& [id, until] : playing_) {
            const auto fx = effects_.find(id);
            if (fx == effects_.end()) continue;
            strong = std::max(strong, fx->second.rumble.strong_magnitude);
            weak = std::max(weak, fx->second.rumble.weak_magnitude);
        }
        return int32_t(strong >> 8) << 8 | (weak >> 8);
    }

    struct Effect {
        ff_rumble_effect rumble;
        uint16_t length;  // ms per repetition, 0 = until stopped
    };

    UinputOpener& opener_;
    std::unique_ptr<UinputFile> file_;  // set while the controller exists
    Reported reported_;                 // the bridge's thread
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<int32_t> word_{0};
    std::mutex fx_;                              // the effect tables below, reader and close
    std::map<int16_t, Effect> effects_;
    std::map<int16_t, MonoTime> playing_;  // effects started, with when they end by themselves
};

class UinputPadLoader : public PadLoader {
public:
    explicit UinputPadLoader(UinputOpener& opener) : opener_(opener) {}
    std::unique_ptr<PadLibrary> load(const std::string&) override { return std::make_unique<UinputPad>(opener_); }

private:
    UinputOpener& opener_;
};

class SystemFile : public UinputFile {
public:
    explicit SystemFile(int fd) : fd_(fd) {}
    ~SystemFile() override { ::close(fd_); }
    int command(unsigned long request, unsigned long value) override { return ::ioctl(fd_, request, value); }
    int exchange(unsigned long request, void* data) override { return ::ioctl(fd_, request, data); }
    bool write(const input_event* events, size_t n) override {
        const size_t want = n * sizeof(input_event);
        ssize_t w;
        do w = ::write(fd_, events, want);
        while (w < 0 && errno == EINTR);
        return w == ssize_t(want);
    }
    int read(input_event& ev, int timeoutMs) override {
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, timeoutMs);
        if (r < 0) return errno == EINTR ? 0 : -1;
        if (r == 0) return 0;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return -1;
        const ssize_t n = ::read(fd_, &ev, sizeof ev);
        if (n == ssize_t(sizeof ev)) return 1;
        return n < 0 && (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    }

private:
    const int fd_;
};

class SystemOpener : public UinputOpener {
public:
    std::unique_ptr<UinputFile> open(std::string& reason) override {
        const int fd = ::open("/dev/uinput", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            reason = std::strerror(errno);
            return nullptr;
        }
        return std::make_unique<SystemFile>(fd);
    }
};

}  // namespace

UinputOpener& systemUinput() {
    static SystemOpener opener;
    return opener;
}

std::unique_ptr<PadLoader> uinputPadLoader(UinputOpener& opener) { return std::make_unique<UinputPadLoader>(opener); }

bool uinputPadPresent(UinputOpener& opener, std::atomic<bool>& warned) {
    std::string reason;
    if (opener.open(reason)) return true;
    if (!warned.exchange(true))
        logf("gamepad unavailable: /dev/uinput cannot be opened for writing ({}); the package's udev rule {} "
             "gives the logged-in user access: sudo modprobe uinput && sudo udevadm trigger, or log in again",
             reason, kUinputRuleFile);
    return false;
}

PadLoader& systemPadLoader() {
    static std::unique_ptr<PadLoader> loader = uinputPadLoader(systemUinput());
    return *loader;
}

bool padDriverPresent() {
    static std::atomic<bool> warned{false};
    return uinputPadPresent(systemUinput(), warned);
}

}  // namespace zc
