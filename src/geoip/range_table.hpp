#pragma once
// The built-in country range table: gzip-compressed "ORBGEO1" bytes that the
// build generates from the tor-geoipdb files (tools/geoipgen).

#include <string_view>

namespace orblat::geoip {

std::string_view BuiltinRangeTable();

}  // namespace orblat::geoip
