#include "host/link/usb.h"

#include <mutex>

#include "base/files.h"
#include "base/process.h"

namespace zc {

namespace {

std::mutex g_usbLock;
UsbState g_usb;
Wake g_usbWake;

std::vector<std::string> fieldsOf(const std::string& line) {
    std::vector<std::string> f;
    size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < line.size()) {
        while (i < line.size() && space(line[i])) i++;
        size_t j = i;
        while (j < line.size() && !space(line[j])) j++;
        if (j > i) f.push_back(line.substr(i, j - i));
        i = j;
    }
    return f;
}

}  // namespace

UsbState usbStatus() {
    std::lock_guard<std::mutex> g(g_usbLock);
    return g_usb;
}

void setUSB(const std::string& state, const std::string& serial) {
    std::lock_guard<std::mutex> g(g_usbLock);
    g_usb.state = state;
    g_usb.serial = serial;
}

std::string adbPath() {
    std::string dir = exeDir();
    if (!dir.empty()) {
        std::string beside = joinPath(dir, adbFileName());
        if (fileExists(beside)) return beside;
    }
    return findOnPath("adb");
}

AdbResult runAdb(const std::string& path, const std::vector<std::string>& args, Millis limit) {
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = runProgram(argv, limit);
    AdbResult out;
    out.output = r.out + r.err;
    if (!r.started)
        out.error = "cannot start adb: " + r.startError;
    else if (r.timedOut)
        out.error = "adb killed after " + std::to_string(limit.count()) + " ms";
    else if (r.exitCode != 0)
        out.error = "adb exited with status " + std::to_string(r.exitCode);
    return out;
}

DeviceListing parseDevices(const std::string& listing) {
    DeviceListing d;
    size_t start = 0;
    while (start <= listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        auto f = fieldsOf(listing.substr(start, end - start));
        if (f.size() == 2) {
            if (f[1] == "device" && d.serial.empty()) d.serial = f[0];
            else if (f[1] == "unauthorized") d.unauthorized = true;
        }
        start = end + 1;
    }
    return d;
}

UsbState usbScan(const std::string& adb) {
    UsbState s;
    if (adb.empty()) {
        s.state = "noadb";
    } else {
        // A failing "devices" run may still have printed a usable listing.
        DeviceListing d = parseDevices(runAdb(adb, {"devices"}).output);
        if (!d.serial.empty()) {
            s.serial = d.serial;
            AdbResult list = runAdb(adb, {"-s", d.serial, "reverse", "--list"});
            s.state = "ready";
            if (list.output.find("tcp:7420") == std::string::npos &&
                !runAdb(adb, {"-s", d.serial, "reverse", "tcp:7420", "tcp:7420"}).error.empty())
                s.state = "error";
        } else {
            s.state = d.unauthorized ? "unauth" : "none";
        }
    }
    setUSB(s.state, s.serial);
    return s;
}

UsbState usbScan() { return usbScan(adbPath()); }

void usbWake() { g_usbWake.notify(); }

void usbLoop(const UsbLoopOptions& opt) {
    for (;;) {
        if (opt.stop && opt.stop->closed()) return;
        usbScan(opt.findAdb());
        if (opt.stop && opt.stop->closed()) return;
        // A wake-up that came while the scan ran is still pending here, so it costs exactly one
        // more scan however many arrived.
        g_usbWake.waitFor(opt.period);
    }
}

void usbLoop() { usbLoop(UsbLoopOptions{}); }

}  // namespace zc
