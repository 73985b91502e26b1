/*
 * Registers the three monitoring routes and answers them without any sign-in. /metrics first
 * passes `allowed`, which admits a loopback peer or a bearer token whose SHA-256 hex matches the
 * configured digest, and then writes the registry's exposition text. /readyz first calls the
 * listener check that setListenersUp stored under mu_. It then pings the store on the worker pool,
 * while a one-second timer on the request's executor bounds the wait. /healthz answers "ok" with
 * no check at all.
 */
#include "api/metrics_endpoints.hpp"

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/request_info.hpp"
#include "api/respond.hpp"
#include "auth/password.hpp"
#include "core/strings.hpp"
#include "store/store.hpp"

namespace orblat::api {

namespace {

// The time the database has to answer before the server calls itself not ready.
constexpr auto kReadyWithin = std::chrono::seconds(1);

bool loopbackClient(const Exchange& ex) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(clientIP(ex), ec);
    if (ec) return false;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    return a.is_loopback();
}

}  // namespace

void MetricsEndpoints::addRoutes(http::Router& r) {
    r.add("GET /metrics", bind(this, &MetricsEndpoints::handleMetrics));
    r.add("GET /healthz", bind(this, &MetricsEndpoints::handleHealth));
    r.add("GET /readyz", bind(this, &MetricsEndpoints::handleReady));
}

void MetricsEndpoints::setListenersUp(std::function<bool()> up) {
    std::lock_guard lock(mu_);
    listeners_up_ = std::move(up);
}

bool MetricsEndpoints::allowed(const Exchange& ex, std::string_view token_sha256) {
    if (loopbackClient(ex)) return true;
    // With no configured digest, token access is closed and only loopback clients get through.
    if (token_sha256.empty()) return false;
    const std::string token = bearerToken(ex.req());
    if (token.empty()) return false;
    const std::string got = auth::Sha256Hex(token);
    // The configured digest is trimmed and lowercased before it is compared with the computed hex.
    // The length check comes first because CRYPTO_memcmp compares a fixed count of bytes in
    // constant time.
    std::string want = str::lower(str::trim(token_sha256));
    return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0;
}

Task MetricsEndpoints::handleMetrics(Exchange& ex) {
    if (!allowed(ex, d_.cfg.metrics.token_sha256)) {
        httpError(ex, status::forbidden, "the metrics are not open from this address");
        co_return;
    }
    auto& res = ex.res();
    res.result(status::ok);
    res.set(http::bhttp::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    res.set(http::bhttp::field::cache_control, "no-store");
    res.body() = d_.registry.Expose();
    co_return;
}

Task MetricsEndpoints::handleHealth(Exchange& ex) {
    writeText(ex, status::ok, "ok");
    co_return;
}

Task MetricsEndpoints::handleReady(Exchange& ex) {
    {
        // The callback is copied under the lock and called outside it, so a slow check never holds
        // mu_, and a concurrent setListenersUp cannot destroy it mid-call. An empty callback
        // counts as up.
        std::function<bool()> up;
        {
            std::lock_guard lock(mu_);
            up = listeners_up_;
        }
        if (up && !up()) {
            writeText(ex, status::service_unavailable, "not ready: a listener is down");
            co_return;
        }
    }
    // The query runs on the worker pool and may be stuck behind a long
    // transaction; the answer does not wait for it longer than a second.
    struct Probe {
        explicit Probe(asio::any_io_executor ex) : timer(ex) {}
        asio::steady_timer timer;
        std::atomic<bool> done{false};
        bool ok = false;  // written before done is set
    };
    // The probe is shared with the pool job, so it stays alive even if the timer wins and this
    // handler returns before the ping finishes.
    auto probe = std::make_shared<Probe>(co_await asio::this_coro::executor);
    probe->timer.expires_after(kReadyWithin);
    asio::post(d_.pool, [probe, store = d_.store] {
        // Ready means a store exists and Ping returns no error. A null store is never ready.
        probe->ok = store && !store->Ping();
        probe->done.store(true, std::memory_order_release);
        // The timer belongs to this request's strand; cancelling it there
        // wakes the wait below (or finds it already over).
        asio::post(probe->timer.get_executor(), [probe] { probe->timer.cancel(); });
    });
    // If the ping already finished, the wait is skipped. Otherwise the wait ends either when the
    // pool job cancels the timer or when the timer expires after one second; as_tuple absorbs the
    // cancellation error instead of throwing it.
    if (!probe->done.load(std::memory_order_acquire)) {
        co_await probe->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // done is read again after the wait: if the timer expired first, it is still false and the
    // answer is 503 even if the ping succeeds later. The acquire load pairs with the release
    // store, so ok is read only after it was written.
    if (!probe->done.load(std::memory_order_acquire) || !probe->ok) {
        writeText(ex, status::service_unavailable, "not ready: the database did not answer within a second");
        co_return;
    }
    writeText(ex, status::ok, "ready");
}

}  // namespace orblat::api
