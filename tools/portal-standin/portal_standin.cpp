// A stand-in for a desktop's screen-sharing and remote-desktop portal, for tests on a private
// session bus: it owns org.freedesktop.portal.Desktop, answers the ScreenCast and RemoteDesktop
// conversation at once (nobody is asked), and writes each call it gets, with its arguments, as a
// line of its log, so a test checks the conversation and the device calls on this side.
//
//   portal-standin LOG [--screen-command CMD] [--size WxH]
//
// With --screen-command, Start shares a PipeWire video stream (BGRx, damage reports) whose
// frames are what CMD prints, run again every 100 ms: a binary PPM picture (a screenshot tool's
// output). Without it, Start shares the made-up stream node 4242 and OpenPipeWireRemote hands out
// one end of a socket pair. Ends on SIGTERM or SIGINT, closing the stream (its node goes away).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr uint32_t kFakeNode = 4242;

FILE* g_log = nullptr;
std::atomic<bool> g_stop{false};

void note(const std::string& line) {
    std::fprintf(g_log, "%s\n", line.c_str());
    std::fflush(g_log);
}

// The options of a call as text, "key=value" in their order (basic types only).
std::string readOptions(sd_bus_message* m, std::map<std::string, std::string>* out = nullptr) {
    std::string text;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return "?";
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read(m, "s", &key);
        char type = 0;
        const char* contents = nullptr;
        sd_bus_message_peek_type(m, &type, &contents);
        std::string value = "?";
        if (contents && std::strlen(contents) == 1) {
            sd_bus_message_enter_container(m, 'v', contents);
            union {
                uint32_t u;
                int32_t i;
                int b;
                const char* s;
                double d;
            } v{};
            sd_bus_message_read_basic(m, contents[0], &v);
            switch (contents[0]) {
                case 'u': value = std::to_string(v.u); break;
                case 'i': value = std::to_string(v.i); break;
                case 'b': value = v.b ? "true" : "false"; break;
                case 's':
                case 'o': value = v.s ? v.s : ""; break;
                case 'd': value = std::to_string(v.d); break;
                default: break;
            }
            sd_bus_message_exit_container(m);
        } else {
            sd_bus_message_skip(m, "v");
        }
        sd_bus_message_exit_container(m);
        if (!text.empty()) text += " ";
        text += std::string(key) + "=" + value;
        if (out) (*out)[key] = value;
    }
    sd_bus_message_exit_container(m);
    return text;
}

std::string senderPart(sd_bus_message* m) {
    std::string s;
    for (const char* p = sd_bus_message_get_sender(m); p && *p; p++) {
        if (*p == ':') continue;
        s += *p == '.' ? '_' : *p;
    }
    return s;
}

// ---- the shared screen: a PipeWire source fed from the screen command ----

struct Screen {
    std::string command;
    int32_t w = 0, h = 0;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook hook{};
    std::atomic<uint32_t> node{SPA_ID_INVALID};
    std::vector<uint8_t> sent;  // BGRx of the last frame sent
    std::mutex lock;
    std::vector<uint8_t> latest;  // BGRx of the newest screenshot
    bool fresh = false;
    std::thread shooter;
};

Screen g_screen;

// Reads a binary PPM (P6, 8 bits) into BGRx.
bool readPpm(FILE* f, int32_t& w, int32_t& h, std::vector<uint8_t>& bgrx) {
    char magic[3] = {};
    int maxval = 0;
    if (std::fscanf(f, "%2s %d %d %d", magic, &w, &h, &maxval) != 4 || std::string(magic) != "P6" || maxval != 255) return false;
    std::fgetc(f);
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
    if (std::fread(rgb.data(), 1, rgb.size(), f) != rgb.size()) return false;
    bgrx.resize(size_t(w) * size_t(h) * 4);
    for (size_t i = 0, j = 0; i < rgb.size(); i += 3, j += 4) {
        bgrx[j] = rgb[i + 2];
        bgrx[j + 1] = rgb[i + 1];
        bgrx[j + 2] = rgb[i];
        bgrx[j + 3] = 0;
    }
    return true;
}

void shoot() {
    while (!g_stop) {
        FILE* f = popen(g_screen.command.c_str(), "r");
        if (f) {
            int32_t w = 0, h = 0;
            std::vector<uint8_t> px;
            const bool ok = readPpm(f, w, h, px);
            pclose(f);
            static bool told = false;
            if (!told) {
                told = true;
                note(ok ? "screen " + std::to_string(w) + "x" + std::to_string(h) : "screen command gave no picture");
            }
            if (ok && w == g_screen.w && h == g_screen.h) {
                std::lock_guard<std::mutex> g(g_screen.lock);
                g_screen.latest = std::move(px);
                g_screen.fresh = true;
            }
        }
        usleep(100'000);
    }
}

void onParamChanged(void*, uint32_t id, const spa_pod* param) {
    if (id != SPA_PARAM_Format || !param) return;
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* params[3];
    const int stride = g_screen.w * 4;
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
        SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * g_screen.h),
        SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                                                       SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
                                                                       SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region) * 4)));
    pw_stream_update_params(g_screen.stream, params, 3);
}

void onState(void*, pw_stream_state, pw_stream_state state, const char* error) {
    note(std::string("stream ") + pw_stream_state_as_string(state));
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING)
        g_screen.node = pw_stream_get_node_id(g_screen.stream);
    if (state == PW_STREAM_STATE_STREAMING) g_screen.sent.clear();  // a new consumer gets a whole frame
    if (state == PW_STREAM_STATE_ERROR) note(std::string("stream error ") + (error ? error : ""));
}

// Each cycle of the graph (PipeWire's own timer drives it) sends the newest screenshot when it
// differs from the last frame sent, with the changed rows' band as its damage (the whole frame
// the first time).
void onProcess(void*) {
    std::vector<uint8_t> px;
    {
        std::lock_guard<std::mutex> g(g_screen.lock);
        if (!g_screen.fresh) return;
        px = g_screen.latest;
        g_screen.fresh = false;
    }
    const size_t stride = size_t(g_screen.w) * 4;
    int32_t y0 = 0, y1 = g_screen.h;
    if (g_screen.sent.size() == px.size()) {
        y0 = g_screen.h;
        y1 = 0;
        for (int32_t y = 0; y < g_screen.h; y++)
            if (std::memcmp(px.data() + y * stride, g_screen.sent.data() + y * stride, stride) != 0) {
                y0 = std::min(y0, y);
                y1 = y + 1;
            }
        if (y1 <= y0) return;
    }
    pw_buffer* b = pw_stream_dequeue_buffer(g_screen.stream);
    if (!b) {
        static bool told = false;
        if (!told) note("no buffer to send a frame in");
        told = true;
        return;
    }
    spa_buffer* buf = b->buffer;
    spa_data& d = buf->datas[0];
    if (!d.data || d.maxsize < px.size()) {
        static bool told = false;
        if (!told) note("buffer unusable: data " + std::string(d.data ? "mapped" : "unmapped") + ", " + std::to_string(d.maxsize) + " bytes");
        told = true;
        pw_stream_queue_buffer(g_screen.stream, b);
        return;
    }
    std::memcpy(d.data, px.data(), px.size());
    d.chunk->offset = 0;
    d.chunk->stride = int32_t(stride);
    d.chunk->size = uint32_t(px.size());
    if (auto* m = spa_buffer_find_meta(buf, SPA_META_VideoDamage)) {
        auto* r = static_cast<spa_meta_region*>(m->data);
        const size_t n = m->size / sizeof(spa_meta_region);
        if (n > 0) r[0].region = SPA_REGION(0, y0, uint32_t(g_screen.w), uint32_t(y1 - y0));
        if (n > 1) r[1].region = SPA_REGION(0, 0, 0, 0);
    }
    g_screen.sent = std::move(px);
    pw_stream_queue_buffer(g_screen.stream, b);
    note("frame rows " + std::to_string(y0) + ".." + std::to_string(y1));
}

// The frames' memory is ours: shared memory the consumer maps.
void onAddBuffer(void*, pw_buffer* b) {
    spa_data& d = b->buffer->datas[0];
    const size_t size = size_t(g_screen.w) * size_t(g_screen.h) * 4;
    if (!(d.type & (1u << SPA_DATA_MemFd))) return;
    const int fd = memfd_create("standin-screen", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, off_t(size)) < 0) return;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        close(fd);
        return;
    }
    d.type = SPA_DATA_MemFd;
    d.flags = SPA_DATA_FLAG_READWRITE;
    d.fd = fd;
    d.mapoffset = 0;
    d.maxsize = uint32_t(size);
    d.data = p;
}

void onRemoveBuffer(void*, pw_buffer* b) {
    spa_data& d = b->buffer->datas[0];
    if (d.type != SPA_DATA_MemFd || !d.data) return;
    munmap(d.data, d.maxsize);
    close(int(d.fd));
    d.data = nullptr;
}

bool startScreen() {
    pw_init(nullptr, nullptr);
    g_screen.loop = pw_thread_loop_new("standin", nullptr);
    g_screen.context = pw_context_new(pw_thread_loop_get_loop(g_screen.loop), nullptr, 0);
    pw_thread_loop_start(g_screen.loop);
    pw_thread_loop_lock(g_screen.loop);
    g_screen.core = pw_context_connect(g_screen.context, nullptr, 0);
    if (!g_screen.core) {
        pw_thread_loop_unlock(g_screen.loop);
        return false;
    }
    static pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = onState;
        e.param_changed = onParamChanged;
        e.process = onProcess;
        e.add_buffer = onAddBuffer;
        e.remove_buffer = onRemoveBuffer;
        return e;
    }();
    g_screen.stream = pw_stream_new(g_screen.core, "standin screen",
                                    pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                                      PW_KEY_MEDIA_CATEGORY, "Source", nullptr));
    pw_stream_add_listener(g_screen.stream, &g_screen.hook, &events, nullptr);
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    spa_rectangle size{uint32_t(g_screen.w), uint32_t(g_screen.h)};
    spa_fraction rate{0, 1}, rateMax{10, 1}, rateMin{0, 1};
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate),
        SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&rateMax, &rateMin, &rateMax)))};
    pw_stream_connect(g_screen.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                      PW_STREAM_FLAG_NONE,
                      params, 1);
    pw_thread_loop_unlock(g_screen.loop);
    g_screen.shooter = std::thread(shoot);
    for (int i = 0; i < 100 && g_screen.node == SPA_ID_INVALID; i++) usleep(50'000);
    return g_screen.node != SPA_ID_INVALID;
}

void stopScreen() {
    if (!g_screen.loop) return;
    if (g_screen.shooter.joinable()) g_screen.shooter.join();
    pw_thread_loop_stop(g_screen.loop);
    if (g_screen.stream) pw_stream_destroy(g_screen.stream);
    if (g_screen.core) pw_core_disconnect(g_screen.core);
    pw_context_destroy(g_screen.context);
    pw_thread_loop_destroy(g_screen.loop);
}

// ---- the portal ----

struct Session {
    std::string owner;  // the unique name that made it
    bool remoteDesktop = false;
    bool started = false;
};
std::map<std::string, Session> g_sessions;
sd_bus* g_bus = nullptr;
unsigned g_tokens = 0;

void respond(const std::string& request, uint32_t code, const std::function<void(sd_bus_message*)>& results) {
    sd_bus_message* s = nullptr;
    sd_bus_message_new_signal(g_bus, &s, request.c_str(), "org.freedesktop.portal.Request", "Response");
    sd_bus_message_append(s, "u", code);
    sd_bus_message_open_container(s, 'a', "{sv}");
    if (results) results(s);
    sd_bus_message_close_container(s);
    sd_bus_send(g_bus, s, nullptr);
    sd_bus_message_unref(s);
}

// Answers a request-style call: its Request path back, then (after the reply) the Response.
int requestCall(sd_bus_message* m, const std::string& handleToken, uint32_t code,
                const std::function<void(sd_bus_message*)>& results) {
    const std::string request = std::string(kPath) + "/request/" + senderPart(m) + "/" +
                                (handleToken.empty() ? "t" + std::to_string(++g_tokens) : handleToken);
    sd_bus_reply_method_return(m, "o", request.c_str());
    respond(request, code, results);
    return 1;
}

bool ownSession(sd_bus_message* m, const std::string& session) {
    auto it = g_sessions.find(session);
    return it != g_sessions.end() && it->second.owner == sd_bus_message_get_sender(m);
}

int onCall(sd_bus_message* m, void*, sd_bus_error* err) {
    const std::string iface = sd_bus_message_get_interface(m) ? sd_bus_message_get_interface(m) : "";
    const std::string member = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
    const std::string path = sd_bus_message_get_path(m) ? sd_bus_message_get_path(m) : "";
    const bool sc = iface == "org.freedesktop.portal.ScreenCast", rd = iface == "org.freedesktop.portal.RemoteDesktop";

    if (iface == "org.freedesktop.DBus.Properties" && member == "Get") {
        const char *i = nullptr, *name = nullptr;
        sd_bus_message_read(m, "ss", &i, &name);
        const std::string in = i ? i : "", n = name ? name : "";
        uint32_t v = 0;
        if (in == "org.freedesktop.portal.ScreenCast" && n == "AvailableSourceTypes") v = 1;
        else if (in == "org.freedesktop.portal.ScreenCast" && n == "AvailableCursorModes") v = 1 | 2;
        else if (in == "org.freedesktop.portal.ScreenCast" && n == "version") v = 4;
        else if (in == "org.freedesktop.portal.RemoteDesktop" && n == "AvailableDeviceTypes") v = 1 | 2;
        else if (in == "org.freedesktop.portal.RemoteDesktop" && n == "version") v = 2;
        else return sd_bus_error_set(err, "org.freedesktop.DBus.Error.UnknownProperty", "no such property");
        return sd_bus_reply_method_return(m, "v", "u", v);
    }
    if (iface == "org.freedesktop.portal.Session" && member == "Close") {
        note("Close " + path);
        g_sessions.erase(path);
        return sd_bus_reply_method_return(m, "");
    }
    if (path != kPath || (!sc && !rd)) return 0;

    if (member == "CreateSession") {
        std::map<std::string, std::string> o;
        const std::string opts = readOptions(m, &o);
        note(iface.substr(iface.rfind('.') + 1) + ".CreateSession " + opts);
        const std::string session = std::string(kPath) + "/session/" + senderPart(m) + "/" + o["session_handle_token"];
        g_sessions[session] = Session{sd_bus_message_get_sender(m), rd, false};
        return requestCall(m, o["handle_token"], 0,
                           [&](sd_bus_message* s) { sd_bus_message_append(s, "{sv}", "session_handle", "s", session.c_str()); });
    }
    const char* sessionArg = nullptr;
    if (sd_bus_message_read(m, "o", &sessionArg) < 0) return sd_bus_error_set(err, "org.freedesktop.DBus.Error.InvalidArgs", "no session");
    const std::string session = sessionArg;
    if (!ownSession(m, session)) {
        note(member + " on a session the caller does not own: " + session);
        return sd_bus_error_set(err, "org.freedesktop.DBus.Error.AccessDenied", "not your session");
    }
    Session& s = g_sessions[session];
    if (member == "SelectDevices" || member == "SelectSources") {
        std::map<std::string, std::string> o;
        const std::string opts = readOptions(m, &o);
        note(iface.substr(iface.rfind('.') + 1) + "." + member + " " + opts);
        return requestCall(m, o["handle_token"], 0, nullptr);
    }
    if (member == "Start") {
        const char* parent = nullptr;
        sd_bus_message_read(m, "s", &parent);
        std::map<std::string, std::string> o;
        const std::string opts = readOptions(m, &o);
        note(iface.substr(iface.rfind('.') + 1) + ".Start " + opts);
        s.started = true;
        const uint32_t node = g_screen.command.empty() ? kFakeNode : g_screen.node.load();
        const bool remote = s.remoteDesktop;
        return requestCall(m, o["handle_token"], 0, [&](sd_bus_message* r) {
            sd_bus_message_open_container(r, 'e', "sv");
            sd_bus_message_append(r, "s", "streams");
            sd_bus_message_open_container(r, 'v', "a(ua{sv})");
            sd_bus_message_open_container(r, 'a', "(ua{sv})");
            sd_bus_message_open_container(r, 'r', "ua{sv}");
            sd_bus_message_append(r, "u", node);
            sd_bus_message_open_container(r, 'a', "{sv}");
            sd_bus_message_append(r, "{sv}", "source_type", "u", 1u);
            sd_bus_message_open_container(r, 'e', "sv");
            sd_bus_message_append(r, "s", "size");
            sd_bus_message_open_container(r, 'v', "(ii)");
            sd_bus_message_append(r, "(ii)", g_screen.w, g_screen.h);
            sd_bus_message_close_container(r);
            sd_bus_message_close_container(r);
            sd_bus_message_close_container(r);
            sd_bus_message_close_container(r);
            sd_bus_message_close_container(r);
            sd_bus_message_close_container(r);
            sd_bus_message_close_container(r);
            if (remote) sd_bus_message_append(r, "{sv}", "devices", "u", 3u);
            sd_bus_message_append(r, "{sv}", "restore_token", "s", "standin-restore-token");
        });
    }
    if (member == "OpenPipeWireRemote") {
        readOptions(m);
        note("OpenPipeWireRemote");
        int fd = -1;
        if (g_screen.command.empty()) {
            int pair[2];
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
            close(pair[1]);
            fd = pair[0];
        } else {
            fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            const char* rt = getenv("XDG_RUNTIME_DIR");
            std::snprintf(a.sun_path, sizeof(a.sun_path), "%s/pipewire-0", rt ? rt : "/tmp");
            connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        }
        const int r = sd_bus_reply_method_return(m, "h", fd);
        close(fd);
        return r;
    }
    if (rd && member.rfind("Notify", 0) == 0) {
        readOptions(m);
        std::string args;
        if (member == "NotifyPointerMotionAbsolute") {
            uint32_t stream = 0;
            double x = 0, y = 0;
            sd_bus_message_read(m, "udd", &stream, &x, &y);
            char t[128];
            std::snprintf(t, sizeof(t), "stream=%u x=%.1f y=%.1f", stream, x, y);
            args = t;
        } else if (member == "NotifyPointerButton" || member == "NotifyKeyboardKeycode" || member == "NotifyKeyboardKeysym") {
            int32_t code = 0;
            uint32_t state = 0;
            sd_bus_message_read(m, "iu", &code, &state);
            args = "code=" + std::to_string(code) + " state=" + std::to_string(state);
        } else if (member == "NotifyPointerAxisDiscrete") {
            uint32_t axis = 0;
            int32_t steps = 0;
            sd_bus_message_read(m, "ui", &axis, &steps);
            args = "axis=" + std::to_string(axis) + " steps=" + std::to_string(steps);
        }
        note(member + " " + args + (s.started ? "" : " (before Start)"));
        return sd_bus_reply_method_return(m, "");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: portal-standin LOG [--screen-command CMD] [--size WxH]\n");
        return 2;
    }
    g_log = std::fopen(argv[1], "a");
    if (!g_log) return 2;
    g_screen.w = 1280;
    g_screen.h = 720;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--screen-command") g_screen.command = argv[i + 1];
        if (a == "--size") std::sscanf(argv[i + 1], "%dx%d", &g_screen.w, &g_screen.h);
    }
    struct sigaction sa {};
    sa.sa_handler = [](int) { g_stop = true; };
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    if (!g_screen.command.empty() && !startScreen()) {
        std::fprintf(stderr, "portal-standin: no PipeWire stream\n");
        return 1;
    }
    if (sd_bus_open_user(&g_bus) < 0) return 1;
    sd_bus_slot* slot = nullptr;
    sd_bus_add_fallback(g_bus, &slot, "/org/freedesktop/portal/desktop", onCall, nullptr);
    if (sd_bus_request_name(g_bus, "org.freedesktop.portal.Desktop", 0) < 0) {
        std::fprintf(stderr, "portal-standin: the portal's name is taken\n");
        return 1;
    }
    note("ready");
    while (!g_stop) {
        int r = sd_bus_process(g_bus, nullptr);
        if (r < 0) break;
        if (r > 0) continue;
        sd_bus_wait(g_bus, 200'000);
    }
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(g_bus);
    stopScreen();
    return 0;
}
