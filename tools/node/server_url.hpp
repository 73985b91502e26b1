#pragma once
// The server's base address as the client uses it: scheme, host, port and an
// optional path prefix (a server behind a reverse proxy under /lattice, say).

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orblat::node {

struct ServerURL {
    bool tls = false;
    std::string host;  // name or address, IPv6 without brackets
    std::string port;  // decimal
    std::string base;  // path prefix without a trailing "/"; may be empty

    // The value of the Host header: the port only when it is not the scheme's own.
    std::string HostHeader() const;
    // The request target of an endpoint path such as "/api/v1/config".
    std::string Target(std::string_view path) const { return base + std::string(path); }
    // "https://host:port/base", for logs and the state file.
    std::string String() const;
};

// Accepts http:// and https:// addresses with a host, an optional port and
// an optional path; user information, a query or a fragment are refused.
Result<ServerURL> ParseServerURL(std::string_view text);

}  // namespace orblat::node
