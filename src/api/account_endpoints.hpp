#pragma once
// Signing in to the user console and what a signed-in person changes about
// the account itself: /api/login, /api/logout, /api/session, /api/password,
// /api/preferences. The cookie, lockout and place rules they apply live in
// sessions.hpp, lockout.hpp and place.hpp, shared with the administrator's
// sign-in.

#include <boost/asio/thread_pool.hpp>

#include "api/counts.hpp"
#include "api/guards.hpp"
#include "api/limiter.hpp"
#include "api/lockout.hpp"
#include "core/log.hpp"

namespace orblat::store { class Store; }
namespace orblat::notify { class Notifier; }
namespace orblat::config { struct Config; }

namespace orblat::api {

class AccountEndpoints {
public:
    struct Deps {
        const config::Config& cfg;  // publicUrl
        store::Store* store;
        notify::Notifier* notifier;  // may be null (tests)
        const log::Logger& log;
        asio::thread_pool& pool;
        Limiter& logins;
        FailurePruner& pruner;
        ApiCounts& counts;
    };
    explicit AccountEndpoints(Deps d) : d_(d) {}

    void addRoutes(http::Router& r, const Guards& g);

private:
    Task handleUserLogin(Exchange& ex);
    Task handleLogout(Exchange& ex);
    Task handleSession(Exchange& ex);
    Task handlePassword(Exchange& ex);
    Task handlePreferences(Exchange& ex);

    // Records a wrong password of `subject` and, from time to time, prunes old records (blocking).
    void recordFailure(const std::string& subject, const std::string& from, const store::Settings& settings);

    Deps d_;
};

}  // namespace orblat::api
