#pragma once
// Segment subnets: checking a subnet text, its canonical form, overlap and
// the host addresses inside it. Pure functions, no database.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orblat::store {

// An IPv4 prefix with every host bit cleared.
struct Prefix {
    uint32_t network = 0;  // host byte order
    int bits = 0;

    uint32_t broadcast() const { return network | hostMask(); }
    uint32_t hostMask() const { return bits >= 32 ? 0 : (0xffffffffu >> bits); }
    bool contains(uint32_t addr) const { return (addr & ~hostMask()) == network; }
    std::string text() const;  // "10.77.0.0/16"
    bool operator==(const Prefix&) const = default;
};

// Checks a subnet text and answers its canonical prefix; errors carry the
// messages users see.
Result<Prefix> parsePrefix(std::string_view text);

// True when addr is the prefix's last address.
bool isBroadcast(const Prefix& p, uint32_t addr);

// Either contains the other's network address.
bool overlaps(const Prefix& a, const Prefix& b);

std::string formatIPv4(uint32_t addr);
// Strict dotted decimal (four fields, no leading zeros); nothing else.
std::optional<uint32_t> parseIPv4(std::string_view text);

}  // namespace orblat::store
