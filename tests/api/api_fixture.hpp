/*
 * Starts the API server for each test on a loopback port the system picks, with a fresh store in a
 * per-test temporary folder, and tears it all down afterward. SetUp opens the store, builds the
 * relay hub and the API server over it, serves the router on two io_context threads and waits for
 * the port; TearDown stops these in roughly the reverse order. All parts share one metrics
 * registry and one thread pool, and tests reach the server only through the port, with Fetch or
 * the get and post helpers.
 */
#pragma once
// The API server on a real listener over loopback, with a real store in a
// temporary folder.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <thread>

#include "api/server.hpp"
#include "config/config.hpp"
#include "http/server.hpp"
#include "relay/hub.hpp"
#include "store/store.hpp"
#include "support/http_client.hpp"

namespace orblat::testing {

class ApiFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name holds the process ID and the test's name, so separate processes and
        // tests do not share one; anything left from an earlier run is removed before the folder
        // is made again.
        dir = std::filesystem::temp_directory_path() /
              ("orblat-api-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        cfg = config::Defaults();
        ASSERT_FALSE(cfg.Resolve((dir / "config.json").string()));
        auto s = store::Store::Open((dir / "lattice.db").string());
        ASSERT_TRUE(s) << s.error().text();
        db = std::move(*s);
        db->SetMetrics(registry);
        relay::Hub::Options hub_opts;
        hub_opts.MaxNodes = 256;
        hub_opts.metrics = &registry;
        hub = std::make_unique<relay::Hub>(*db, pool, log, hub_opts);
        api::ServerDeps deps{cfg, (dir / "config.json").string(), db.get(), hub.get(), nullptr, log, pool};
        deps.metrics = &registry;
        api = std::make_unique<api::Server>(std::move(deps));
        http::ServerOptions server_opts;
        server_opts.metrics = &registry;
        server = std::make_shared<http::HttpServer>(ioc, api->router(), &api::Server::securityHeaders, stop, log,
                                                    server_opts);
        // Port 0 lets the system choose a free port; Serve runs detached on ioc, so SetUp learns
        // the port only by polling below.
        boost::asio::co_spawn(ioc, [this]() -> boost::asio::awaitable<void> { co_await server->Serve("127.0.0.1:0"); },
                              boost::asio::detached);
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
        // Polls up to 400 times at 5 ms, two seconds in all, for the listener to report its
        // endpoint.
        for (int i = 0; i < 400 && !server->local_endpoint(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(server->local_endpoint());
        port = server->local_endpoint()->port();
    }
    void TearDown() override {
        if (server) {
            // Shutdown runs on ioc and is awaited through a future, so it has to happen while the
            // ioc threads still run; the server gets two seconds to finish.
            auto f = boost::asio::co_spawn(ioc, server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2)),
                                           boost::asio::use_future);
            f.wait();
        }
        if (hub) hub->Close(std::chrono::seconds(5));
        // Dropping the work guard and stopping ioc lets both threads return from run so they can
        // be joined.
        work.reset();
        ioc.stop();
        for (auto& t : threads) t.join();
        pool.join();
        // api and hub were built over the store by pointer and reference, so they are destroyed
        // before the store is closed.
        api.reset();
        hub.reset();
        if (db) db->Close();
        std::filesystem::remove_all(dir);
    }

    HttpResponse get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return Fetch(port, "GET", target, headers);
    }
    HttpResponse post(const std::string& target, const std::string& body,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
        // post always sends a JSON content type, even with an empty body.
        headers.emplace_back("Content-Type", "application/json");
        return Fetch(port, "POST", target, headers, body);
    }

    std::filesystem::path dir;
    config::Config cfg;
    log::Logger log{log::Level::Error};
    boost::asio::io_context ioc;
    // Keeps ioc.run from returning on the two threads while no work is queued.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(ioc);
    boost::asio::thread_pool pool{2};
    http::StopSignal stop;
    metrics::Registry registry;  // the parts' figures, as /metrics shows them
    std::unique_ptr<store::Store> db;
    std::unique_ptr<relay::Hub> hub;
    std::unique_ptr<api::Server> api;
    std::shared_ptr<http::HttpServer> server;
    std::vector<std::thread> threads;
    unsigned short port = 0;
};

}  // namespace orblat::testing
