#include "host/vr/vr_json.h"

#include <nlohmann/json.hpp>

namespace zc {

namespace {

// Builds our tree from the parser's events; numbers arrive with their original text only for
// floating-point values, so integers are printed back from their exact value.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit TreeBuilder(JsonValue& root) : root_(root) {}

    bool null() override { return put(JsonValue{}); }
    bool boolean(bool v) override {
        JsonValue j;
        j.kind = JsonValue::Kind::boolean;
        j.b = v;
        return put(std::move(j));
    }
    bool number_integer(number_integer_t v) override { return number(std::to_string(v)); }
    bool number_unsigned(number_unsigned_t v) override { return number(std::to_string(v)); }
    bool number_float(number_float_t, const string_t& s) override { return number(s); }
    bool string(string_t& v) override { return put(JsonValue::str(v)); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
        JsonValue j;
        j.kind = JsonValue::Kind::object;
        return open(std::move(j));
    }
    bool key(string_t& k) override {
        key_ = k;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        JsonValue j;
        j.kind = JsonValue::Kind::array;
        return open(std::move(j));
    }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        return false;
    }

    std::string error;

private:
    bool number(const std::string& text) {
        JsonValue j;
        j.kind = JsonValue::Kind::number;
        j.text = text;
        return put(std::move(j));
    }
    // Places a value in the container being filled (or as the root), returning where it went.
    JsonValue* place(JsonValue&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        JsonValue& top = *stack_.back();
        if (top.isArray()) {
            top.items.push_back(std::move(v));
            return &top.items.back();
        }
        // A repeated key keeps the last value, as most readers of these files do.
        JsonValue& slot = top.fields[key_];
        slot = std::move(v);
        return &slot;
    }
    bool put(JsonValue&& v) {
        place(std::move(v));
        return true;
    }
    bool open(JsonValue&& v) {
        stack_.push_back(place(std::move(v)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    JsonValue& root_;
    std::vector<JsonValue*> stack_;  // pointers stay valid: a container is only filled while on top
    std::string key_;
};

void writeString(std::string& out, const std::string& s) {
    static const char* hex = "0123456789abcdef";
    out.push_back('"');
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
            } else {
                out.push_back(char(c));
            }
        }
    }
    out.push_back('"');
}

void write(std::string& out, const JsonValue& v, int depth) {
    auto indent = [&](int d) {
        out.push_back('\n');
        out.append(size_t(d), '\t');
    };
    switch (v.kind) {
    case JsonValue::Kind::null: out += "null"; break;
    case JsonValue::Kind::boolean: out += v.b ? "true" : "false"; break;
    case JsonValue::Kind::number: out += v.text; break;
    case JsonValue::Kind::string: writeString(out, v.text); break;
    case JsonValue::Kind::array:
        if (v.items.empty()) {
            out += "[]";
            break;
        }
        out.push_back('[');
        for (size_t i = 0; i < v.items.size(); ++i) {
            if (i) out.push_back(',');
            indent(depth + 1);
            write(out, v.items[i], depth + 1);
        }
        indent(depth);
        out.push_back(']');
        break;
    case JsonValue::Kind::object: {
        if (v.fields.empty()) {
            out += "{}";
            break;
        }
        out.push_back('{');
        bool first = true;
        for (const auto& [k, f] : v.fields) {
            if (!first) out.push_back(',');
            first = false;
            indent(depth + 1);
            writeString(out, k);
            out += ": ";
            write(out, f, depth + 1);
        }
        indent(depth);
        out.push_back('}');
        break;
    }
    }
}

}  // namespace

bool parseJson(const std::string& text, JsonValue& out, std::string* err) {
    JsonValue root;
    TreeBuilder b(root);
    bool ok = nlohmann::json::sax_parse(text, &b, nlohmann::json::input_format_t::json, true);
    if (!ok) {
        if (err) *err = b.error.empty() ? "invalid JSON" : b.error;
        return false;
    }
    out = std::move(root);
    return true;
}

std::string writeJsonTabs(const JsonValue& v) {
    std::string out;
    write(out, v, 0);
    return out;
}

}  // namespace zc
