// Drives the Linux host's own input and clipboard backends, as the viewer's messages would, in
// whatever session it is started in: the Wayland end-to-end test runs it inside a compositor.
//   zc_wayland_input_probe OP [ARGS] [OP [ARGS]]...
//     move X Y        the pointer to fractions X, Y of monitor 0
//     button B 0|1    mouse button B released or pressed (0 left, 1 right, 2 middle)
//     wheel D         wheel delta D (120 a notch away from the user)
//     key VK 0|1      virtual key VK (hex) released or pressed
//     type TEXT       TEXT typed as characters
//     clip-read       prints the clipboard's text
//     clip-wait       waits up to 5 s for the clipboard to change, then prints its text
//     clip-set TEXT   places TEXT on the clipboard
//     sleep MS        waits MS milliseconds (the clipboard's text is served meanwhile)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "host/input/clipboard.h"
#include "host/input/input.h"
#include "host/picture/monitors.h"

int main(int argc, char** argv) {
    using namespace zc;
    refreshMonitors();
    auto arg = [&](int& i) -> std::string {
        if (++i >= argc) {
            std::fprintf(stderr, "probe: %s needs an argument\n", argv[i - 1]);
            std::exit(2);
        }
        return argv[i];
    };
    for (int i = 1; i < argc; i++) {
        const std::string op = argv[i];
        if (op == "move") {
            const float x = std::stof(arg(i)), y = std::stof(arg(i));
            moveMouse(0, x, y);
        } else if (op == "button") {
            const int b = std::stoi(arg(i));
            mouseButton(uint8_t(b), arg(i) == "1");
        } else if (op == "wheel") {
            wheelEvent(int16_t(std::stoi(arg(i))));
        } else if (op == "key") {
            const int vk = std::stoi(arg(i), nullptr, 16);
            keyEvent(uint16_t(vk), arg(i) == "1");
        } else if (op == "type") {
            typeText(arg(i));
        } else if (op == "clip-read") {
            std::printf("%s\n", getClipboard().c_str());
        } else if (op == "clip-wait") {
            const uint32_t seen = systemClipboard().sequence();
            for (int t = 0; t < 500 && systemClipboard().sequence() == seen; t++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::printf("%s\n", getClipboard().c_str());
        } else if (op == "clip-set") {
            setClipboard(arg(i));
        } else if (op == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg(i))));
        } else {
            std::fprintf(stderr, "probe: unknown operation %s\n", op.c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}
