/*
 * Builds the session Set-Cookie headers and signs sessions out. Setting and clearing both go
 * through addCookie, so the name, Path and flags stay identical, which lets the clearing header
 * replace the cookie.
 */
#include "api/sessions.hpp"

#include "api/guards.hpp"
#include "api/request_info.hpp"
#include "api/respond.hpp"
#include "core/blocking.hpp"
#include "store/store.hpp"

namespace orblat::api {

namespace {

void addCookie(http::Exchange& ex, std::string_view kind, std::string_view value, int64_t max_age) {
    std::string c(cookieOfKind(kind));
    c += '=';
    c += value;
    c += "; Path=/; Max-Age=";
    c += std::to_string(max_age);
    c += "; HttpOnly; SameSite=Lax";
    // Secure is added only when isTLS judges the request secure, so plain HTTP setups still keep
    // the cookie.
    if (isTLS(ex)) c += "; Secure";
    ex.res().insert(http::bhttp::field::set_cookie, c);
}

}  // namespace

std::string_view cookieOfKind(std::string_view kind) {
    // Any kind other than the admin kind maps to the user cookie.
    return kind == store::SessionAdmin ? kAdminCookie : kUserCookie;
}

void setSessionCookie(http::Exchange& ex, std::string_view kind, std::string_view token) {
    addCookie(ex, kind, token, kSessionLifetime.count());
}

void clearSessionCookie(http::Exchange& ex, std::string_view kind) { addCookie(ex, kind, "", 0); }

asio::awaitable<void> endSession(http::Exchange& ex, std::string_view kind, store::Store& store,
                                 asio::thread_pool& pool) {
    const std::string token = cookieValue(ex.req(), cookieOfKind(kind));
    if (!token.empty()) {
        // The token is captured by value for the work on the pool. DeleteSession's result is
        // ignored, so sign-out still clears the cookie and answers 204.
        auto drop = [&store, token] { (void)store.DeleteSession(token); };
        co_await RunBlocking(pool, std::move(drop));
    }
    clearSessionCookie(ex, kind);
    writeNoContent(ex);
}

}  // namespace orblat::api
