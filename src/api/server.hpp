#pragma once
// The API server: one per process. It holds the shared frame (route table,
// guards, attempt limiters, security headers, the built-in web files) and
// wires the areas of endpoints. Each area is a small class in a file of its
// own that receives only what it uses and registers its own routes:
//
//   /api/v1/enroll, config, adapter, leave, stream   node_endpoints.cpp
//   /api/downloads, /download/..., /api/v1/update    download_endpoints.cpp
//   /apt/... (the signed package repository)         apt_endpoints.cpp, apt_repository.cpp
//   /api/overview, /api/segments (list, create,      segment_endpoints.cpp
//     order, update, delete, subnet)
//   /api/segments/{id}/invites, /api/invites/{code}  invite_endpoints.cpp
//   /api/segments/{id}/nodes, /api/nodes/{id}        machine_endpoints.cpp
//     (connections, approve, block, rename, color,
//     notify, move, delete)
//   /api/notifications, /api/notifications/test/...  notification_endpoints.cpp
//   who owns a segment, invitation or machine        ownership.cpp
//   /admin (page), /api/admin/login, session,
//     logout, password                               admin_access_endpoints.cpp
//   /api/admin/overview, users, settings             admin_endpoints.cpp
//   /api/admin/export, import                        admin_transfer_endpoints.cpp
//   /api/login, logout, session, password,
//     preferences                                     account_endpoints.cpp
//   /api/register, resend, forgot, reset,
//     /confirm, /reset (pages)                        registration_endpoints.cpp
//   /api/v1/forward, /api/nodes/{id}/terminal,
//   /api/nodes/{id}/credentials, ssh-command, host-key,
//   /api/segments/{id}/export/logins,
//   DELETE /api/credentials                          terminal_endpoints.cpp
//   /metrics, /healthz, /readyz                       metrics_endpoints.cpp
//   /api/admin/backup                                backup_endpoints.cpp
//   /api/changelog, and every other path (web files) server.cpp

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <string>

#include "api/counts.hpp"
#include "api/guards.hpp"
#include "api/letter_sender.hpp"
#include "api/lockout.hpp"
#include "api/limiter.hpp"
#include "api/ownership.hpp"
#include "api/respond.hpp"
#include "auth/vault.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "http/router.hpp"
#include "http/static_files.hpp"
#include "terminal/forwards.hpp"

namespace orblat::store { class Store; }
namespace orblat::relay { class Hub; }
namespace orblat::notify { class Notifier; }

namespace orblat::api {

class NodeEndpoints;
class DownloadEndpoints;
class AdminAccessEndpoints;
class AdminEndpoints;
class AdminTransferEndpoints;
class AptEndpoints;
class SegmentEndpoints;
class InviteEndpoints;
class MachineEndpoints;
class NotificationEndpoints;
class AccountEndpoints;
class RegistrationEndpoints;
class TerminalEndpoints;
class MetricsEndpoints;
class BackupEndpoints;

struct ServerDeps {
    config::Config& cfg;
    std::string config_path;
    store::Store* store = nullptr;
    relay::Hub* hub = nullptr;
    notify::Notifier* notifier = nullptr;  // may be null in tests
    const log::Logger& log;
    asio::thread_pool& pool;  // blocking work: SQLite, hashing
    LetterSender::Options letters = {};  // the pool that sends letters of requests
    metrics::Registry* metrics = nullptr;  // the process's figures; none: a registry of its own
};

class Server {
public:
    explicit Server(ServerDeps deps);
    ~Server();

    // The route table (built once).
    const http::Router& router() const { return router_; }
    // Headers every answer carries, whatever produced it.
    static void securityHeaders(std::string_view path, http::bhttp::fields& headers);

    // The console's built-in files; tests may swap in their own set.
    void setStaticFiles(http::StaticFiles files) { static_ = files; }
    // How long a machine has to connect back for a terminal; tests shorten it.
    void setForwardWait(std::chrono::steady_clock::duration d);
    // For /readyz: whether every configured listener is up.
    void setListenersUp(std::function<bool()> up);

private:
    void addRoutes();
    Task spaHandler(Exchange& ex);
    Task handleChangelog(Exchange& ex);

    config::Config& cfg_;
    std::string config_path_;
    store::Store* store_;
    relay::Hub* hub_;
    notify::Notifier* notifier_;
    const log::Logger& log_;
    asio::thread_pool& pool_;
    std::unique_ptr<metrics::Registry> own_metrics_;  // only when none was given
    metrics::Registry& metrics_;
    ApiCounts counts_;

    Limiter logins_{6, std::chrono::seconds(60)};
    Limiter enrolls_{20, std::chrono::seconds(60)};
    Guards guards_;
    Ownership own_;
    LetterSender letters_;
    FailurePruner pruner_;
    // Saved machine passwords are sealed with the key in the data directory.
    auth::Vault vault_;
    // Machines asked to connect back, by session id.
    terminal::Forwards forwards_;

    std::unique_ptr<NodeEndpoints> nodes_;
    std::unique_ptr<DownloadEndpoints> downloads_;
    std::unique_ptr<AdminAccessEndpoints> admin_access_;
    std::unique_ptr<AdminEndpoints> admin_;
    std::unique_ptr<AdminTransferEndpoints> admin_transfer_;
    std::unique_ptr<AptEndpoints> apt_;
    std::unique_ptr<SegmentEndpoints> segments_;
    std::unique_ptr<InviteEndpoints> invites_;
    std::unique_ptr<MachineEndpoints> machines_;
    std::unique_ptr<NotificationEndpoints> notifications_;
    std::unique_ptr<AccountEndpoints> accounts_;
    std::unique_ptr<RegistrationEndpoints> registration_;
    std::unique_ptr<TerminalEndpoints> terminals_;
    std::unique_ptr<MetricsEndpoints> metrics_endpoints_;
    std::unique_ptr<BackupEndpoints> backups_;

    http::StaticFiles static_;
    std::string etag_;
    http::Router router_;
};

}  // namespace orblat::api
