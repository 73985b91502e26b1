#pragma once
// The links that letters carry. A link must never lead to a host that the
// requester chose: anyone may ask for a reset letter to somebody else's
// address, and a link to the asker's host would hand them the token. So the
// base is the configured "publicUrl"; without one, the request's Host is
// used only when it names this server itself: a host of the certificate
// ("tls.hosts"), or the address and port the connection reached.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "http/exchange.hpp"

namespace orblat::config { struct Config; }

namespace orblat::api {

// The error when no safe base is known; its text tells the operator what to do.
const Error& ErrNoPublicURL();

// Pure: whether `host` (a Host header: name or address, optional port)
// names this server, given the certificate's hosts and the local end of
// the connection (`default_port` applies when the header has no port).
bool hostNamesServer(std::string_view host, const std::vector<std::string>& tls_hosts,
                     const http::tcp::endpoint& local, unsigned short default_port);

// The base of links and the server's address in letters, without a
// trailing "/"; ErrNoPublicURL when it cannot be known safely.
Result<std::string> linkBase(const http::Exchange& ex, const config::Config& cfg);

// base + path + "?token=" + token + "&lang=" + lang.
std::string letterLink(std::string_view base, std::string_view path, std::string_view token, std::string_view lang);

}  // namespace orblat::api
