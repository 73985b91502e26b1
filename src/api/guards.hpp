#pragma once
// The three guards that turn a credential into a node, a user or the
// administrator, the address rule of the administrator's pages, and the
// helpers that bind an area's member handlers to routes. Every area of
// endpoints registers its own routes through these, so a guard lives in one
// place whatever file the handler is in.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <string_view>
#include <vector>

#include "http/exchange.hpp"
#include "http/router.hpp"
#include "store/node.hpp"
#include "store/user.hpp"

namespace orblat::store { class Store; }

namespace orblat::api {

namespace asio = boost::asio;
using http::Exchange;
using Task = asio::awaitable<void>;

inline constexpr std::string_view kUserCookie = "orblat_session";
inline constexpr std::string_view kAdminCookie = "orblat_admin";

// The account that withUser attached to the request, or nullptr when none
// is attached (a route without the user guard).
const store::User* userOf(const Exchange& ex);

// True when `client` is allowed by the allow-list (entries are addresses or
// CIDR subnets; an IPv4 address equals its IPv4-mapped IPv6 form). The caller
// has already decided the rule is on and the list non-empty.
bool addressAllowed(std::string_view client, const std::vector<std::string>& entries);
// True when a saved allow-list entry can ever match: blank, one address, or
// a subnet in CIDR form.
bool AdminEntryValid(std::string_view entry);

// A cookie's value from the request, or empty.
std::string cookieValue(const http::Request& req, std::string_view name);

// A member handler without a guard.
template <class T>
http::Handler bind(T* self, Task (T::*method)(Exchange&)) {
    return [self, method](Exchange& ex) -> Task { co_await (self->*method)(ex); };
}

class Guards {
public:
    using NodeHandler = std::function<Task(Exchange&, const store::Node&)>;

    Guards(store::Store* store, asio::thread_pool& pool) : store_(store), pool_(pool) {}

    // Bearer node token → the node record.
    http::Handler node(NodeHandler h) const;
    // Cookie "orblat_session" → the account (read back with userOf); blocked accounts get 403.
    http::Handler user(http::Handler h) const;
    // The address rule, then cookie "orblat_admin".
    http::Handler admin(http::Handler h) const;

    // The administrator pages' address rule for this request (reads the settings).
    asio::awaitable<bool> adminAllowed(const Exchange& ex) const;

    template <class T>
    http::Handler node(T* self, Task (T::*method)(Exchange&, const store::Node&)) const {
        return node([self, method](Exchange& ex, const store::Node& n) { return (self->*method)(ex, n); });
    }
    template <class T>
    http::Handler user(T* self, Task (T::*method)(Exchange&)) const {
        return user([self, method](Exchange& ex) { return (self->*method)(ex); });
    }
    template <class T>
    http::Handler admin(T* self, Task (T::*method)(Exchange&)) const {
        return admin([self, method](Exchange& ex) { return (self->*method)(ex); });
    }

private:
    store::Store* store_;
    asio::thread_pool& pool_;
};

}  // namespace orblat::api
