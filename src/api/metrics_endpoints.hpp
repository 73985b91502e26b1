#pragma once
// What an operator's monitoring reads: /metrics (the Prometheus text
// exposition of the process's registry), /healthz (the process answers) and
// /readyz (the database answers within a second and the listeners are up).
// None of them is behind a sign-in. /metrics answers loopback clients (as
// clientIP sees them, so a client behind the local proxy is not one) and
// requests that carry the bearer token whose SHA-256 the configuration holds.

#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <mutex>
#include <string>

#include "api/guards.hpp"
#include "config/config.hpp"
#include "core/metrics.hpp"

namespace orblat::store { class Store; }

namespace orblat::api {

class MetricsEndpoints {
public:
    struct Deps {
        const config::Config& cfg;  // metrics.tokenSha256
        store::Store* store;
        asio::thread_pool& pool;
        metrics::Registry& registry;
    };
    explicit MetricsEndpoints(Deps d) : d_(d) {}

    void addRoutes(http::Router& r);

    // Tells whether every configured listener is up; until set, a request
    // that arrives proves one is.
    void setListenersUp(std::function<bool()> up);

    // Whether the request may read /metrics.
    static bool allowed(const Exchange& ex, std::string_view token_sha256);

private:
    Task handleMetrics(Exchange& ex);
    Task handleHealth(Exchange& ex);
    Task handleReady(Exchange& ex);

    Deps d_;
    std::mutex mu_;  // guards listeners_up_
    std::function<bool()> listeners_up_;
};

}  // namespace orblat::api
