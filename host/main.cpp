// The host's start-up sequence, then the local web server on this thread; each system's entry
// point (main_win.cpp, main_linux.cpp) calls run().
#include <algorithm>

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/net.h"
#include "host/audio/mic.h"
#include "host/audio/system_audio.h"
#include "host/audio/viewer_hooks.h"
#include "host/core/autostart.h"
#include "host/core/autostart_request.h"
#include "host/core/config.h"
#include "host/core/diag.h"
#include "host/core/integrity.h"
#include "host/core/log.h"
#include "host/core/platform.h"
#include "host/core/safe.h"
#include "host/core/startup.h"
#include "host/core/state.h"
#include "host/input/clipboard.h"
#include "host/input/pad.h"
#include "host/input/viewer_hooks.h"
#include "host/link/acceptor.h"
#include "host/link/discovery.h"
#include "host/link/hub.h"
#include "host/link/lan_ips.h"
#include "host/link/pairing.h"
#include "host/link/services.h"
#include "host/link/usb.h"
#include "host/link/viewer.h"
#include "host/picture/capture.h"
#include "host/picture/delta.h"
#include "host/picture/encode.h"
#include "host/picture/grab.h"
#include "host/picture/monitors.h"
#include "host/run.h"
#include "host/ui/web.h"
#include "host/ui/window.h"
#include "host/video/publish.h"
#include "host/video/supervisor.h"
#include "host/video/publish.h"
#include "host/video/video_link.h"
#include "host/vr/driver_link.h"
#include "host/vr/setup.h"
#include "host/vr/unregister_all.h"
#include "host/vr/vr_state.h"

namespace zc {
namespace {

constexpr uint16_t kViewerPort = 7420;

// The viewer link reaches the other subsystems only through these hooks.
void wireViewerServices() {
    ViewerServices& svc = viewerServices();
    svc.monitorCount = [] { return monitors().size(); };
    svc.deltaSender = [](const Writer& w, std::shared_ptr<AckQueue> acks, std::shared_ptr<DoneSignal> done) {
        deltaSender(w, *acks, *done);
    };
    useInputServices(svc);
    useAudioServices(svc);
    wireVideoServices(svc);
    svc.vrAvailable = [] { return vrAvailable(); };
    svc.vrSetEnabled = [](VrFlag viewer, const Writer& w, const std::array<uint8_t, 8>& cfg) {
        vrSetEnabled(viewer, w, Bytes(cfg.begin(), cfg.end()));
    };
    svc.logVRInput = [](const Bytes& record) { logVRInput(record); };
    svc.vrToDriver = [](uint8_t type, const Bytes& payload) { vrToDriver(type, payload); };
    svc.vrViewerGone = [](VrFlag viewer) { vrViewerGone(viewer); };
    svc.vrTracking = [](VrFlag viewer, const Bytes& record) { vrTracking(viewer, record); };
    svc.wakeCapture = [] { wakeCapture(); };
}

DiagSources diagSources() {
    DiagSources d;
    d.msgCount = [](int type) { return msgCounts[type].load(); };
    d.clients = [] { return int64_t(HostState.clients.load()); };
    d.videoActive = [] { return videoActive(); };
    d.vrEnabled = [] { return vrIsEnabled(); };
    d.driverConnected = [] { return vrDriverConnected(); };
    d.usb = [] {
        UsbState u = usbStatus();
        return u.state + "/" + u.serial;
    };
    d.verified = [] { return filesVerified.load(); };
    d.framesPublished = [] { return framesPublished.load(); };
    d.captureRate = [] { return capturePace().rate(); };
    d.micDroppedMs = [] { return micDroppedMs(); };
    d.refined = [] {
        return DiagSources::Refined{HostState.refinedBands.load(), HostState.refinedPictures.load(),
                                    HostState.refinedBytes.load()};
    };
    return d;
}

// The capture status, and beside it what the page must say besides (clipboard sync off).
std::string statusLine(const std::string& pageNote) {
    const std::string line = captureStatusText();
    return pageNote.empty() ? line : line + " \u2014 " + pageNote;
}

WebDeps webDeps(const std::string& pageNote) {
    WebDeps d;
    d.monitorCount = [] { return int(monitors().size()); };
    d.captureStatus = [pageNote] { return statusLine(pageNote); };
    d.captureMethod = [] { return captureMethodName(); };
    d.lanIPs = [] { return lanIPs(); };
    d.newPin = [] { return newPin(); };
    d.showWindow = [] { postShowWindow(); };
    d.captureRate = [] { return capturePace().rate(); };
    d.grabs = [] { return capturePace().grabs.load(); };
    d.settingsApplied = [] { wakeCapture(); };
    return d;
}

UiHost uiHost(const std::string& pageNote) {
    UiHost h;
    h.save = [] { saveConfigLocked(); };
    h.newPin = [] { return newPin(); };
    h.monitorCount = [] { return int(monitors().size()); };
    h.captureStatus = [pageNote] { return statusLine(pageNote); };
    h.lanIPs = [] { return lanIPs(); };
    h.setClipboard = [](const std::string& s) { setClipboard(s); };
    h.usbWake = [] { usbWake(); };
    h.settingsChanged = [] { wakeCapture(); };
    h.autostartOn = [] { return autostartOn(); };
    h.setAutostart = [](bool on) {
        setAutostart(on);
        return autostartEnabled.load();
    };
    h.logFolder = [] { return logDir(); };
    h.stopEncoder = [] { stopFFmpeg(); };
    h.closeGamepad = [] { padClose(); };
    h.exit = [](int status) { hostExit(status); };
    h.videoViewers = [] { return int(videoViewers.load()); };
    h.videoInfo = [] { return videoInfo(); };
    h.usbState = [] { return usbStatus().state; };
    return h;
}

}  // namespace

int run(const std::vector<std::string>& args, const HostSystem& sys) {
    // The uninstaller's step: it must not meet the running copy's single-instance mutex, ports
    // or log, so it is handled before all of them.
    if (sys.vr && std::find(args.begin(), args.end(), "--unregister-vr") != args.end())
        return unregisterVRDriver().empty() ? 0 : 1;
    if (sys.vr && std::find(args.begin(), args.end(), "--unregister-vr-all-users") != args.end())
        return unregisterVRDriverAllUsersCommand();
    if (std::find(args.begin(), args.end(), "--quit") != args.end()) return quitCommand();
    // The installer's logon entry runs for every user at every logon: only a user for whom this
    // installation's "Start with Windows" is still new gets a host from it, and nobody sees it
    // end, not even a host that is already running (its window stays as it is).
    const bool logonEntry = std::find(args.begin(), args.end(), kAutostartRequestArg) != args.end();
    if (logonEntry && !autostartRequestPending(exeDir(), dataDir())) return 0;
    if (alreadyRunning()) {
        // A start at login ("--background") that finds the host running already (the session
        // started it twice, or the user did before the session did) has nothing to show: it
        // must not pop the page or the window up at every login (the installer's logon entry
        // carries "--background" too).
        if (std::find(args.begin(), args.end(), "--background") == args.end()) askToShow();
        return 0;
    }
    boostSelf();
    checkIntegrity();
    if (sys.vr && filesVerified) startVRServer();
    openLog(logDir());
    logLine(startLine(sys.os));
    if (!filesVerified)
        logLine("WARNING: integrity check failed before logging was set up; video/VR/gamepad are disabled");
    if (!sys.sessionNote.empty()) {
        logLine(sys.sessionNote);
        std::fprintf(stderr, "%s\n", sys.sessionNote.c_str());
    }

    try {
        HostState.pin = newPin();
        loadConfig();
        CommandLine cmd = parseArgs(args);
        if (cmd.pin) HostState.pin = *cmd.pin;
        saveConfigLocked();
        applyAutostartRequest(exeDir(), dataDir());
        setDpiAware();
        refreshMonitors();
        wireViewerServices();
        if (!sys.vr) viewerServices().vrAvailable = nullptr;

        if (sys.beforeCapture) sys.beforeCapture();
        startCapture();
        go([] { audioLoop(); });  // its own guard
        go([] { clipboardLoop(); });
        goSafe("discovery", [] { discovery(); });

        std::string err;
        TcpListener viewers = TcpListener::listen("", kViewerPort, &err);
        if (!viewers.valid()) {
            const HandOverOutcome o = handOver([&] {
                viewers = TcpListener::listen("", kViewerPort, &err);
                return viewers.valid();
            });
            if (o == HandOverOutcome::otherAccount) {
                // This account's own log and terminal: the other user's host is not touched.
                logLine(kOtherAccountStartText);
                printLine(kOtherAccountStartText);
            }
            if (o != HandOverOutcome::listening) hostExit(0);
        }
        auto listener = std::make_shared<TcpListener>(std::move(viewers));
        goSafe("ui", [background = cmd.background, host = uiHost(sys.pageNote)] { startUI(background, host); });
        goSafe("usb", [] { usbLoop(); });
        startDiag(diagSources());
        goSafe("video", [] { videoSupervisor(); });
        go([listener] { acceptViewers(*listener); });

        WebDeps web = webDeps(sys.pageNote);
        if (!sys.pageAutostartLabel.empty()) {
            web.autostartLabel = sys.pageAutostartLabel;
            web.autostartOn = [] { return autostartOn(); };
            web.setAutostart = [](bool on) {
                setAutostart(on);
                return autostartEnabled.load();
            };
        }
        logLine(startupAddressLine(kHostVersion, lanIPs()));
        serveWeb(web);
        logf("web server: cannot serve 127.0.0.1:{}", kWebPort);
        hostExit(1);
    } catch (const std::exception& e) {
        logf("*** PANIC in main: {}\n{}", e.what(), stackTrace());
        throw;
    }
}

}  // namespace zc
