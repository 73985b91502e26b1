// The node protocol's records as they arrive from machines (enrolment and
// adapter reports over HTTP, control messages over the relay link). The
// first byte picks the record; a record that reads must write a text that
// reads back to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/messages.hpp"

namespace proto = orblat::proto;

namespace {
template <class T>
void roundTrip(std::string_view text) {
    auto first = proto::Decode<T>(text);
    if (!first) return;
    const std::string once = proto::Encode(*first);
    auto second = proto::Decode<T>(once);
    if (!second) std::abort();
    if (proto::Encode(*second) != once) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 7) {
        case 0: roundTrip<proto::EnrollRequest>(text); break;
        case 1: roundTrip<proto::AdapterReport>(text); break;
        case 2: roundTrip<proto::Control>(text); break;
        case 3: roundTrip<proto::SysInfo>(text); break;
        case 4: roundTrip<proto::NodeConfig>(text); break;
        case 5: roundTrip<proto::EnrollResponse>(text); break;
        default: roundTrip<proto::UpdateInfo>(text); break;
    }
    return 0;
}
