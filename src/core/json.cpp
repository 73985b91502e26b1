/*
 * Reads and writes boost::json values in the system's record format. Writing goes through
 * write_value, which recurses over arrays and objects with an indent width of 0 for compact text
 * or 2 for indented text. It hands strings to write_string and doubles to write_double. Reading
 * parses text into a value, then Find locates a key and the As overloads convert it. The Read
 * overloads combine the two, treat an absent or null field as nothing to do, and prefix conversion
 * errors with the field name.
 */
#include "core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/strings.hpp"
#include "core/utf8.hpp"

namespace orblat::json {

namespace {

void write_string(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '<': case '>': case '&':
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                    break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out.push_back(hex[c >> 4]);
                        out.push_back(hex[c & 15]);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        auto [cp, len] = utf8::decode(s.substr(i));
        if (cp < 0) {
            out += "\\ufffd";
        } else if (cp == 0x2028 || cp == 0x2029) {
            out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    out.push_back('"');
}

void write_double(std::string& out, double d) {
    if (!std::isfinite(d)) {  // JSON has no such numbers; never produced by records
        out += "null";
        return;
    }
    char buf[64];
    const double a = std::fabs(d);
    std::to_chars_result r;
    // Magnitudes below 1e-6 or from 1e21 up use exponent form. Other values, and zero, print in
    // fixed form, e.g. 0.5 as "0.5".
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
        // "1e-07" -> "1e-7", as other JSON writers print it
        std::string s(buf, r.ptr);
        auto e = s.find('e');
        // Only a two-digit exponent with a leading zero is shortened: "1e-07" (e at index 1, size
        // 5) loses the zero, while "1e+21" and "1e-100" stay as they are.
        if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0' && s.size() - e == 4) {
            s.erase(e + 2, 1);
        }
        out += s;
        return;
    }
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, r.ptr);
}

void write_value(std::string& out, const bj::value& v, int indent, int depth) {
    // Starts a new line indented by d levels of indent blanks; it is called only when indent is
    // non-zero.
    auto newline = [&](int d) {
        out.push_back('\n');
        out.append(static_cast<size_t>(d * indent), ' ');
    };
    switch (v.kind()) {
        case bj::kind::null: out += "null"; break;
        case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
        case bj::kind::int64: out += std::to_string(v.get_int64()); break;
        case bj::kind::uint64: out += std::to_string(v.get_uint64()); break;
        case bj::kind::double_: write_double(out, v.get_double()); break;
        case bj::kind::string: write_string(out, v.get_string()); break;
        case bj::kind::array: {
            const auto& a = v.get_array();
            out.push_back('[');
            // Empty containers print as [] or {} even when indenting, with no line break inside.
            if (a.empty()) {
                out.push_back(']');
                break;
            }
            bool first = true;
            for (const auto& e : a) {
                if (!first) out.push_back(',');
                first = false;
                if (indent) newline(depth + 1);
                write_value(out, e, indent, depth + 1);
            }
            if (indent) newline(depth);
            out.push_back(']');
            break;
        }
        case bj::kind::object: {
            const auto& o = v.get_object();
            out.push_back('{');
            if (o.empty()) {
                out.push_back('}');
                break;
            }
            bool first = true;
            for (const auto& kv : o) {
                if (!first) out.push_back(',');
                first = false;
                if (indent) newline(depth + 1);
                write_string(out, kv.key());
                out.push_back(':');
                // Indented output puts a blank after the colon; compact output does not.
                if (indent) out.push_back(' ');
                write_value(out, kv.value(), indent, depth + 1);
            }
            if (indent) newline(depth);
            out.push_back('}');
            break;
        }
    }
}

// Names the kind for type errors; all three numeric kinds read as "number".
const char* kind_name(const bj::value& v) {
    switch (v.kind()) {
        case bj::kind::null: return "null";
        case bj::kind::bool_: return "bool";
        case bj::kind::int64:
        case bj::kind::uint64:
        case bj::kind::double_: return "number";
        case bj::kind::string: return "string";
        case bj::kind::array: return "array";
        case bj::kind::object: return "object";
    }
    return "value";
}

Error type_error(const bj::value& v, std::string_view want) {
    return Error::New(std::string("json: cannot read ") + kind_name(v) + " as " + std::string(want));
}

// An empty Error passes through unchanged, so callers can wrap a conversion result without testing
// it first.
Error field_error(std::string_view key, const Error& e) {
    return e ? e.wrap(std::string("field ") + std::string(key)) : Error{};
}

}  // namespace

std::string Encode(const bj::value& v) {
    std::string out;
    write_value(out, v, 0, 0);
    return out;
}

std::string EncodeIndent(const bj::value& v) {
    std::string out;
    write_value(out, v, 2, 0);
    return out;
}

// Sorts pointers to the pairs instead of copying the pairs. It then builds a fresh object by
// inserting in key order, and the object keeps that order because objects preserve insertion
// order.
bj::object sorted(const bj::object& o) {
    std::vector<const bj::key_value_pair*> kvs;
    kvs.reserve(o.size());
    for (const auto& kv : o) kvs.push_back(&kv);
    std::sort(kvs.begin(), kvs.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    bj::object out;
    for (auto* kv : kvs) out.emplace(kv->key(), kv->value());
    return out;
}

Result<bj::value> ParseFirst(std::string_view text) {
    bj::parser p;
    boost::system::error_code ec;
    // write_some stops after the first complete value and reports an input
    // that ends inside it (or is empty) as incomplete.
    p.write_some(text.data(), text.size(), ec);
    if (ec) return Error::New("json: " + ec.message());
    return p.release();
}

// Unlike ParseFirst, any text after the value other than whitespace is an error.
Result<bj::value> Parse(std::string_view text) {
    boost::system::error_code ec;
    auto v = bj::parse(text, ec);
    if (ec) return Error::New("json: " + ec.message());
    return v;
}

// An exact match is tried first with the object's own lookup. Only when that fails is every key
// compared while ignoring case.
const bj::value* Find(const bj::object& o, std::string_view key) {
    if (auto it = o.find(key); it != o.end()) return &it->value();
    const bj::value* found = nullptr;
    for (const auto& kv : o) {
        // the last of several case-variants wins, as a later key overwrites an earlier one
        if (str::iequals(kv.key(), key)) found = &kv.value();
    }
    return found;
}

Error As(const bj::value& v, std::string& out) {
    if (!v.is_string()) return type_error(v, "string");
    out = std::string(v.get_string());
    return {};
}

Error As(const bj::value& v, bool& out) {
    if (!v.is_bool()) return type_error(v, "bool");
    out = v.get_bool();
    return {};
}

// Accepts any JSON number that holds an integral value: signed values as they are, unsigned values
// up to the int64 maximum, and doubles with no fraction.
Error As(const bj::value& v, int64_t& out) {
    if (v.is_int64()) {
        out = v.get_int64();
        return {};
    }
    if (v.is_uint64()) {
        if (v.get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return Error::New("json: number out of range for an integer");
        }
        out = static_cast<int64_t>(v.get_uint64());
        return {};
    }
    if (v.is_double()) {
        const double d = v.get_double();
        // 1e3 is an integer written another way; 1.5 is not
        if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
            out = static_cast<int64_t>(d);
            return {};
        }
        return Error::New("json: cannot read a fraction as an integer");
    }
    return type_error(v, "integer");
}

// Integers widen to double, so uint64 values above 2^53 may lose low digits.
Error As(const bj::value& v, double& out) {
    if (v.is_double()) out = v.get_double();
    else if (v.is_int64()) out = static_cast<double>(v.get_int64());
    else if (v.is_uint64()) out = static_cast<double>(v.get_uint64());
    else return type_error(v, "number");
    return {};
}

Error Read(const bj::object& o, std::string_view key, std::string& out) {
    const auto* v = Find(o, key);
    if (!v || v->is_null()) return {};
    return field_error(key, As(*v, out));
}

Error Read(const bj::object& o, std::string_view key, bool& out) {
    const auto* v = Find(o, key);
    if (!v || v->is_null()) return {};
    return field_error(key, As(*v, out));
}

Error Read(const bj::object& o, std::string_view key, int64_t& out) {
    const auto* v = Find(o, key);
    if (!v || v->is_null()) return {};
    return field_error(key, As(*v, out));
}

Error Read(const bj::object& o, std::string_view key, int& out) {
    // Starts from out's current value, so an absent or null field leaves out unchanged. The 64-bit
    // result is then range-checked, so 3000000000 is rejected rather than wrapped.
    int64_t n = out;
    if (auto e = Read(o, key, n)) return e;
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
        return Error::New("json: number out of range").wrap(std::string("field ") + std::string(key));
    }
    out = static_cast<int>(n);
    return {};
}

Error Read(const bj::object& o, std::string_view key, double& out) {
    const auto* v = Find(o, key);
    if (!v || v->is_null()) return {};
    return field_error(key, As(*v, out));
}

Error Read(const bj::object& o, std::string_view key, std::vector<std::string>& out) {
    const auto* v = Find(o, key);
    if (!v || v->is_null()) return {};
    if (!v->is_array()) return field_error(key, type_error(*v, "array"));
    // Elements go into a local vector first, so out stays untouched when any element is not a
    // string. Null elements become empty strings.
    std::vector<std::string> items;
    for (const auto& e : v->get_array()) {
        std::string s;
        if (!e.is_null()) {
            if (auto err = As(e, s)) return field_error(key, err);
        }
        items.push_back(std::move(s));
    }
    out = std::move(items);
    return {};
}

Error ReadObject(const bj::object& o, std::string_view key, const bj::object*& out) {
    // out is cleared first so a caller never keeps a pointer from an earlier call. The pointer
    // refers into o and is valid only as long as o.
    out = nullptr;
    const auto* v = Find(o, key);
    if (!v || v->is_null()) return {};
    if (!v->is_object()) return field_error(key, type_error(*v, "object"));
    out = &v->get_object();
    return {};
}

}  // namespace orblat::json
