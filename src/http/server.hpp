#pragma once
// One HTTP or HTTPS listener. Each connection is one coroutine on its own
// strand: read a request, route it, run the handler, write the answer, and
// again while the client keeps the connection alive. Limits: 15 s to read a
// request's headers, 120 s idle between requests, no limit on a whole
// request (WebSockets live for hours). Shutdown stops accepting, closes idle
// connections, lets requests in flight finish and gives up at a deadline.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <array>
#include <set>
#include <string>
#include <vector>
#include <unordered_map>

#include "core/log.hpp"
#include "core/metrics.hpp"
#include "http/router.hpp"
#include "http/stop_signal.hpp"

namespace orblat::http {

struct ServerOptions {
    std::chrono::seconds header_timeout{15};
    std::chrono::seconds idle_timeout{120};
    // TLS: certificate and key PEM files, read when Serve starts. Empty: plain HTTP.
    std::string cert_file;
    std::string key_file;
    // Accepted connections are handed to these event loops in turn, each run
    // by one thread, so a connection's reads, writes and timers stay on one
    // thread. Empty: the listener's own io_context.
    std::vector<asio::io_context*> loops;
    // Requests are counted here by route pattern and status class; none: not counted.
    metrics::Registry* metrics = nullptr;
};

// Called on every answer before it is written, whatever produced it (a
// handler, a redirect, a refusal): the place for headers every answer carries.
using Decorator = std::function<void(std::string_view path, bhttp::fields& headers)>;

class HttpServer : public std::enable_shared_from_this<HttpServer> {
public:
    HttpServer(asio::io_context& ioc, const Router& router, Decorator decorate, const StopSignal& stop,
               const log::Logger& log, ServerOptions opts);

    // Binds `addr` ("host:port" or ":port") and serves until Shutdown. Returns
    // ErrServerClosed after a shutdown, or the error that stopped it.
    asio::awaitable<Error> Serve(std::string addr);

    // Stops accepting; closes idle connections; waits for requests in flight
    // until `deadline`, then closes what is left and reports it.
    asio::awaitable<Error> Shutdown(std::chrono::steady_clock::time_point deadline);

    // The bound address once listening (tests bind port 0).
    std::optional<tcp::endpoint> local_endpoint() const;
    // Connections open right now (each one coroutine), relay links included.
    size_t ConnectionCount() const;

    static const Error& ErrServerClosed();

private:
    struct Conn;
    asio::awaitable<void> run_conn(std::shared_ptr<Conn> c);
    template <class Stream>
    asio::awaitable<void> serve_requests(std::shared_ptr<Conn> c, Stream& stream);
    void forget(const std::shared_ptr<Conn>& c);
    // Counts one answer; `route` null: no route took the request.
    void count(const Route* route, unsigned status, bool redirect = false);

    asio::io_context& ioc_;
    const Router& router_;
    Decorator decorate_;
    const StopSignal& stop_;
    const log::Logger& log_;
    ServerOptions opts_;
    size_t next_loop_ = 0;  // the accept loop's own
    std::shared_ptr<asio::ssl::context> tls_;

    // Counters per route and status class (1xx..5xx), registered up front so
    // that counting a request is a lookup and an atomic add.
    using ClassCounters = std::array<metrics::Counter*, 5>;
    std::unordered_map<const Route*, ClassCounters> by_route_;
    ClassCounters unrouted_{};
    ClassCounters redirected_{};

    mutable std::mutex mu_;  // guards acceptor_, conns_, local_
    std::unique_ptr<tcp::acceptor> acceptor_;
    std::set<std::shared_ptr<Conn>> conns_;
    std::optional<tcp::endpoint> local_;
    std::atomic<bool> closing_{false};
};

// "host:port" / ":port" / "[v6]:port" → host and port texts.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);

}  // namespace orblat::http
