#pragma once
// Where a client is: the country of its address (offline lookup) or "LAN"
// for local addresses, as noted on an account at sign-in and told in the
// notice of a wrong password.

#include <string>
#include <string_view>

namespace orblat::store { class Store; }

namespace orblat::api {

// "LAN" for a loopback or private address (IPv4 10/8, 172.16/12,
// 192.168/16; IPv6 fc00::/7; an IPv4-mapped IPv6 address counts as its
// IPv4 form); otherwise "".
std::string localOnly(std::string_view addr);

// The country of `addr` by the built-in table ("LAN" for local addresses),
// or localOnly(addr) when the settings switch the lookup off. `geo_lookup`
// is the setting's value.
std::string placeOf(std::string_view addr, bool geo_lookup);

// Blocking (store): placeOf with the lookup setting read now; settings that
// cannot be read give localOnly(addr).
std::string whereFrom(store::Store& store, std::string_view addr);

}  // namespace orblat::api
