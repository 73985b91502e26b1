#pragma once
// The three guards that turn a credential into a node, a user or the
// administrator, and the address rule of the administrator's pages.

#include <boost/asio/ip/address.hpp>
#include <string_view>
#include <vector>

#include "http/exchange.hpp"
#include "store/user.hpp"

namespace orblat::api {

// The account that withUser attached to the request.
const store::User& userOf(const http::Exchange& ex);

// True when `client` is allowed by the allow-list (entries are addresses or
// CIDR subnets; an IPv4 address equals its IPv4-mapped IPv6 form). The caller
// has already decided the rule is on and the list non-empty.
bool addressAllowed(std::string_view client, const std::vector<std::string>& entries);

// A cookie's value from the request, or empty.
std::string cookieValue(const http::Request& req, std::string_view name);

}  // namespace orblat::api
