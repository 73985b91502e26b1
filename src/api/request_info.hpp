#pragma once
// What the frame knows about who is asking: the node token, the client's
// address, whether it came over TLS, the server's public base address and the
// reader's language. Forwarding headers count only from a loopback peer (a
// reverse proxy on this machine), never from the internet.

#include <string>
#include <string_view>

#include "http/exchange.hpp"

namespace orblat::api {

using http::Exchange;

// The token after "Bearer " (exactly that case, one blank), trimmed; else empty.
std::string bearerToken(const http::Request& req);

// The client's address. From a loopback peer the last element of
// "X-Forwarded-For" (the address our own proxy saw; earlier elements are the
// client's own claims), else "X-Real-IP"; otherwise the peer itself.
std::string clientIP(const Exchange& ex);
std::string clientIP(const http::Request& req, const http::tcp::endpoint& peer);

// TLS on the connection, or "X-Forwarded-Proto: https" from a loopback peer.
bool isTLS(const Exchange& ex);

// The configured public URL, or the scheme and Host of this request.
std::string publicURL(const Exchange& ex, std::string_view configured);

// One of the nine known language codes, or empty.
std::string normalizeLang(std::string_view s);
// The "lang" query value, else "Accept-Language", else "en".
std::string langOf(const Exchange& ex);

bool isLoopback(const http::tcp::endpoint& peer);

}  // namespace orblat::api
