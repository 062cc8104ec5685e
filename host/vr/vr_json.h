// A JSON document for SteamVR's own files. They are edited and written back whole, so every
// value we do not touch must come back as it was: numbers keep the text they were written
// with (no float round trip turns 1.0 into 1 or 100000 into 1e+05). Objects keep their keys
// sorted, which is also the order they are written in.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zc {

struct JsonValue {
    enum class Kind { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    bool b = false;
    std::string text;  // a string's value, or a number's text as written
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> fields;

    bool isObject() const { return kind == Kind::object; }
    bool isArray() const { return kind == Kind::array; }
    bool isString() const { return kind == Kind::string; }
    static JsonValue str(std::string s) {
        JsonValue v;
        v.kind = Kind::string;
        v.text = std::move(s);
        return v;
    }
};

// Parses a whole document; false with the reason in `err`.
bool parseJson(const std::string& text, JsonValue& out, std::string* err = nullptr);
// One tab per nesting level, keys in sorted order, no trailing newline.
std::string writeJsonTabs(const JsonValue& v);

}  // namespace zc
