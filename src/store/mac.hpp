#pragma once
// MAC addresses of nodes: the one derived from a node's id, and reading the
// notations an adapter report may use. Pure functions.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orblat::store {

using MAC = std::array<uint8_t, 6>;

// 02:e1 followed by the first four bytes of SHA-256("orb-lattice-mac:" + id).
std::string macForNode(std::string_view node_id);

// Six pairs of hex digits separated by ':' or '-', or three groups of four
// separated by '.'; letters in either case. Anything else (EUI-64 and longer
// hardware addresses included) is nullopt.
std::optional<MAC> parseMAC(std::string_view text);

// Lower case, colon-separated: "02:e1:5a:00:11:22".
std::string formatMAC(const MAC& mac);

}  // namespace orblat::store
