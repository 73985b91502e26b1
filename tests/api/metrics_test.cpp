// Who may read /metrics, and the two probes that anyone may call.

#include "auth/password.hpp"
#include "api_fixture.hpp"

using namespace orblat;
using orblat::testing::ApiFixture;

TEST_F(ApiFixture, MetricsOpenToLoopbackOrTheConfiguredToken) {
    cfg.metrics.token_sha256 = auth::Sha256Hex("scrape-token-1");
    // A client behind the local proxy is where the proxy says, not loopback.
    const std::pair<std::string, std::string> remote{"X-Forwarded-For", "203.0.113.7"};
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    const Case cases[] = {
        {"loopback", {}, 200},
        {"remote", {remote}, 403},
        {"remote with the token", {remote, {"Authorization", "Bearer scrape-token-1"}}, 200},
        {"remote with another token", {remote, {"Authorization", "Bearer scrape-token-2"}}, 403},
        {"remote, lower-case scheme", {remote, {"Authorization", "bearer scrape-token-1"}}, 403},
        {"remote, the digest as token", {remote, {"Authorization", "Bearer " + cfg.metrics.token_sha256}}, 403},
    };
    for (const auto& c : cases) {
        auto r = get("/metrics", c.headers);
        EXPECT_EQ(r.result_int(), c.status) << c.name;
        if (c.status == 200) {
            EXPECT_EQ(r[boost::beast::http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
            EXPECT_NE(r.body().find("# TYPE orblat_relay_frames_total counter\n"), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(r.body(), "{\"error\":\"the metrics are not open from this address\"}\n") << c.name;
        }
    }
    // Requests are counted by route pattern and status class, refusals included.
    const std::string after = get("/metrics").body();
    EXPECT_NE(after.find("orblat_http_requests_total{route=\"GET /metrics\",code=\"4xx\"} 4\n"), std::string::npos)
        << after;
    EXPECT_NE(after.find("orblat_http_requests_total{route=\"GET /metrics\",code=\"2xx\"} 2\n"), std::string::npos);
    // Without a configured token no bearer opens it.
    cfg.metrics.token_sha256.clear();
    EXPECT_EQ(get("/metrics", {remote, {"Authorization", "Bearer "}}).result_int(), 403);
}

TEST_F(ApiFixture, ProbesAnswerEveryoneWithoutAGuard) {
    const std::pair<std::string, std::string> remote{"X-Forwarded-For", "203.0.113.7"};
    auto health = get("/healthz", {remote});
    EXPECT_EQ(health.result_int(), 200);
    EXPECT_EQ(health.body(), "ok\n");
    auto ready = get("/readyz", {remote});
    EXPECT_EQ(ready.result_int(), 200);
    EXPECT_EQ(ready.body(), "ready\n");
    // A listener that is down makes the server not ready.
    api->setListenersUp([] { return false; });
    auto down = get("/readyz");
    EXPECT_EQ(down.result_int(), 503);
    EXPECT_EQ(down.body(), "not ready: a listener is down\n");
    // A database that no longer answers does too.
    api->setListenersUp([] { return true; });
    db->Close();
    auto closed = get("/readyz");
    EXPECT_EQ(closed.result_int(), 503);
    EXPECT_EQ(closed.body(), "not ready: the database did not answer within a second\n");
    EXPECT_EQ(get("/healthz").result_int(), 200);
}
