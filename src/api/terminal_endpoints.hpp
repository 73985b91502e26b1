#pragma once
// Remote access: the machine's forwarded connection (/api/v1/forward), the
// browser terminal and remote update (/api/nodes/{id}/terminal), the saved
// machine logins (/api/nodes/{id}/credentials, ssh-command,
// /api/segments/{id}/export/logins, DELETE /api/credentials) and the
// host-key pin (DELETE /api/nodes/{id}/host-key). The machinery lives in
// src/terminal; this file checks the requests and answers them.

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <optional>

#include "api/guards.hpp"
#include "api/ownership.hpp"
#include "api/limiter.hpp"
#include "core/log.hpp"
#include "store/segment.hpp"
#include "terminal/forwards.hpp"

namespace orblat::store { class Store; }
namespace orblat::relay { class Hub; }
namespace orblat::auth { class Vault; }

namespace orblat::api {

class TerminalEndpoints {
public:
    struct Deps {
        store::Store* store;
        relay::Hub* hub;
        auth::Vault& vault;
        terminal::Forwards& forwards;
        const log::Logger& log;
        asio::thread_pool& pool;
        Limiter& logins;
        const Ownership& own;
        // How long a machine has to connect back (tests shorten it).
        std::chrono::steady_clock::duration forward_wait = std::chrono::seconds(15);
    };
    explicit TerminalEndpoints(Deps d) : d_(d) {}

    void addRoutes(http::Router& r, const Guards& g);
    void setForwardWait(std::chrono::steady_clock::duration d) { d_.forward_wait = d; }

private:
    Task handleForward(Exchange& ex, const store::Node& node);
    Task handleTerminal(Exchange& ex);
    Task handleCredentials(Exchange& ex);
    Task handleSSHCommand(Exchange& ex);
    Task handleExportLogins(Exchange& ex);
    Task handleForgetCredentials(Exchange& ex);
    Task handleForgetHostKey(Exchange& ex);

    // The machine or segment named by the path and owned by the signed-in
    // account; otherwise the answer is written (404 for another account's).
    asio::awaitable<std::optional<store::Node>> nodeFromPath(Exchange& ex);

    Deps d_;
};

}  // namespace orblat::api
