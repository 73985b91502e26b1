// The records of a server's export file as an import reads them: segments
// with their machines and invitations, and the settings. A record that reads
// writes a record that reads back to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "store/portable.hpp"
#include "store/settings.hpp"

namespace json = orblat::json;
namespace store = orblat::store;

namespace {
template <class T>
void roundTrip(const json::bj::object& o) {
    T first;
    if (first.Decode(o)) return;
    const auto once = first.ToJSON();
    T second;
    if (second.Decode(once)) std::abort();
    if (json::Encode(second.ToJSON()) != json::Encode(once)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto v = json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!v || !v->is_object()) return 0;
    const auto& file = v->get_object();
    if (const auto* segs = json::Find(file, "segments"); segs && segs->is_array()) {
        for (const auto& s : segs->get_array()) {
            if (s.is_object()) roundTrip<store::PortableSegment>(s.get_object());
        }
    }
    if (const auto* settings = json::Find(file, "settings"); settings && settings->is_object()) {
        roundTrip<store::Settings>(settings->get_object());
    }
    return 0;
}
