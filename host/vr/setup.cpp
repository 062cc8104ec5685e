#include "host/vr/setup.h"

#include <cctype>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "base/process.h"
#include "host/core/log.h"
#include "host/core/safe.h"
#include "host/core/state.h"
#include "host/vr/driver_link.h"
#include "host/vr/vr_state.h"

namespace zc {

namespace {

constexpr const char* kSteamVrUrl = "steam://rungameid/250820";
const char* const kSteamVrProcesses[] = {"vrmonitor.exe", "vrdashboard.exe", "vrcompositor.exe", "vrserver.exe",
                                         "vrstartup.exe"};

// Counts running set-up tasks so tests can wait for them to end.
std::mutex g_taskMx;
std::condition_variable g_taskCv;
int g_tasks = 0;

bool windowsPaths() { return pathSep() == '\\'; }

// A program of the system folder by full path, so no folder earlier on the search path (or
// the current one) can stand in for it.
std::string systemProgram(const std::string& configured, const std::string& name) {
    if (!configured.empty()) return configured;
    if (!windowsPaths()) return name;
    std::string root = getEnv("SystemRoot");
    if (root.empty()) root = "C:\\Windows";
    return joinPath(joinPath(root, "System32"), name + ".exe");
}

std::string localAppData() {
    const VrSetupEnv& env = vrSetupEnv();
    return env.localAppData ? env.localAppData() : getEnv("LOCALAPPDATA");
}

// The set-up's texts go to whoever owns VR when each is sent: the viewer that started the task
// may have left, come back, or been taken over by another viewer meanwhile.
void tellOwner(const char* text) {
    Writer w;
    {
        std::lock_guard<std::mutex> g(VRState.lock);
        if (VRState.hasOwner) w = VRState.ownerWriter;
    }
    if (w) w(*frameMessage('I', text, std::strlen(text)));
}

void setupTask() {
    struct End {
        ~End() {
            {
                std::lock_guard<std::mutex> g(VRState.lock);
                VRState.starting = false;
            }
            std::lock_guard<std::mutex> g(g_taskMx);
            --g_tasks;
            g_taskCv.notify_all();
        }
    } end;

    const VrSetupEnv& env = vrSetupEnv();
    stopSteamVR();
    std::string err = installVRDriver();
    if (!err.empty()) {
        logLine("VR driver setup: " + err);
        // Nothing can connect now; left on, VR would keep the desktop video stopped for nothing.
        {
            std::lock_guard<std::mutex> g(VRState.lock);
            VRState.enabled = false;
        }
        tellOwner(kVrNotInstalled);
        return;
    }
    tellOwner("vr=starting");
    launchSteamVR();
    for (int i = 0; i < env.waitTries; ++i) {
        std::this_thread::sleep_for(env.waitTick);
        if (!vrDriverConnected()) continue;
        bool enabled;
        Bytes cfg;
        {
            std::lock_guard<std::mutex> g(VRState.lock);
            enabled = VRState.enabled;
            cfg = VRState.enableCfg;
        }
        if (enabled) {
            vrToDriver('E', cfg);
            tellOwner("vr=1");
        }
        return;
    }
    tellOwner(kVrDidNotStart);
}

}  // namespace

VrSetupEnv& vrSetupEnv() {
    static VrSetupEnv env;
    return env;
}

std::string vrDriverFolder() {
    std::string dir = vrSetupEnv().hostDir;
    if (dir.empty()) dir = exeDir();
    return joinPath(joinPath(dir, "vrdriver"), "zephyrcast");
}

bool vrAvailable() { return fileExists(joinPath(vrDriverFolder(), "driver.vrdrivermanifest")); }

void vrSetEnabled(VrFlag viewer, const Writer& writer, const Bytes& payload) {
    if (payload.empty()) return;
    const bool on = payload[0] != 0;
    bool driver, startTask = false;
    {
        std::lock_guard<std::mutex> g(VRState.lock);
        if (!on) {
            // Only the owner, or anyone while there is none, switches VR off.
            if (VRState.hasOwner && VRState.owner != viewer) return;
            VRState.enabled = false;
            VRState.ownerWriter = nullptr;
            VRState.owner = 0;
            VRState.hasOwner = false;
        } else {
            // A later request from another viewer takes VR over.
            VRState.ownerWriter = writer;
            VRState.owner = viewer;
            VRState.hasOwner = true;
            VRState.enabled = true;
            VRState.enableCfg = payload;
        }
        driver = VRState.driverConn != nullptr;
        // Decided in the same locked section that recorded the request, so two requests at
        // once start one task. Without verified files the driver on disk is the one the check
        // rejected: nothing is set up.
        if (on && !driver && !VRState.starting && filesVerified.load()) {
            VRState.starting = true;
            startTask = true;
        }
    }
    if (!on || driver) {
        vrToDriver('E', payload);
        if (on && payload.size() >= 4 && payload[3] == 0 && writer) writer(*frameMessage('I', "vr=1", 4));
        return;
    }
    if (!startTask) return;  // a running task picks up the new enableCfg
    {
        std::lock_guard<std::mutex> g(g_taskMx);
        ++g_tasks;
    }
    std::thread([] { safe("vr setup", setupTask); }).detach();
}

bool vrSetupIdle(Millis limit) {
    std::unique_lock<std::mutex> g(g_taskMx);
    return g_taskCv.wait_for(g, limit, [] { return g_tasks == 0; });
}

std::string cleanPath(const std::string& p) {
    const bool win = windowsPaths();
    const char sep = pathSep();
    auto isSep = [&](char c) { return c == '/' || (win && c == '\\'); };
    std::string prefix;
    size_t i = 0;
    if (win && p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) {
        prefix = p.substr(0, 2);
        i = 2;
    }
    bool rooted = i < p.size() && isSep(p[i]);
    if (win && prefix.empty() && p.size() >= 2 && isSep(p[0]) && isSep(p[1])) prefix = std::string(2, sep);  // UNC
    std::vector<std::string> parts;
    while (i < p.size()) {
        while (i < p.size() && isSep(p[i])) ++i;
        size_t j = i;
        while (j < p.size() && !isSep(p[j])) ++j;
        std::string e = p.substr(i, j - i);
        i = j;
        if (e.empty() || e == ".") continue;
        if (e == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(e);
            continue;
        }
        parts.push_back(e);
    }
    std::string out = prefix;
    if (rooted && (prefix.size() != 2 || prefix[0] != sep)) out.push_back(sep);
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out.push_back(sep);
        out += parts[k];
    }
    if (out.empty()) out = ".";
    return out;
}

void clearSafeModeBlock(const JsonValue& paths) {
    auto cfg = paths.fields.find("config");
    if (!paths.isObject() || cfg == paths.fields.end() || !cfg->second.isArray()) return;
    for (const JsonValue& entry : cfg->second.items) {
        if (!entry.isString()) continue;
        std::string file = joinPath(entry.text, "steamvr.vrsettings");
        std::string text;
        JsonValue doc;
        if (!readFileText(file, text) || !parseJson(text, doc) || !doc.isObject()) continue;
        bool changed = false;
        for (const char* section : {"driver_zephyrcast", "zephyrcast"}) {
            auto s = doc.fields.find(section);
            if (s != doc.fields.end() && s->second.isObject()) changed |= s->second.fields.erase("blocked_by_safe_mode") > 0;
        }
        auto s = doc.fields.find("steamvr");
        if (s != doc.fields.end() && s->second.isObject()) {
            for (const char* key : {"blocked_by_safe_mode", "driver_zephyrcast_blocked"})
                changed |= s->second.fields.erase(key) > 0;
        }
        if (!changed) continue;
        std::string out = writeJsonTabs(doc);
        writeFile(file, out.data(), out.size(), 0644);
        logLine("cleared SteamVR safe-mode block for our driver in " + file);
    }
}

std::string installVRDriver() {
    const std::string folder = vrDriverFolder();
    const std::string manifest = joinPath(folder, "driver.vrdrivermanifest");
    if (!fileExists(manifest)) return manifest + ": the file does not exist";
    const std::string lad = localAppData();
    if (lad.empty()) return "LOCALAPPDATA is empty: the file does not exist";
    const std::string pathsFile = joinPath(joinPath(lad, "openvr"), "openvrpaths.vrpath");
    std::string before, err;
    if (!readFileText(pathsFile, before, &err)) return err.empty() ? "cannot read " + pathsFile : err;
    JsonValue doc;
    if (!parseJson(before, doc, &err)) return pathsFile + ": " + err;
    if (!doc.isObject()) return pathsFile + ": not a JSON object";

    clearSafeModeBlock(doc);

    JsonValue& list = doc.fields["external_drivers"];
    if (list.isArray()) {
        const std::string want = cleanPath(folder);
        for (const JsonValue& e : list.items)
            if (e.isString() && cleanPath(e.text) == want) return "";
    } else {
        list = JsonValue{};
        list.kind = JsonValue::Kind::array;
    }
    list.items.push_back(JsonValue::str(folder));

    const std::string out = writeJsonTabs(doc);
    std::string berr;
    if (!writeFile(pathsFile + ".zc.bak", before.data(), before.size(), 0644, &berr))
        logLine("backup of openvrpaths failed: " + berr);
    logLine("registering SteamVR driver: " + folder);
    if (!writeFile(pathsFile, out.data(), out.size(), 0644, &err)) return err.empty() ? "cannot write " + pathsFile : err;
    return "";
}

std::string unregisterVRDriver() {
    const std::string lad = localAppData();
    if (lad.empty()) return "";
    const std::string pathsFile = joinPath(joinPath(lad, "openvr"), "openvrpaths.vrpath");
    if (!fileExists(pathsFile)) return "";
    std::string before, err;
    if (!readFileText(pathsFile, before, &err)) return err.empty() ? "cannot read " + pathsFile : err;
    JsonValue doc;
    if (!parseJson(before, doc, &err)) return pathsFile + ": " + err;
    if (!doc.isObject()) return pathsFile + ": not a JSON object";
    auto list = doc.fields.find("external_drivers");
    if (list == doc.fields.end() || !list->second.isArray()) return "";
    const std::string ours = cleanPath(vrDriverFolder());
    const size_t n = std::erase_if(list->second.items,
                                   [&](const JsonValue& e) { return e.isString() && cleanPath(e.text) == ours; });
    if (n == 0) return "";
    const std::string out = writeJsonTabs(doc);
    // Unlike registering, nothing is changed without a copy to go back to.
    if (!writeFile(pathsFile + ".zc.bak", before.data(), before.size(), 0644, &err))
        return err.empty() ? "cannot write " + pathsFile + ".zc.bak" : err;
    if (!writeFile(pathsFile, out.data(), out.size(), 0644, &err)) return err.empty() ? "cannot write " + pathsFile : err;
    return "";
}

void stopSteamVR() {
    const VrSetupEnv& env = vrSetupEnv();
    const std::string taskkill = systemProgram(env.taskkill, "taskkill");
    for (const char* name : kSteamVrProcesses) runProgram({taskkill, "/F", "/IM", name}, env.programLimit);
    std::this_thread::sleep_for(env.afterStop);
}

void launchSteamVR() {
    const VrSetupEnv& env = vrSetupEnv();
    ProcessOptions opt;
    opt.pipeStdout = false;
    opt.collectStderr = false;
    std::string err;
    // Not waited for: the handler of the steam: address decides how long it lives.
    auto p = Process::start({systemProgram(env.rundll32, "rundll32"), "url.dll,FileProtocolHandler", kSteamVrUrl}, opt,
                            &err);
    if (!p) logLine("could not start SteamVR: " + err);
}

}  // namespace zc
