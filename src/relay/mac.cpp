#include "relay/mac.hpp"

#include "store/mac.hpp"

namespace orblat::relay {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Number of bytes of a well-formed hardware address in any of the accepted
// notations, or 0 when the text is not one.
size_t hardwareAddressBytes(std::string_view s) {
    if (s.size() >= 14 && (s[2] == ':' || s[2] == '-')) {
        if ((s.size() + 1) % 3 != 0) return 0;
        for (size_t i = 0; i < s.size(); ++i) {
            if (i % 3 == 2 ? s[i] != s[2] : !isHex(s[i])) return 0;
        }
        return (s.size() + 1) / 3;
    }
    if (s.size() >= 14 && s[4] == '.') {
        if ((s.size() + 1) % 5 != 0) return 0;
        for (size_t i = 0; i < s.size(); ++i) {
            if (i % 5 == 4 ? s[i] != '.' : !isHex(s[i])) return 0;
        }
        return (s.size() + 1) / 5 * 2;
    }
    return 0;
}

}  // namespace

Result<MacKey> parseMAC(std::string_view text) {
    if (auto mac = store::parseMAC(text)) return macKey(mac->data());
    const size_t n = hardwareAddressBytes(text);
    if (n == 8 || n == 20) return Error::New("relay: only 48-bit MAC addresses are supported");
    return Error::New("address " + std::string(text) + ": invalid MAC address");
}

}  // namespace orblat::relay
