// Short texts that come from users and machines: MAC addresses (both
// readers), subnets, IPv4 addresses and invitation codes. Whatever reads
// must print a form that reads back to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/password.hpp"
#include "relay/mac.hpp"
#include "store/mac.hpp"
#include "store/subnet.hpp"

namespace store = orblat::store;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto mac = store::parseMAC(text);
    const auto key = orblat::relay::parseMAC(text);
    if (mac) {
        const std::string printed = store::formatMAC(*mac);
        auto back = store::parseMAC(printed);
        check(back && *back == *mac);
    }
    // The store keeps what the relay switches on: both must read a text alike.
    check(mac.has_value() == static_cast<bool>(key));
    if (mac && key) check(orblat::relay::macKey(mac->data()) == *key);
    if (auto p = store::parsePrefix(text)) {
        check(p->bits >= 0 && p->bits <= 32);
        check((p->network & p->hostMask()) == 0);
        auto back = store::parsePrefix(p->text());
        check(back && *back == *p);
        check(store::overlaps(*p, *p));
        check(p->contains(p->network) && p->contains(p->broadcast()));
    }
    if (auto a = store::parseIPv4(text)) {
        check(store::formatIPv4(*a) == text);  // strict: only the canonical form reads
    }
    const std::string code = orblat::auth::NormalizeInvite(text);
    check(orblat::auth::NormalizeInvite(code) == code);
    return 0;
}
