/*
 * Turns IPv4 addresses and CIDR subnet texts into 32-bit values in host byte order and back, and
 * answers membership and overlap questions on them. parsePrefix is the entry point for user text.
 * It splits at the last slash and reads the length, then hands the address to parseIPv4 and
 * refuses IPv6 with its own message. It keeps the length between /8 and /30 and clears the host
 * bits, so equal subnets compare equal. The other functions rely on Prefix's mask helpers.
 */
#include "store/subnet.hpp"

#include <arpa/inet.h>

#include "core/error.hpp"
#include "core/strings.hpp"

namespace orblat::store {

// Most significant byte first, so 0x0A4D0001 prints as 10.77.0.1.
std::string formatIPv4(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
           "." + std::to_string(a & 255);
}

std::optional<uint32_t> parseIPv4(std::string_view s) {
    uint32_t out = 0;
    int fields = 0;
    size_t i = 0;
    while (fields < 4) {
        size_t start = i;
        uint32_t v = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            v = v * 10 + static_cast<uint32_t>(s[i] - '0');
            // Each field is refused as soon as it passes 255, so a long run of digits cannot
            // overflow v.
            if (v > 255) return std::nullopt;
            ++i;
        }
        const size_t len = i - start;
        // An empty field or one like "01" is refused; a lone "0" passes because its length is 1.
        if (len == 0 || (len > 1 && s[start] == '0')) return std::nullopt;
        // Fields shift in from the right: after 10, 77, 0 and 1, out holds 0x0A4D0001.
        out = (out << 8) | v;
        ++fields;
        if (fields < 4) {
            if (i >= s.size() || s[i] != '.') return std::nullopt;
            ++i;
        }
    }
    // Text after the fourth field, such as the ".5" in "1.2.3.4.5" or a trailing blank, is
    // refused.
    if (i != s.size()) return std::nullopt;
    return out;
}

std::string Prefix::text() const { return formatIPv4(network) + "/" + std::to_string(bits); }

Result<Prefix> parsePrefix(std::string_view text) {
    const auto notCIDR = [&] {
        return Error::New("store: " + quote(text) + " is not a subnet in CIDR form, such as 10.77.0.0/16");
    };
    const std::string_view s = str::trim(text);
    const size_t slash = s.rfind('/');
    if (slash == std::string_view::npos) return notCIDR();
    const std::string_view addr = s.substr(0, slash);
    const std::string_view len = s.substr(slash + 1);
    // A decimal length without sign or leading zeros.
    if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return notCIDR();
    // Three digits at most keep bits below 1000, well inside int; the real bound is checked once
    // the address family is known.
    int bits = 0;
    for (char ch : len) {
        if (ch < '0' || ch > '9') return notCIDR();
        bits = bits * 10 + (ch - '0');
    }
    // IPv6 text is still validated, so a well-formed IPv6 prefix gets the IPv4-only message
    // instead of the generic one.
    const bool v6 = addr.find(':') != std::string_view::npos;
    if (v6) {
        unsigned char buf[16];
        const std::string a(addr);
        // Zones ("%eth0") are refused by inet_pton, as a prefix has none.
        if (inet_pton(AF_INET6, a.c_str(), buf) != 1 || bits > 128) return notCIDR();
        return Error::New("store: the segment subnet must be IPv4");
    }
    const auto ip = parseIPv4(addr);
    if (!ip || bits > 32) return notCIDR();
    if (bits < 8 || bits > 30) return Error::New("store: the segment subnet must be between /8 and /30");
    Prefix p;
    p.bits = bits;
    p.network = *ip & ~p.hostMask();
    return p;
}

bool isBroadcast(const Prefix& p, uint32_t addr) { return addr == p.broadcast(); }

bool overlaps(const Prefix& a, const Prefix& b) { return a.contains(b.network) || b.contains(a.network); }

}  // namespace orblat::store
