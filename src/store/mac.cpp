/*
 * Turns between a six-byte MAC and text. macForNode gives each node id the same address every time
 * by hashing it into the last four bytes. parseMAC accepts the colon, dash and dotted notations
 * and returns a MAC that formatMAC writes back in a single lower-case form.
 */
#include "store/mac.hpp"

#include "auth/password.hpp"

namespace orblat::store {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string formatMAC(const MAC& mac) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < mac.size(); ++i) {
        if (i) out.push_back(':');
        // The high nibble comes first. Example: 0xE1 writes "e1".
        out.push_back(hex[mac[i] >> 4]);
        out.push_back(hex[mac[i] & 15]);
    }
    return out;
}

std::string macForNode(std::string_view node_id) {
    const std::string digest = auth::Sha256("orb-lattice-mac:" + std::string(node_id));
    // The first byte 0x02 sets the locally administered bit and leaves the address unicast.
    MAC mac{0x02, 0xE1};
    for (size_t i = 0; i < 4; ++i) mac[2 + i] = static_cast<uint8_t>(digest[i]);
    return formatMAC(mac);
}

std::optional<MAC> parseMAC(std::string_view s) {
    MAC mac{};
    // Pair i starts at 3*i. Each separator must equal the one at index 2, so a mix like
    // "02:e1-..." is refused.
    if (s.size() == 17 && (s[2] == ':' || s[2] == '-')) {
        const char sep = s[2];
        for (size_t i = 0; i < 6; ++i) {
            const size_t at = i * 3;
            if (i > 0 && s[at - 1] != sep) return std::nullopt;
            const int hi = hexValue(s[at]), lo = hexValue(s[at + 1]);
            if (hi < 0 || lo < 0) return std::nullopt;
            mac[i] = static_cast<uint8_t>(hi << 4 | lo);
        }
        return mac;
    }
    // Only the dots at 4 and 9 are checked. Pair k of group g starts at g*5+k*2; for
    // "02e1.5a00.1122", g=1, k=1 reads "00" at index 7.
    if (s.size() == 14 && s[4] == '.' && s[9] == '.') {
        for (size_t g = 0; g < 3; ++g) {
            for (size_t k = 0; k < 2; ++k) {
                const size_t at = g * 5 + k * 2;
                const int hi = hexValue(s[at]), lo = hexValue(s[at + 1]);
                if (hi < 0 || lo < 0) return std::nullopt;
                mac[g * 2 + k] = static_cast<uint8_t>(hi << 4 | lo);
            }
        }
        return mac;
    }
    return std::nullopt;
}

}  // namespace orblat::store
