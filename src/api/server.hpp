#pragma once
// The API server: one per process. It owns the route table and the shared
// pieces every handler uses (configuration, store, hub, notifier, attempt
// limiters, the worker pool for blocking calls). Handlers are its methods,
// spread over files by area (node endpoints, downloads, ...); this file holds
// the frame: construction, routes, security headers and guards.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <string>
#include <vector>

#include "api/limiter.hpp"
#include "api/respond.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "http/router.hpp"
#include "http/static_files.hpp"

namespace orblat::store { class Store; struct Node; }
namespace orblat::proto { struct EnrollRequest; struct PeerInfo; }
namespace orblat::relay { class Hub; }
namespace orblat::notify { class Notifier; }

namespace orblat::api {

namespace asio = boost::asio;
using Task = asio::awaitable<void>;
using NodeTask = asio::awaitable<void>;

inline constexpr std::string_view kUserCookie = "orblat_session";
inline constexpr std::string_view kAdminCookie = "orblat_admin";

struct ServerDeps {
    config::Config& cfg;
    std::string config_path;
    store::Store* store = nullptr;
    relay::Hub* hub = nullptr;
    const log::Logger& log;
    asio::thread_pool& pool;  // blocking work: SQLite, hashing, senders
};

class Server {
public:
    explicit Server(ServerDeps deps);
    ~Server();

    // Assigned by start-up right after construction, before any request.
    void setNotifier(notify::Notifier* n) { notifier_ = n; }

    // The route table (built once).
    const http::Router& router() const { return router_; }
    // Headers every answer carries, whatever produced it.
    static void securityHeaders(std::string_view path, http::bhttp::fields& headers);

    // The console's built-in files; tests may swap in their own set.
    void setStaticFiles(http::StaticFiles files) { static_ = files; }

private:
    void addRoutes();
    // Route handlers without a guard, and the three guards.
    http::Handler bind(Task (Server::*method)(Exchange&));
    http::Handler withNode(NodeTask (Server::*method)(Exchange&, const store::Node&));
    http::Handler withUser(Task (Server::*method)(Exchange&));
    http::Handler withServerAdmin(Task (Server::*method)(Exchange&));
    // The administrator pages' address rule.
    asio::awaitable<bool> adminAllowed(const Exchange& ex);

    // Frame
    Task spaHandler(Exchange& ex);
    // Version (changelog.json)
    Task handleChangelog(Exchange& ex);

    // Node endpoints
    Task handleEnroll(Exchange& ex);
    Task rejoin(Exchange& ex, const proto::EnrollRequest& req, const std::string& from);
    NodeTask handleNodeConfig(Exchange& ex, const store::Node& node);
    NodeTask handleNodeAdapter(Exchange& ex, const store::Node& node);
    NodeTask handleNodeLeave(Exchange& ex, const store::Node& node);
    NodeTask handleRelay(Exchange& ex, const store::Node& node);
    // Blocking: the approved members of a segment other than `own_id`, with presence.
    std::vector<proto::PeerInfo> peersOf(const std::string& segment_id, const std::string& own_id);

    // Client downloads and updates
    std::string downloadDir() const;
    Task handleListDownloads(Exchange& ex);
    Task handleDownload(Exchange& ex);
    Task handleLatestDownload(Exchange& ex);
    Task handleUpdateInfo(Exchange& ex);

    config::Config& cfg_;
    std::string config_path_;
    store::Store* store_;
    relay::Hub* hub_;
    notify::Notifier* notifier_ = nullptr;
    const log::Logger& log_;
    asio::thread_pool& pool_;

    Limiter logins_{6, std::chrono::seconds(60)};
    Limiter enrolls_{20, std::chrono::seconds(60)};

    http::StaticFiles static_;
    std::string etag_;
    http::Router router_;
};

}  // namespace orblat::api
