/*
 * Tests HttpServer end to end over loopback: routing with path parameters and query values, the
 * common headers added by the decorator, path-cleaning redirects, 404 and 500 answers, the body
 * size limit, malformed requests, a port already taken, and a TLS shutdown whose handler has taken
 * the stream. ServerFixture registers routes, starts Serve on an ephemeral port on two I/O threads
 * and waits for the bound endpoint; TearDown shuts down with a deadline before stopping the
 * threads.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>

#include "http/server.hpp"
#include "support/child_process.hpp"
#include "support/http_client.hpp"

using namespace orblat;
using namespace orblat::http;
using orblat::testing::Fetch;

namespace {

// A listener on 127.0.0.1:0 with its own I/O threads.
class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The body joins the decoded path parameter and query value with spaces, so the decoding
        // is seen in the reply.
        router.add("GET /hello/{who}", [](Exchange& ex) -> asio::awaitable<void> {
            ex.res().result(bhttp::status::ok);
            ex.res().body() = "hello " + std::string(ex.param("who")) + " " + ex.query_value("x");
            co_return;
        });
        router.add("POST /echo", [](Exchange& ex) -> asio::awaitable<void> {
            // The handler still copies the request body, so an empty reply body on 413 shows the
            // oversized body was not kept.
            ex.res().result(ex.body_too_large() ? bhttp::status::payload_too_large : bhttp::status::ok);
            ex.res().body() = ex.req().body();
            co_return;
        });
        router.add("GET /throw", [](Exchange&) -> asio::awaitable<void> {
            throw std::runtime_error("boom");
            co_return;
        });
        server = std::make_shared<HttpServer>(
            ioc, router, [](std::string_view, bhttp::fields& h) { h.set("X-Test", "1"); }, stop, log, ServerOptions{});
        // Serve returns only when the server stops, so it runs detached and its error is kept in
        // serve_err.
        asio::co_spawn(ioc, [this]() -> asio::awaitable<void> { serve_err = co_await server->Serve("127.0.0.1:0"); },
                       asio::detached);
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
        // Port 0 lets the system choose; the loop polls up to 200 times 5 ms for the bound
        // endpoint before giving up.
        for (int i = 0; i < 200 && !server->local_endpoint(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(server->local_endpoint());
        port = server->local_endpoint()->port();
    }
    void TearDown() override {
        // A shutdown that finishes within two seconds returns an error that tests false; the work
        // guard goes only after that, so run() keeps the threads until the shutdown is done.
        auto f = asio::co_spawn(ioc, server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2)),
                                asio::use_future);
        EXPECT_FALSE(f.get());
        work.reset();
        ioc.stop();
        for (auto& t : threads) t.join();
    }

    asio::io_context ioc;
    // Keeps run() from returning on the two threads while there is briefly no work, for example
    // before Serve starts accepting.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
    log::Logger log{log::Level::Error};
    StopSignal stop;
    Router router;
    std::shared_ptr<HttpServer> server;
    Error serve_err;
    std::vector<std::thread> threads;
    unsigned short port = 0;
};

}  // namespace

TEST_F(ServerFixture, RoutesParamsQueryAndDecorates) {
    auto r = Fetch(port, "GET", "/hello/w%20x?x=1+2");
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body(), "hello w x 1 2");
    EXPECT_EQ(r["X-Test"], "1");
    auto h = Fetch(port, "HEAD", "/hello/a");
    EXPECT_EQ(h.result_int(), 200);
    // "hello " + "a" + " " + an empty x value makes 8 bytes: HEAD reports the GET length without a
    // body.
    EXPECT_EQ(h[bhttp::field::content_length], "8");  // the GET body's length, no body sent
}

TEST_F(ServerFixture, UncleanPathsRedirect) {
    // Both ".." and "//" are removed, and the query is carried over to the Location target
    // unchanged.
    auto r = Fetch(port, "GET", "/a/../hello//b?x=2");
    EXPECT_EQ(r.result_int(), 301);
    EXPECT_EQ(r[bhttp::field::location], "/hello/b?x=2");
    EXPECT_EQ(r["X-Test"], "1");  // every answer carries the common headers
}

TEST_F(ServerFixture, UnroutedGetsPlain404AndCrashGets500) {
    auto r = Fetch(port, "GET", "/nothing");
    EXPECT_EQ(r.result_int(), 404);
    EXPECT_EQ(r.body(), "404 page not found\n");
    auto t = Fetch(port, "GET", "/throw");
    EXPECT_EQ(t.result_int(), 500);
}

TEST_F(ServerFixture, BodyLimit) {
    auto ok = Fetch(port, "POST", "/echo", {}, "abc");
    EXPECT_EQ(ok.body(), "abc");
    // One byte over 1 MiB (1048577 bytes), so the limit is crossed by a single byte.
    auto big = Fetch(port, "POST", "/echo", {}, std::string((1 << 20) + 1, 'x'));
    EXPECT_EQ(big.result_int(), 413);
    EXPECT_TRUE(big.body().empty());
}

TEST_F(ServerFixture, MalformedRequestGets400) {
    // A separate io_context with blocking calls writes raw bytes that a client helper could not
    // send.
    asio::io_context c;
    beast::tcp_stream s(c);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const std::string junk = "THIS IS NOT HTTP\r\n\r\n";
    asio::write(s, asio::buffer(junk));
    beast::flat_buffer b;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, b, res);
    EXPECT_EQ(res.result_int(), 400);
}

TEST(HttpServer, TakenPortIsReported) {
    asio::io_context ioc;
    // Holding a listener on an ephemeral port makes the server's bind to that same port fail.
    tcp::acceptor holder(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = holder.local_endpoint().port();
    log::Logger log{log::Level::Error};
    StopSignal stop;
    Router router;
    // No decorator and no work guard, so ioc.run() returns once Serve has failed and finished.
    auto server = std::make_shared<HttpServer>(ioc, router, nullptr, stop, log, ServerOptions{});
    auto f = asio::co_spawn(ioc, server->Serve("127.0.0.1:" + std::to_string(port)), asio::use_future);
    ioc.run();
    auto err = f.get();
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("address already in use"), std::string::npos) << err.text();
}

TEST(HttpServer, DeadlinePassesOverATakenTlsConnection) {
    // A handler took the connection (as a relay link does) and outlives the
    // shutdown deadline: the server must leave the taken stream alone.
    testsupport::TempDir dir;
    auto certs = testsupport::MakeTestCerts(dir.path());
    ASSERT_TRUE(certs);
    ServerOptions opts;
    opts.cert_file = certs->cert;
    opts.key_file = certs->key;

    asio::io_context ioc;
    auto work = asio::make_work_guard(ioc);
    log::Logger log{log::Level::Error};
    StopSignal stop;
    Router router;
    std::promise<void> taken;
    router.add("GET /take", [&taken](Exchange& ex) -> asio::awaitable<void> {
        // Taking the stream takes the connection away from the server; the timer then keeps the
        // handler suspended well past the shutdown deadline.
        auto stream = ex.take_stream();
        auto exec = co_await asio::this_coro::executor;
        asio::steady_timer hold(exec, std::chrono::minutes(5));
        taken.set_value();
        co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
    });
    auto server = std::make_shared<HttpServer>(ioc, router, nullptr, stop, log, opts);
    asio::co_spawn(ioc, [server]() -> asio::awaitable<void> { co_await server->Serve("127.0.0.1:0"); }, asio::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&ioc] { ioc.run(); });
    for (int i = 0; i < 400 && !server->local_endpoint(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(server->local_endpoint());

    asio::io_context cio;
    asio::ssl::context cctx(asio::ssl::context::tls_client);
    beast::ssl_stream<beast::tcp_stream> client(cio, cctx);
    beast::get_lowest_layer(client).connect(*server->local_endpoint());
    // The client context sets no verification, so the test certificate is accepted.
    client.handshake(asio::ssl::stream_base::client);
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/take", 11};
    req.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(client, req);
    // Shutdown must start only after the handler has taken the stream; otherwise the connection
    // would still be the server's own.
    ASSERT_EQ(taken.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

    auto f = asio::co_spawn(ioc, server->Shutdown(std::chrono::steady_clock::now() + std::chrono::milliseconds(200)),
                            asio::use_future);
    auto err = f.get();
    // The handler has not returned, so the deadline expires and Shutdown reports it as this exact
    // text.
    EXPECT_EQ(err.text(), "context deadline exceeded");
    // the posted closes have run on the connection's strand by now
    std::promise<void> flushed;
    // A post queued after the closes runs only once they have run, which shows the pending work
    // has drained before the threads stop.
    asio::post(ioc, [&flushed] { flushed.set_value(); });
    flushed.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
    // the handler, still suspended, goes with the io_context
}
