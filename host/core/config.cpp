#include "host/core/config.h"

#include <nlohmann/json.hpp>
#include <functional>
#include <optional>

#include "base/files.h"
#include "host/core/json_text.h"

namespace zc {

namespace {

using Json = nlohmann::ordered_json;

// The file record; every field starts at its zero value.
struct SavedConfig {
    int64_t Ver = 0;
    std::string Pin;
    Settings S{0, 0, 0, 0, false};
    bool Control = false;
    std::string ScreenRestoreToken;
};

bool asciiEqualFold(const std::string& a, const char* b) {
    size_t n = std::char_traits<char>::length(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Field decoders follow the strict typed decoding the file has always had: a value of the
// wrong type is an error for the whole file, and null leaves the field as it is.
bool decodeInt(const Json& v, int64_t& out) {
    if (v.is_null()) return true;
    if (v.is_number_integer() && !v.is_number_unsigned()) { out = v.get<int64_t>(); return true; }
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > uint64_t(INT64_MAX)) return false;
        out = int64_t(u);
        return true;
    }
    return false;
}
bool decodeBool(const Json& v, bool& out) {
    if (v.is_null()) return true;
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
}
bool decodeString(const Json& v, std::string& out) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}

struct Field {
    const char* name;
    std::function<bool(const Json&)> decode;
};

// Each key in document order goes to the field whose name matches it, an exact match first,
// then without regard to letter case; unknown keys are skipped.
template <size_t N>
bool decodeObject(const Json& obj, const Field (&fields)[N]) {
    if (obj.is_null()) return true;
    if (!obj.is_object()) return false;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        const Field* hit = nullptr;
        for (auto& f : fields) if (it.key() == f.name) { hit = &f; break; }
        if (!hit) for (auto& f : fields) if (asciiEqualFold(it.key(), f.name)) { hit = &f; break; }
        if (hit && !hit->decode(it.value())) return false;
    }
    return true;
}

std::optional<SavedConfig> decodeConfig(const std::string& text) {
    Json doc;
    try {
        doc = Json::parse(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    SavedConfig c;
    Field settingsFields[] = {
        {"monitor", [&](const Json& v) { return decodeInt(v, c.S.Monitor); }},
        {"quality", [&](const Json& v) { return decodeInt(v, c.S.Quality); }},
        {"maxw", [&](const Json& v) { return decodeInt(v, c.S.MaxW); }},
        {"fps", [&](const Json& v) { return decodeInt(v, c.S.FPS); }},
        {"hevc", [&](const Json& v) { return decodeBool(v, c.S.HEVC); }},
        {"refinequality", [&](const Json& v) { return decodeInt(v, c.S.RefineQuality); }},
    };
    Field topFields[] = {
        {"v", [&](const Json& v) { return decodeInt(v, c.Ver); }},
        {"pin", [&](const Json& v) { return decodeString(v, c.Pin); }},
        {"settings", [&](const Json& v) { return decodeObject(v, settingsFields); }},
        {"control", [&](const Json& v) { return decodeBool(v, c.Control); }},
        {"screenRestoreToken", [&](const Json& v) { return decodeString(v, c.ScreenRestoreToken); }},
    };
    if (!decodeObject(doc, topFields)) return std::nullopt;
    return c;
}

bool inRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

}  // namespace

void loadConfigFrom(HostStateRecord& st, const std::string& path) {
    std::string text;
    if (!readFileText(path, text)) return;
    auto c = decodeConfig(text);
    if (!c) return;
    if (c->Pin.size() == 6) st.pin = c->Pin;
    // A file from before the refinement quality existed keeps its default.
    if (c->Ver > 1 && inRange(c->S.Quality, kQualityMin, kQualityMax) && inRange(c->S.MaxW, 640, 3840) &&
        inRange(c->S.FPS, 10, 90) && inRange(c->S.RefineQuality, kRefineQualityMin, kRefineQualityMax))
        st.settings = c->S;
    st.control = c->Control;
    st.screenRestoreToken = c->ScreenRestoreToken;
}

void loadConfig() { loadConfigFrom(HostState, joinPath(dataDir(), "config.json")); }

std::string configText(const HostStateRecord& st) {
    const Settings& s = st.settings;
    std::string o = "{\n  \"v\": 2,\n  \"pin\": ";
    appendJsonString(o, st.pin);
    o += ",\n  \"settings\": {\n";
    o += "    \"monitor\": " + std::to_string(s.Monitor) + ",\n";
    o += "    \"quality\": " + std::to_string(s.Quality) + ",\n";
    o += "    \"maxw\": " + std::to_string(s.MaxW) + ",\n";
    o += "    \"fps\": " + std::to_string(s.FPS) + ",\n";
    o += std::string("    \"hevc\": ") + (s.HEVC ? "true" : "false") + ",\n";
    o += "    \"refinequality\": " + std::to_string(s.RefineQuality) + "\n  },\n";
    o += std::string("  \"control\": ") + (st.control.load() ? "true" : "false");
    // Only a Wayland session's host has one; other files stay as they always were.
    if (!st.screenRestoreToken.empty()) {
        o += ",\n  \"screenRestoreToken\": ";
        appendJsonString(o, st.screenRestoreToken);
    }
    o += "\n}";
    return o;
}

void saveConfigLockedTo(const HostStateRecord& st, const std::string& path) {
    std::string text = configText(st);
    // The PIN is in it: whoever reads it can pair with this desktop and drive it.
    writePrivateFile(path, text.data(), text.size());
}

void saveConfigLocked() { saveConfigLockedTo(HostState, joinPath(dataDir(), "config.json")); }

}  // namespace zc
