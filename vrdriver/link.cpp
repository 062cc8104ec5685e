#include "vrdriver/link.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "base/bytes.h"
#include "base/net.h"
#include "vrdriver/devices.h"
#include "vrdriver/dlog.h"
#include "vrdriver/driver_state.h"
#include "vrdriver/link_parser.h"
#include "vrdriver/vr_host.h"

namespace zc::vrd {

namespace {
std::mutex g_sendMx;
std::condition_variable g_sendCv;
std::deque<LinkMessage> g_sendQ;

std::mutex g_trkMx;
TrackPacket g_trk;

// The connection while it is up. Shared so the send thread can write on it while the network
// thread may drop it; the socket closes when the last holder lets go.
std::mutex g_connMx;
std::shared_ptr<TcpConn> g_conn;

// The reconnect pause, woken by stopLinkThreads.
std::mutex g_pauseMx;
std::condition_variable g_pauseCv;

float g_lastIpd = 0;  // network thread only

constexpr size_t kReceiveChunk = 65536;
}  // namespace

LinkMessage linkFrame(uint8_t type, const void* payload, size_t n) {
    LinkMessage m;
    m.reserve(5 + n);
    m.push_back(type);
    putU32(m, uint32_t(n));
    if (n) m.insert(m.end(), static_cast<const uint8_t*>(payload), static_cast<const uint8_t*>(payload) + n);
    return m;
}

void queueSend(LinkMessage msg) {
    {
        std::lock_guard<std::mutex> lk(g_sendMx);
        if (g_sendQ.size() >= kSendQueueMax) {
            if (!g_sendQ.front().empty() && g_sendQ.front()[0] == 'F') g_needKey.store(true);
            g_sendQ.pop_front();
        }
        g_sendQ.push_back(std::move(msg));
    }
    g_sendCv.notify_one();
}

std::vector<LinkMessage> sendQueueSnapshot() {
    std::lock_guard<std::mutex> lk(g_sendMx);
    return {g_sendQ.begin(), g_sendQ.end()};
}

void clearSendQueue() {
    std::lock_guard<std::mutex> lk(g_sendMx);
    g_sendQ.clear();
}

void handleEnable(const uint8_t* p) {
    bool enable = p[0] != 0;
    int fps = p[1];
    int hevcByte = p[2];
    bool hevc = hevcByte != 0;
    bool refreshOnly = p[3] != 0;
    uint32_t kbps = getU32(p + 4);
    bool valid = kbps >= 5000 && kbps <= 400000;

    if (refreshOnly && enable && g_encOn.load()) {
        g_needKey.store(true);
        return;
    }
    int32_t oldRate = g_kbps.load();
    int32_t rate = valid ? int32_t(kbps) : oldRate;
    if (enable && g_encOn.load() && g_hevc.load() == int32_t(hevc)) {
        g_hevc.store(hevc ? 1 : 0);
        g_kbps.store(rate);
        if (rate != oldRate) g_cfgGen.fetch_add(1);
    } else {
        g_hevc.store(hevc ? 1 : 0);
        g_kbps.store(rate);
        g_cfgGen.fetch_add(1);
    }
    g_needKey.store(true);
    g_encOn.store(enable);
    dlog("enable=%d %d fps hevc=%d %u kbps", enable ? 1 : 0, fps, hevcByte, unsigned(kbps));
}

void handleHostFrame(uint8_t type, const uint8_t* payload, uint32_t length) {
    switch (type) {
    case 'Q':
        if (length < kTrackPacketSize) return;
        {
            TrackPacket t = decodeTrackPacket(payload);
            std::lock_guard<std::mutex> lk(g_trkMx);
            g_trk = t;
        }
        applyTracking();
        return;
    case 'E':
        if (length < 8) return;
        handleEnable(payload);
        return;
    case 'K':
        g_needKey.store(true);
        return;
    default:
        return;
    }
}

TrackPacket trackSnapshot() {
    std::lock_guard<std::mutex> lk(g_trkMx);
    return g_trk;
}

void resetEyeDistance() { g_lastIpd = 0; }

void applyPose(uint32_t index, const float p[7], bool valid) {
    vr::IVRServerDriverHost* host = vrServerHost();
    if (!host) return;
    vr::DriverPose_t pose{};
    pose.qWorldFromDriverRotation.w = 1;
    pose.qDriverFromHeadRotation.w = 1;
    for (int i = 0; i < 3; i++) pose.vecPosition[i] = p[i];
    pose.qRotation.w = p[6];
    pose.qRotation.x = p[3];
    pose.qRotation.y = p[4];
    pose.qRotation.z = p[5];
    pose.result = valid ? vr::TrackingResult_Running_OK : vr::TrackingResult_Uninitialized;
    pose.poseIsValid = valid;
    pose.deviceIsConnected = valid;
    host->TrackedDevicePoseUpdated(index, pose, uint32_t(sizeof pose));
}

void applyTracking() {
    TrackPacket t = trackSnapshot();
    const uint32_t hmd = g_hmdId.load(std::memory_order_acquire);
    if (hmd != kNoDevice) {
        float p[7] = {t.pos[0], t.pos[1], t.pos[2], t.rot[0], t.rot[1], t.rot[2], t.rot[3]};
        applyPose(hmd, p, true);
        if (std::fabs(t.ipd - g_lastIpd) > 0.0005f && t.ipd > 0.04f && t.ipd < 0.09f) {
            g_lastIpd = t.ipd;
            if (vr::IVRServerDriverHost* host = vrServerHost()) {
                vr::HmdMatrix34_t left{}, right{};
                for (int i = 0; i < 3; i++) left.m[i][i] = right.m[i][i] = 1;
                left.m[0][3] = -t.ipd / 2;
                right.m[0][3] = t.ipd / 2;
                host->SetDisplayEyeToHead(hmd, left, right);
            }
        }
    }
    g_ctrl[0].update(t.hands[0], (t.flags & 1) != 0);
    g_ctrl[1].update(t.hands[1], (t.flags & 2) != 0);
}

void stopLinkThreads() {
    {
        std::lock_guard<std::mutex> lk(g_connMx);
        g_run.store(false);
        if (g_conn) g_conn->shutdownBoth();
    }
    { std::lock_guard<std::mutex> lk(g_sendMx); }
    g_sendCv.notify_all();
    { std::lock_guard<std::mutex> lk(g_pauseMx); }
    g_pauseCv.notify_all();
}

bool linkConnected() {
    std::lock_guard<std::mutex> lk(g_connMx);
    return g_conn != nullptr;
}

void sendThread() {
    while (g_run.load()) {
        LinkMessage msg;
        {
            std::unique_lock<std::mutex> lk(g_sendMx);
            g_sendCv.wait_for(lk, std::chrono::milliseconds(200), [] { return !g_sendQ.empty() || !g_run.load(); });
            if (g_sendQ.empty()) continue;
            msg = std::move(g_sendQ.front());
            g_sendQ.pop_front();
        }
        std::shared_ptr<TcpConn> conn;
        {
            std::lock_guard<std::mutex> lk(g_connMx);
            conn = g_conn;
        }
        if (!conn) continue;
        // A failed write leaves the rest of this message unsent; the network thread sees the
        // broken connection in its receive.
        conn->writeAll(msg.data(), msg.size(), kForever);
    }
}

TcpConn connectToHost(uint16_t port) {
    TcpConn c = TcpConn::connect("127.0.0.1", port, Millis(1000));
    c.setNoDelay(true);
    return c;
}

void netThread(uint16_t port) {
    netInit();
    std::vector<uint8_t> chunk(kReceiveChunk);
    while (g_run.load()) {
        TcpConn c = connectToHost(port);
        if (!c.valid()) {
            std::unique_lock<std::mutex> lk(g_pauseMx);
            g_pauseCv.wait_for(lk, std::chrono::milliseconds(1000), [] { return !g_run.load(); });
            continue;
        }
        auto conn = std::make_shared<TcpConn>(std::move(c));
        {
            // Published under the same lock stopLinkThreads takes, so a stop that comes now
            // either sees this connection (and shuts it) or is seen here.
            std::lock_guard<std::mutex> lk(g_connMx);
            if (!g_run.load()) break;
            g_conn = conn;
        }
        dlog("connected to Zephyrcast app");
        clearSendQueue();
        LinkParser parser;
        while (g_run.load()) {
            size_t n = conn->readSome(chunk.data(), chunk.size(), kForever);
            if (n == 0) break;
            parser.feed(chunk.data(), n, handleHostFrame);
        }
        {
            std::lock_guard<std::mutex> lk(g_connMx);
            g_conn.reset();
        }
        g_encOn.store(false);
        conn->shutdownBoth();
        conn.reset();
        dlog("disconnected from Zephyrcast app");
    }
}

}  // namespace zc::vrd
