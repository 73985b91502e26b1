#pragma once
// Browser sessions as cookies: the one place that sets, clears and ends them,
// for the user console ("user", cookie orblat_session) and the
// administrator's pages ("admin", cookie orblat_admin).
//
// A session cookie carries the session token (the store keeps only its
// digest): Path "/", HttpOnly, SameSite Lax, Max-Age 43200, and Secure when
// the request counts as secure by isTLS. Nothing renews a session.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <string_view>

#include "http/exchange.hpp"

namespace orblat::store { class Store; }

namespace orblat::api {

// Both kinds of session live this long from creation.
inline constexpr std::chrono::seconds kSessionLifetime{43200};

// "orblat_session" for kind "user", "orblat_admin" for kind "admin".
std::string_view cookieOfKind(std::string_view kind);

// Adds a Set-Cookie header carrying `token` for the session of `kind`.
void setSessionCookie(http::Exchange& ex, std::string_view kind, std::string_view token);
// Adds a Set-Cookie header that clears the cookie of `kind` (empty value, Max-Age 0).
void clearSessionCookie(http::Exchange& ex, std::string_view kind);

// Sign-out: deletes the stored session that the request's cookie of `kind`
// names (whatever kind that session has), clears the cookie and answers 204.
// Never fails; the store call runs on `pool`.
boost::asio::awaitable<void> endSession(http::Exchange& ex, std::string_view kind, store::Store& store,
                                        boost::asio::thread_pool& pool);

}  // namespace orblat::api
