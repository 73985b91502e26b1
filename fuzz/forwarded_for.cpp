// The one rule for a client's address: forwarding headers count only from a
// loopback peer (our own proxy), and then the last element of the joined
// "X-Forwarded-For" lines. Input: one selector byte for the peer, then a raw
// request.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "api/request_info.hpp"
#include "http_input.hpp"

namespace http = orblat::http;
namespace api = orblat::api;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const char* const kPeers[] = {"127.0.0.1", "::1", "::ffff:127.0.0.1", "203.0.113.7", "2001:db8::5"};
    const auto peer_ip = boost::asio::ip::make_address(kPeers[data[0] % 5]);
    const http::tcp::endpoint peer(peer_ip, 40000);
    auto req = orblat::fuzz::ParseRequest(data + 1, size - 1);
    if (!req) return 0;
    const std::string ip = api::clientIP(*req, peer);
    // Another machine cannot choose the address it is known by.
    if (!api::isLoopback(peer) && ip != peer_ip.to_string()) std::abort();
    (void)api::bearerToken(*req);
    (void)api::normalizeLang((*req)["Accept-Language"]);
    return 0;
}
