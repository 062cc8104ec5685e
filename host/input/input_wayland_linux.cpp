// The viewer's input on a wlroots compositor, through its virtual pointer and virtual keyboard.
// The keyboard is ours alone, so it gets a keymap of our own: the keys of a US keyboard for the
// virtual keys, and keys lent to any other character typed as text (the map is handed to the
// compositor again whenever a character needs a key it does not have yet).
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/clock.h"
#include "host/core/log.h"
#include "host/input/input_wayland.h"
#include "host/input/linux_backends.h"
#include "host/picture/monitors.h"
#include "virtual-keyboard-client.h"
#include "virtual-pointer-client.h"

namespace zc {

namespace {

constexpr uint32_t kKeymapXkbV1 = 1;  // wl_keyboard's keymap format for XKB text
constexpr uint32_t kAxisSourceWheel = 0;

class WlrootsInput final : public InputSink {
public:
    ~WlrootsInput() override {
        std::lock_guard<std::mutex> g(m_);
        disconnect();
    }

    void setCursorPos(int32_t x, int32_t y) override {
        std::lock_guard<std::mutex> g(m_);
        if (!ready() || !pointer_) return;
        // The compositor spreads the extent over its whole output layout, as the monitor list
        // spreads the virtual desktop (its bounding box: the X root's size means nothing here).
        const ScreenArea v = monitorsBox();
        if (v.width <= 0 || v.height <= 0) return;
        const auto ux = uint32_t(std::clamp<int64_t>(int64_t(x) - v.left, 0, v.width - 1));
        const auto uy = uint32_t(std::clamp<int64_t>(int64_t(y) - v.top, 0, v.height - 1));
        zwlr_virtual_pointer_v1_motion_absolute(pointer_, now(), ux, uy, uint32_t(v.width), uint32_t(v.height));
        zwlr_virtual_pointer_v1_frame(pointer_);
        settle();
    }

    void mouseEvent(uint32_t flags, int32_t data) override {
        std::lock_guard<std::mutex> g(m_);
        if (!ready() || !pointer_) return;
        constexpr uint32_t kMouseHWheel = 0x1000;
        mouseButtons(flags, data, [this](int32_t code, bool down) { button(code, down); });
        // Wayland's vertical axis grows downwards, towards the user: a notch away is negative.
        if (flags & kMouseWheel)
            if (int32_t steps = vertical_.add(data)) scroll(WL_POINTER_AXIS_VERTICAL_SCROLL, -steps);
        if (flags & kMouseHWheel)
            if (int32_t steps = horizontal_.add(data)) scroll(WL_POINTER_AXIS_HORIZONTAL_SCROLL, steps);
        settle();
    }

    void keybdEvent(uint8_t vk, uint32_t flags) override {
        std::lock_guard<std::mutex> g(m_);
        if (!ready() || !keyboard_) return;
        virtualKey(vk, !(flags & kKeyUp));
        settle();
    }

    void sendInput(const KbInput& in) override {
        std::lock_guard<std::mutex> g(m_);
        if (!ready() || !keyboard_ || in.Type != 1) return;
        if (!(in.Flag & kKeyUnicode)) {
            virtualKey(uint8_t(in.VK & 0xFF), !(in.Flag & kKeyUp));
        } else if (!(in.Flag & kKeyUp)) {
            for (char32_t cp : joiner_.add(in.Scan)) typeChar(cp);
        }
        settle();
    }

private:
    static ScreenArea monitorsBox() {
        const std::vector<Rect> list = monitors();
        if (list.empty()) return {};
        Rect box = list.front();
        for (const Rect& r : list)
            box = Rect{std::min(box.L, r.L), std::min(box.T, r.T), std::max(box.R, r.R), std::max(box.B, r.B)};
        return ScreenArea{box.L, box.T, box.R - box.L, box.B - box.T};
    }

    static void global(void* self, wl_registry* reg, uint32_t name, const char* iface, uint32_t version) {
        auto* me = static_cast<WlrootsInput*>(self);
        if (!std::strcmp(iface, wl_seat_interface.name) && !me->seat_)
            me->seat_ = static_cast<wl_seat*>(wl_registry_bind(reg, name, &wl_seat_interface, 1));
        else if (!std::strcmp(iface, zwlr_virtual_pointer_manager_v1_interface.name))
            me->pointerManager_ = static_cast<zwlr_virtual_pointer_manager_v1*>(
                wl_registry_bind(reg, name, &zwlr_virtual_pointer_manager_v1_interface, std::min(version, 2u)));
        else if (!std::strcmp(iface, zwp_virtual_keyboard_manager_v1_interface.name))
            me->keyboardManager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(reg, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }
    static void globalRemove(void*, wl_registry*, uint32_t) {}
    static constexpr wl_registry_listener kRegistry = {global, globalRemove};

    static uint32_t now() {
        return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(monoNow().time_since_epoch()).count());
    }

    bool ready() {
        if (d_) return true;
        if (monoNow() < retryAt_) return false;
        // Without a compositor every event is lost, as the system would lose it; look again later.
        retryAt_ = monoNow() + std::chrono::seconds(5);
        d_ = wl_display_connect(nullptr);
        if (!d_) return false;
        registry_ = wl_display_get_registry(d_);
        wl_registry_add_listener(registry_, &kRegistry, this);
        wl_display_roundtrip(d_);
        if (seat_ && pointerManager_)
            pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(pointerManager_, seat_);
        if (seat_ && keyboardManager_) {
            keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboardManager_, seat_);
            keymap_ = VirtualKeymap();
            uploadKeymap();
        }
        // A compositor that refuses us (an unauthorized keyboard) says so now.
        if (wl_display_roundtrip(d_) < 0 || (!pointer_ && !keyboard_)) {
            if (!told_) {
                told_ = true;
                if (wl_display_get_error(d_))
                    logf("input: the Wayland compositor refused virtual pointer and keyboard (error {})",
                         wl_display_get_error(d_));
                else
                    logLine("input: this Wayland compositor offers no virtual pointer or keyboard and no "
                            "remote-desktop session was granted: the headset cannot control this PC");
            }
            disconnect();
            return false;
        }
        if (!told_) {
            told_ = true;
            logf("input: the compositor's virtual {}{}{}", pointer_ ? "pointer" : "",
                 pointer_ && keyboard_ ? " and " : "", keyboard_ ? "keyboard" : "");
        }
        return true;
    }

    void disconnect() {
        if (!d_) return;
        if (pointer_) zwlr_virtual_pointer_v1_destroy(pointer_);
        if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
        if (pointerManager_) zwlr_virtual_pointer_manager_v1_destroy(pointerManager_);
        if (keyboardManager_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(keyboardManager_));
        if (seat_) wl_seat_destroy(seat_);
        if (registry_) wl_registry_destroy(registry_);
        wl_display_flush(d_);
        wl_display_disconnect(d_);
        d_ = nullptr;
        pointer_ = nullptr;
        keyboard_ = nullptr;
        pointerManager_ = nullptr;
        keyboardManager_ = nullptr;
        seat_ = nullptr;
        registry_ = nullptr;
        pressed_.clear();
        held_.clear();
        locked_ = 0;
    }

    // Sends what was asked and reads, without waiting, what the compositor said meanwhile, so
    // that its messages to us never pile up. A connection the compositor closed is dropped and
    // made again later.
    void settle() {
        if (wl_display_flush(d_) < 0 && errno != EAGAIN) return lost();
        while (wl_display_prepare_read(d_) != 0) wl_display_dispatch_pending(d_);
        pollfd p{wl_display_get_fd(d_), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0)
            wl_display_read_events(d_);
        else
            wl_display_cancel_read(d_);
        if (wl_display_dispatch_pending(d_) < 0 || wl_display_get_error(d_)) lost();
    }

    void lost() {
        logf("input: the Wayland compositor closed the virtual devices (error {})", wl_display_get_error(d_));
        disconnect();
        told_ = false;
    }

    void uploadKeymap() {
        const std::string text = keymap_.text();
        const int fd = memfd_create("zc-keymap", MFD_CLOEXEC);
        if (fd < 0) return;
        // The compositor maps the whole size given, terminator included.
        const size_t size = text.size() + 1;
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd, text.c_str() + done, size - done);
            if (n <= 0) break;
            done += size_t(n);
        }
        if (done == size) zwp_virtual_keyboard_v1_keymap(keyboard_, kKeymapXkbV1, fd, uint32_t(size));
        ::close(fd);
    }

    void button(int32_t code, bool down) {
        zwlr_virtual_pointer_v1_button(pointer_, now(), uint32_t(code),
                                       down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
        zwlr_virtual_pointer_v1_frame(pointer_);
    }

    void scroll(uint32_t axis, int32_t steps) {
        // One step is 15 units of motion, what a wheel's click is on Wayland.
        const wl_fixed_t value = wl_fixed_from_int(15 * steps);
        if (zwlr_virtual_pointer_v1_get_version(pointer_) >= 2) {
            zwlr_virtual_pointer_v1_axis_source(pointer_, kAxisSourceWheel);
            zwlr_virtual_pointer_v1_axis_discrete(pointer_, now(), axis, value, steps);
        } else {
            zwlr_virtual_pointer_v1_axis(pointer_, now(), axis, value);
        }
        zwlr_virtual_pointer_v1_frame(pointer_);
    }

    void key(uint32_t code, bool down) {
        zwp_virtual_keyboard_v1_key(keyboard_, now(), code,
                                    down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        if (down)
            held_[code]++;
        else if (auto it = held_.find(code); it != held_.end() && --it->second <= 0)
            held_.erase(it);
        // The compositor is told the modifiers too: a compositor that does not work them out from
        // our keymap itself would otherwise deliver Shift+a as a.
        const bool modifier = modifierOf(code) != 0 || code == 58;
        if (code == 58 && down) locked_ ^= kModLock;
        if (modifier) {
            uint32_t depressed = 0;
            for (auto& [c, n] : held_) depressed |= modifierOf(c);
            zwp_virtual_keyboard_v1_modifiers(keyboard_, depressed, 0, locked_, 0);
        }
    }

    void virtualKey(uint8_t vk, bool down) {
        if (!down) {
            auto it = pressed_.find(vk);
            if (it == pressed_.end()) return;
            const uint32_t code = it->second;
            pressed_.erase(it);
            key(code, false);
            return;
        }
        const std::optional<VkKey> k = vkKey(vk);
        if (!k) return;
        pressed_[vk] = k->evdev;
        key(k->evdev, true);
    }

    void typeChar(char32_t cp) {
        bool changed = false;
        const uint32_t code = keymap_.keyFor(keysymOfChar(cp), changed);
        if (!code) return;
        if (changed) uploadKeymap();
        key(code, true);
        key(code, false);
    }

    std::mutex m_;
    wl_display* d_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwlr_virtual_pointer_manager_v1* pointerManager_ = nullptr;
    zwp_virtual_keyboard_manager_v1* keyboardManager_ = nullptr;
    zwlr_virtual_pointer_v1* pointer_ = nullptr;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    MonoTime retryAt_{};
    bool told_ = false;
    VirtualKeymap keymap_;
    WheelSteps vertical_, horizontal_;
    Utf16Joiner joiner_;
    std::map<uint8_t, uint32_t> pressed_;  // virtual key -> evdev key pressed for it
    std::map<uint32_t, int> held_;         // evdev key -> presses not yet released
    uint32_t locked_ = 0;
};

}  // namespace

InputSink& wlrootsInput() {
    static WlrootsInput sink;
    return sink;
}

}  // namespace zc
