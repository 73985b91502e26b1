// The JSON reader every record goes through: parsing (whole text and first
// value), writing back, and the typed, case-insensitive field reads.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace json = orblat::json;

namespace {
// The reader's decimal conversion is fast rather than exact: a double
// written in its shortest form may read back an ulp or two away, so texts
// are compared only where no double is involved.
bool hasDouble(const json::bj::value& v) {
    switch (v.kind()) {
        case json::bj::kind::double_: return true;
        case json::bj::kind::array:
            for (const auto& e : v.get_array()) {
                if (hasDouble(e)) return true;
            }
            return false;
        case json::bj::kind::object:
            for (const auto& kv : v.get_object()) {
                if (hasDouble(kv.value())) return true;
            }
            return false;
        default: return false;
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)json::ParseFirst(text);
    auto v = json::Parse(text);
    if (!v) return 0;
    // What was read writes a text that reads again; from then on the text is
    // stable ("-0" reads back as the integer 0, so the first pass may differ).
    auto again = json::Parse(json::Encode(*v));
    if (!again) std::abort();
    const std::string once = json::Encode(*again);
    auto third = json::Parse(once);
    auto indented = json::Parse(json::EncodeIndent(*again));
    if (!third || !indented) std::abort();
    if (!hasDouble(*again) && (json::Encode(*third) != once || json::Encode(*indented) != once)) std::abort();
    if (!v->is_object()) return 0;
    const auto& o = v->get_object();
    for (const auto& kv : o) {
        const std::string_view key = kv.key();
        std::string s;
        bool b = false;
        int64_t i64 = 0;
        int i = 0;
        double d = 0;
        std::vector<std::string> list;
        const json::bj::object* inner = nullptr;
        (void)json::Read(o, key, s);
        (void)json::Read(o, key, b);
        (void)json::Read(o, key, i64);
        (void)json::Read(o, key, i);
        (void)json::Read(o, key, d);
        (void)json::Read(o, key, list);
        (void)json::ReadObject(o, key, inner);
        if (json::Find(o, key) == nullptr) std::abort();
    }
    (void)json::sorted(o);
    return 0;
}
