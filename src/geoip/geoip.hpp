#pragma once
// Country lookup of client addresses, offline, from a compressed table of
// address ranges built into the program.
//
// A Table decompresses and parses its range table once, on the first lookup
// of a non-local address, under a once-only guard; afterwards it is only read
// and may be searched from any number of threads. A damaged table is never an
// error: it just leaves the arrays (or the IPv6 half) empty, so public
// addresses answer the empty text.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orblat::geoip {

class Table {
public:
    // `gz` is the gzip-compressed range table; the bytes must outlive the Table.
    explicit Table(std::string_view gz) : gz_(gz) {}

    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    // A country name, "LAN", a bare two-letter code (no name known for it),
    // or the empty text when nothing is known or `addr` is not an address.
    std::string Lookup(std::string_view addr) const;

    // Sizes after loading (they load the table); for tests and diagnostics.
    size_t V4Count() const;
    size_t V6Count() const;

private:
    struct Entry4 {
        uint32_t first;
        uint32_t last;
        uint16_t code;
    };
    struct Entry6 {
        uint64_t prefix;
        uint8_t length;
        uint16_t code;
    };

    void load() const;
    const Entry4* findV4(uint32_t addr) const;
    const Entry6* findV6(uint64_t upper) const;

    std::string_view gz_;
    mutable std::once_flag once_;
    // Written once inside once_, read-only afterwards.
    mutable std::vector<Entry4> v4_;
    mutable std::vector<Entry6> v6_;
};

// Lookup over the table built into the program (one per process).
std::string Lookup(std::string_view addr);

// Code -> English short name, ISO 3166-1 plus XK (Kosovo).
const std::unordered_map<std::string, std::string>& CountryNames();

}  // namespace orblat::geoip
