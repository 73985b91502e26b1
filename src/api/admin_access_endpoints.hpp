#pragma once
// The administrator's way in: the page /admin (and everything below it),
// sign-in, status, sign-out and the password change. The administrator is
// not an account: the name and password hash live in the configuration file,
// and a password change rewrites that file.

#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <string>

#include "api/counts.hpp"
#include "api/guards.hpp"
#include "api/limiter.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "http/static_files.hpp"

namespace orblat::store { class Store; }

namespace orblat::api {

class FailurePruner;

class AdminAccessEndpoints {
public:
    struct Deps {
        config::Config& cfg;
        std::string config_path;
        store::Store* store;
        const log::Logger& log;
        asio::thread_pool& pool;
        Limiter& logins;  // shared with the accounts' sign-in
        FailurePruner& pruner;
        const http::StaticFiles& files;  // the server's own set, read at each request
        ApiCounts& counts;
    };
    explicit AdminAccessEndpoints(Deps d) : d_(std::move(d)) {}

    void addRoutes(http::Router& r, const Guards& g);

    // Blocking (PBKDF2 when the hash or the file changed): whether the
    // administrator still has the generated first password.
    bool defaultPassword();

private:
    Task handlePage(Exchange& ex);
    Task handleLogin(Exchange& ex);
    Task handleSession(Exchange& ex);
    Task handleLogout(Exchange& ex);
    Task handlePassword(Exchange& ex);

    Deps d_;
    const Guards* guards_ = nullptr;

    // The last answer of defaultPassword and what it was computed from.
    std::mutex default_mu_;  // guards the three below
    std::string default_hash_;
    std::string default_line_;
    bool default_answer_ = false;

    std::mutex save_mu_;  // one password change (hash and file) at a time
};

}  // namespace orblat::api
