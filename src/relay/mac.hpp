#pragma once
// MAC addresses as the switch keys them: six bytes packed into an integer,
// so a forwarding-table lookup hashes one word and compares one word.

#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/result.hpp"

namespace orblat::relay {

using MacKey = uint64_t;

inline MacKey macKey(const uint8_t* six) {
    MacKey k = 0;
    for (int i = 0; i < 6; ++i) k = (k << 8) | six[i];
    return k;
}

// Pairs of hex digits separated by ':' or '-', or groups of four separated
// by '.'. Longer hardware addresses (EUI-64, InfiniBand) are refused with
// "relay: only 48-bit MAC addresses are supported".
Result<MacKey> parseMAC(std::string_view text);

}  // namespace orblat::relay
