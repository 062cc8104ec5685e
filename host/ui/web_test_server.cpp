// Serves the control page with made-up figures, so the page can be tried in a browser without a
// Windows host: a 1280x720 test picture, two monitors, two addresses and one connected headset.
//   zc_web_test_server [--port N] [--data DIR]
// --port 0 takes any free port. The chosen port is printed as "listening on 127.0.0.1:N".
// config.json is written to DIR (default: the data folder).
#include <httplib.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "host/core/config.h"
#include "host/ui/web.h"

namespace {

zc::SharedBytes testPicture() {
    const int w = 1280, h = 720;
    std::vector<unsigned char> rgb(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &rgb[(size_t(y) * w + x) * 3];
            const bool bar = y > 560 && y < 640;
            const bool box = x > 120 && x < 520 && y > 120 && y < 420;
            p[0] = box ? 0x6c : (unsigned char)(x * 40 / w + 13);
            p[1] = box ? 0x8c : (unsigned char)(y * 30 / h + 16);
            p[2] = box ? 0xff : (unsigned char)(40 + x * 60 / w);
            if (bar) p[0] = 0x16, p[1] = 0x1b, p[2] = 0x26;
        }
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    auto pic = std::make_shared<zc::Bytes>();
    if (tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 70, 0) == 0)
        pic->assign(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return pic;
}

std::string randomPin() {
    std::random_device rd;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06u", unsigned(rd() % 1000000));
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    int port = zc::kWebPort;
    std::string data;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--port")) port = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--data")) data = argv[i + 1];
    }
    if (data.empty()) data = zc::dataDir();
    const std::string cfg = data + "/config.json";

    auto& st = zc::HostState;
    st.pin = randomPin();
    st.clients = 1;
    st.fps = 29.6;
    st.sentBytes = 48'000'000;
    st.lastPicture = testPicture();
    zc::saveConfigLockedTo(st, cfg);

    httplib::Server srv;
    if (port == 0) port = srv.bind_to_any_port("127.0.0.1");
    else if (!srv.bind_to_port("127.0.0.1", port)) port = -1;
    if (port <= 0) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
        return 1;
    }
    zc::WebDeps d;
    d.port = port;
    d.monitorCount = [] { return 2; };
    d.captureStatus = [] { return std::string("capturing with GDI, method 0"); };
    d.lanIPs = [] { return std::vector<std::string>{"10.0.0.5", "192.168.1.20"}; };
    d.newPin = randomPin;
    d.save = [cfg] { zc::saveConfigLockedTo(zc::HostState, cfg); };
    d.showWindow = [] { std::printf("show window\n"); std::fflush(stdout); };
    zc::registerWebRoutes(srv, d);
    std::printf("listening on 127.0.0.1:%d\n", port);
    std::fflush(stdout);
    return srv.listen_after_bind() ? 0 : 1;
}
