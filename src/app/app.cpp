#include "app/app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

#include "api/lockout.hpp"
#include "api/server.hpp"
#include "auth/password.hpp"
#include "certs/certs.hpp"
#include "config/config.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "http/server.hpp"
#include "notify/notifier.hpp"
#include "relay/hub.hpp"
#include "store/backup.hpp"
#include "store/store.hpp"
#include "version/version.hpp"

namespace orblat::app {

namespace {

namespace asio = boost::asio;

struct Listener {
    std::string addr;
    std::shared_ptr<http::HttpServer> server;
};

// Threads that run the I/O: every connection, relay link and timer. Blocking
// work goes to the worker pool instead.
unsigned ioThreads() { return std::max(2u, std::thread::hardware_concurrency()); }

// Runs one listener and logs how it ended; the process keeps running.
void serve(asio::io_context& ioc, const log::Logger& log, Listener l) {
    asio::co_spawn(
        ioc,
        [&log, l]() -> asio::awaitable<void> {
            auto err = co_await l.server->Serve(l.addr);
            if (err && !err.is(http::HttpServer::ErrServerClosed())) {
                log.error("listener stopped", {{"addr", l.addr}, {"err", err}});
            }
        },
        asio::detached);
}

// "listening" is said once the socket is bound, so whoever waits for that line
// can connect at once. A bind that fails is logged by serve; we stop waiting.
void awaitBound(const http::HttpServer& server) {
    for (int i = 0; i < 1000 && !server.local_endpoint(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

Result<std::vector<Listener>> startListeners(asio::io_context& ioc, const std::vector<asio::io_context*>& loops,
                                             const config::Config& cfg, const http::Router& router,
                                             const http::StopSignal& stop, const log::Logger& log,
                                             metrics::Registry& registry) {
    std::vector<Listener> out;
    http::ServerOptions base;  // 15 s for headers, 120 s idle, no limit on a whole request
    base.loops = loops;
    base.metrics = &registry;
    if (!cfg.web.addr.empty()) {
        Listener l{cfg.web.addr,
                   std::make_shared<http::HttpServer>(ioc, router, &api::Server::securityHeaders, stop, log, base)};
        serve(ioc, log, l);
        awaitBound(*l.server);
        log.info("listening for HTTP", {{"addr", l.addr}});
        out.push_back(l);
    }
    if (!cfg.web.tls_addr.empty()) {
        if (cfg.tls.self_signed) {
            auto generated = certs::EnsureSelfSigned(cfg.CertPath(), cfg.KeyPath(), cfg.tls.hosts);
            if (!generated) return generated.error().wrap("preparing the certificate");
            if (*generated) {
                log.warn("generated a self-signed certificate; replace it with a real one before this server faces "
                         "the internet",
                         {{"cert", cfg.CertPath()}});
            }
        }
        http::ServerOptions tls = base;
        tls.cert_file = cfg.CertPath();
        tls.key_file = cfg.KeyPath();
        Listener l{cfg.web.tls_addr,
                   std::make_shared<http::HttpServer>(ioc, router, &api::Server::securityHeaders, stop, log, tls)};
        serve(ioc, log, l);
        awaitBound(*l.server);
        log.info("listening for HTTPS", {{"addr", l.addr}});
        out.push_back(l);
    }
    return out;
}

// The command line's backup: beside a running server or without one. The
// configuration must exist already; a backup never makes a new server.
Error backup(const Options& opts) {
    if (!std::filesystem::exists(opts.configPath)) {
        return Error::New("no configuration at " + opts.configPath + ": give the server's own with -config");
    }
    auto loaded = config::Load(opts.configPath);
    if (!loaded) return loaded.error();
    config::Config& cfg = loaded->config;
    cfg.Validate();
    if (auto err = cfg.Resolve(opts.configPath)) return err;
    auto done = store::BackupData(nullptr, cfg.DataDirPath(), opts.backup);
    if (!done) return done.error();
    std::cout << "the database was copied to " << done->file << std::endl;
    if (done->key_file.empty()) {
        std::cout << "there is no vault key yet: nothing is sealed" << std::endl;
    } else {
        std::cout << "the vault key was copied to " << done->key_file << "; restore both together" << std::endl;
    }
    return {};
}

}  // namespace

Error run(const Options& opts) {
    if (opts.backupGiven) return backup(opts);
    auto loaded = config::Load(opts.configPath);
    if (!loaded) return loaded.error();
    config::Config& cfg = loaded->config;

    if (opts.setPasswordGiven) {
        auto hash = auth::HashPassword(opts.setPassword);
        if (!hash) return hash.error();
        cfg.auth.password_hash.set(*hash);
        if (auto err = config::Save(opts.configPath, cfg)) return err;
        std::cout << "the administrator password was set" << std::endl;
        return {};
    }
    if (opts.setMetricsTokenGiven) {
        // Only the digest is kept, like every other token of the server.
        cfg.metrics.token_sha256 = opts.setMetricsToken.empty() ? "" : auth::Sha256Hex(opts.setMetricsToken);
        if (auto err = config::Save(opts.configPath, cfg)) return err;
        std::cout << (opts.setMetricsToken.empty() ? "the metrics token was removed" : "the metrics token was set")
                  << std::endl;
        return {};
    }

    if (!opts.addr.empty()) cfg.web.addr = opts.addr;
    if (!opts.tlsAddr.empty()) cfg.web.tls_addr = opts.tlsAddr;
    if (!opts.logLevel.empty()) cfg.log_level = opts.logLevel;
    cfg.Validate();
    if (auto err = cfg.Resolve(opts.configPath)) return err;
    if (auto err = cfg.CheckCredentials()) return err;

    const log::Logger log(log::ParseLevel(cfg.log_level));
    log.info("ORB-Lattice server starting",
             {{"version", version::Version()}, {"built", version::BuildStamp()}, {"config", opts.configPath}});
    if (!loaded->initial_password.empty()) {
        const auto saved_to = (std::filesystem::path(cfg.DataDirPath()) / config::kInitialPasswordFile).string();
        log.warn("a new configuration was created; sign in with these credentials and change the password",
                 {{"username", cfg.auth.username}, {"saved_to", saved_to}});
    }

    // A data folder removed since the first start is made again; if that fails, opening says why.
    (void)files::MakeDirs(cfg.DataDirPath(), 0755);
    // Every part counts into this one registry; it outlives them all.
    metrics::Registry registry;
    metrics::AddProcessMetrics(registry);

    auto opened = store::Store::Open((std::filesystem::path(cfg.DataDirPath()) / "lattice.db").string());
    if (!opened) return opened.error().wrap("opening the database");
    std::unique_ptr<store::Store> db = std::move(*opened);
    db->SetMetrics(registry);
    // Closed on every way out of run, after everything that uses it has stopped.
    struct CloseStore {
        store::Store& s;
        ~CloseStore() { s.Close(); }
    } close_store{*db};

    db->PurgeExpiredSessions();
    if (auto [settings, err] = db->Settings(); !err) api::pruneLoginFailures(*db, settings);
    if (auto err = db->CloseDanglingConnections("the server was restarted")) {
        log.warn("tidying up unfinished connections", {{"err", err}});
    }

    asio::thread_pool pool(8);  // blocking work; SQLite itself is serialised by the store
    http::StopSignal stop;

    notify::Notifier::Options notifier_opts;
    notifier_opts.metrics = &registry;
    notify::Notifier notifier(*db, log, std::move(notifier_opts));

    relay::Hub::Options hub_opts;
    hub_opts.PingInterval = std::chrono::seconds(cfg.relay.ping_seconds);
    hub_opts.MaxNodes = cfg.relay.max_nodes_per_segment;
    hub_opts.QueueDepth = cfg.relay.queue_depth;
    hub_opts.notifier = &notifier;
    hub_opts.metrics = &registry;
    relay::Hub hub(*db, pool, log, hub_opts);

    api::ServerDeps server_deps{cfg, opts.configPath, db.get(), &hub, &notifier, log, pool};
    server_deps.metrics = &registry;
    api::Server server(std::move(server_deps));

    // Declared after the hub and the API server so that it goes first: a
    // link or request still suspended at the end is destroyed with it, and
    // its clean-up still finds what it points at.
    // Each I/O thread runs an event loop of its own (ioc is the first) and
    // connections are spread over them: a connection, and the relay link it
    // becomes, never changes thread, so its reads and writes wake no other
    // thread. One thread each: the hint lets a loop skip cross-thread work.
    // The other loops outlive ioc: an accept still pending on ioc's
    // acceptors holds a socket made for one of them.
    std::vector<std::unique_ptr<asio::io_context>> more_loops;
    asio::io_context ioc(1);
    std::vector<asio::io_context*> loops{&ioc};
    for (unsigned i = 1; i < ioThreads(); ++i) {
        more_loops.push_back(std::make_unique<asio::io_context>(1));
        loops.push_back(more_loops.back().get());
    }

    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    for (auto* loop : loops) {
        work.push_back(asio::make_work_guard(*loop));
        threads.emplace_back([loop] { loop->run(); });
    }
    const auto stop_io = [&] {
        for (auto& w : work) w.reset();
        for (auto* loop : loops) loop->stop();
        for (auto& t : threads) t.join();
        pool.join();
        // its watchdog posts to links' strands; none may come while the
        // io_context goes
        hub.StopBackground();
    };

    // SIGINT and SIGTERM end the wait; later ones are swallowed while we shut down.
    std::promise<void> stopped;
    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    std::function<void(const boost::system::error_code&, int)> on_signal;
    bool first = true;
    on_signal = [&](const boost::system::error_code& ec, int) {
        if (ec) return;
        if (first) {
            first = false;
            stopped.set_value();
        }
        signals.async_wait(on_signal);
    };
    signals.async_wait(on_signal);

    auto listeners = startListeners(ioc, loops, cfg, server.router(), stop, log, registry);
    if (!listeners) {
        hub.Close(std::chrono::seconds(10));
        stop_io();
        notifier.Close();
        return listeners.error();
    }
    // Weak: the API server outlives the event loops, the listeners must not.
    std::vector<std::weak_ptr<http::HttpServer>> watched;
    for (const auto& l : *listeners) watched.push_back(l.server);
    server.setListenersUp([watched = std::move(watched)] {
        for (const auto& w : watched) {
            const auto s = w.lock();
            if (!s || !s->local_endpoint()) return false;
        }
        return true;
    });

    stopped.get_future().wait();
    log.info("shutting down");
    // Relay links first, so every node hears "the server is restarting"
    // before the listeners go away.
    hub.Close(std::chrono::seconds(10));
    stop.fire();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (auto& l : *listeners) {
        auto done = asio::co_spawn(ioc, l.server->Shutdown(deadline), asio::use_future);
        done.wait();
    }
    signals.cancel();
    stop_io();
    notifier.Close();
    return {};
}

}  // namespace orblat::app
