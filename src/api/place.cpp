/*
 * Turns a client address into a place label: the result of geoip::Lookup when the settings turn
 * the lookup on, otherwise "LAN" for loopback and private ranges and "" for anything else.
 * whereFrom reads the settings from the store on each call and falls back to the local-only check
 * when they cannot be read.
 */
#include "api/place.hpp"

#include <boost/asio/ip/address.hpp>

#include "geoip/geoip.hpp"
#include "store/store.hpp"

namespace orblat::api {

namespace ip = boost::asio::ip;

std::string localOnly(std::string_view addr) {
    boost::system::error_code ec;
    auto a = ip::make_address(std::string(addr), ec);
    if (ec) return {};
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
    if (a.is_loopback()) return "LAN";
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        // For 172.16/12 the top four bits of the second byte must be 0001, so the check accepts
        // 172.16 through 172.31 and rejects 172.32.
        if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168)) return "LAN";
        return {};
    }
    const auto b = a.to_v6().to_bytes();
    // For fc00::/7 the mask clears the lowest bit of the first byte, so both 0xfc and 0xfd match.
    return (b[0] & 0xfe) == 0xfc ? "LAN" : "";
}

std::string placeOf(std::string_view addr, bool geo_lookup) {
    return geo_lookup ? geoip::Lookup(addr) : localOnly(addr);
}

std::string whereFrom(store::Store& store, std::string_view addr) {
    auto [settings, err] = store.Settings();
    if (err) return localOnly(addr);
    return placeOf(addr, settings.GeoLookup);
}

}  // namespace orblat::api
