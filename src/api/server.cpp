/*
 * Builds the process's single API server. The constructor keeps the shared services from
 * ServerDeps, sets up the common frame (figures, counts, guards, ownership checks, the vault),
 * then creates each endpoint area with references to only the parts it uses, and finally fills the
 * route table once. Requests reach handlers only through router_. Paths no area claims fall to a
 * catch-all that serves the embedded console, with one ETag tied to the version and build.
 */
#include "api/server.hpp"

#include "api/admin_access_endpoints.hpp"
#include "api/admin_endpoints.hpp"
#include "api/admin_transfer_endpoints.hpp"
#include "api/backup_endpoints.hpp"
#include "api/metrics_endpoints.hpp"
#include "api/apt_endpoints.hpp"
#include "api/account_endpoints.hpp"
#include "api/console_files.hpp"
#include "api/download_endpoints.hpp"
#include "api/invite_endpoints.hpp"
#include "api/machine_endpoints.hpp"
#include "api/node_endpoints.hpp"
#include "api/notification_endpoints.hpp"
#include "api/registration_endpoints.hpp"
#include "api/request_info.hpp"
#include "api/segment_endpoints.hpp"
#include "api/terminal_endpoints.hpp"
#include "version/changelog.hpp"
#include "version/version.hpp"

namespace orblat::api {

// When deps.metrics is set, own_metrics_ stays null and metrics_ refers to the caller's registry.
// Otherwise own_metrics_ is created first, because it is declared before metrics_, and metrics_
// binds to it. counts_ is then built on whichever registry was chosen.
Server::Server(ServerDeps deps)
    : cfg_(deps.cfg),
      config_path_(std::move(deps.config_path)),
      store_(deps.store),
      hub_(deps.hub),
      notifier_(deps.notifier),
      log_(deps.log),
      pool_(deps.pool),
      own_metrics_(deps.metrics ? nullptr : std::make_unique<metrics::Registry>()),
      metrics_(deps.metrics ? *deps.metrics : *own_metrics_),
      counts_(metrics_),
      guards_(deps.store, deps.pool),
      own_(deps.store, deps.pool),
      letters_(std::move(deps.letters)),
      vault_(cfg_.DataDirPath() + "/secrets.key"),
      nodes_(std::make_unique<NodeEndpoints>(NodeEndpoints::Deps{store_, hub_, notifier_, log_, pool_, enrolls_, counts_})),
      downloads_(std::make_unique<DownloadEndpoints>(cfg_, pool_)),
      admin_access_(std::make_unique<AdminAccessEndpoints>(AdminAccessEndpoints::Deps{
          cfg_, config_path_, store_, log_, pool_, logins_, pruner_, static_, counts_})),
      admin_(std::make_unique<AdminEndpoints>(AdminEndpoints::Deps{store_, hub_, log_, pool_, letters_})),
      admin_transfer_(std::make_unique<AdminTransferEndpoints>(AdminTransferEndpoints::Deps{store_, log_, pool_})),
      apt_(std::make_unique<AptEndpoints>(AptEndpoints::Deps{cfg_, log_, pool_})),
      segments_(std::make_unique<SegmentEndpoints>(
          SegmentEndpoints::Deps{store_, hub_, log_, pool_, own_, cfg_.public_url})),
      invites_(std::make_unique<InviteEndpoints>(InviteEndpoints::Deps{store_, pool_, own_})),
      machines_(std::make_unique<MachineEndpoints>(MachineEndpoints::Deps{store_, hub_, log_, pool_, own_})),
      notifications_(std::make_unique<NotificationEndpoints>(NotificationEndpoints::Deps{store_, notifier_, pool_})),
      accounts_(std::make_unique<AccountEndpoints>(
          AccountEndpoints::Deps{cfg_, store_, notifier_, log_, pool_, logins_, pruner_, counts_})),
      registration_(std::make_unique<RegistrationEndpoints>(
          RegistrationEndpoints::Deps{cfg_, store_, log_, pool_, logins_, letters_})),
      terminals_(std::make_unique<TerminalEndpoints>(
          TerminalEndpoints::Deps{store_, hub_, vault_, forwards_, log_, pool_, logins_, own_})),
      metrics_endpoints_(std::make_unique<MetricsEndpoints>(MetricsEndpoints::Deps{cfg_, store_, pool_, metrics_})),
      backups_(std::make_unique<BackupEndpoints>(BackupEndpoints::Deps{cfg_.DataDirPath(), store_, log_, pool_})),
      static_(ConsoleFiles()) {
    // The quoted tag is the version and build joined by a dash, giving "V-B" in quotes. It is the
    // same for every embedded file and changes only when the version or build changes, so browsers
    // revalidate after an upgrade.
    etag_ = "\"" + std::string(version::Version()) + "-" + std::string(version::Build()) + "\"";
    // Routes are added in the body, after every area member has been constructed, since each
    // area's addRoutes calls into its own object.
    addRoutes();
}

Server::~Server() = default;

// Passed straight to the terminal area, which hands the wait to each terminal it starts.
void Server::setForwardWait(std::chrono::steady_clock::duration d) { terminals_->setForwardWait(d); }

void Server::setListenersUp(std::function<bool()> up) { metrics_endpoints_->setListenersUp(std::move(up)); }

// Static so it can be applied to any answer, whatever produced it. substr on a path shorter than
// five characters just returns the whole path, so short paths compare unequal instead of throwing.
// Only "/api/" answers get no-store.
void Server::securityHeaders(std::string_view path, http::bhttp::fields& h) {
    h.set("X-Content-Type-Options", "nosniff");
    h.set("Referrer-Policy", "no-referrer");
    h.set("X-Frame-Options", "DENY");
    if (path.substr(0, 5) == "/api/") h.set(http::bhttp::field::cache_control, "no-store");
}

void Server::addRoutes() {
    nodes_->addRoutes(router_, guards_);
    downloads_->addRoutes(router_);
    admin_access_->addRoutes(router_, guards_);
    admin_->addRoutes(router_, guards_);
    admin_transfer_->addRoutes(router_, guards_);
    apt_->addRoutes(router_);
    segments_->addRoutes(router_, guards_);
    invites_->addRoutes(router_, guards_);
    machines_->addRoutes(router_, guards_);
    notifications_->addRoutes(router_, guards_);
    accounts_->addRoutes(router_, guards_);
    registration_->addRoutes(router_);
    terminals_->addRoutes(router_, guards_);
    metrics_endpoints_->addRoutes(router_);
    backups_->addRoutes(router_, guards_);
    router_.add("GET /api/changelog", bind(this, &Server::handleChangelog));
    // With no embedded files, the catch-all "/" is never registered. Unmatched paths are then left
    // to the router, and the missing dashboard is logged as an error.
    if (static_.empty()) {
        log_.error("embedded dashboard is missing", {{"err", "no built-in files"}});
    } else {
        // Added last, after every specific route.
        router_.add("/", bind(this, &Server::spaHandler));
    }
}

Task Server::spaHandler(Exchange& ex) {
    const auto path = ex.path();
    // Unknown API and download paths get a JSON 404 instead of the console page, so clients of
    // those paths never receive HTML.
    if (path.substr(0, 5) == "/api/" || path.substr(0, 10) == "/download/") {
        httpError(ex, status::not_found, "no such endpoint");
        co_return;
    }
    // Drops the leading slash and one trailing slash: "/segments/" gives "segments". For "/", name
    // is empty and serve_path stays "/".
    std::string name(path.substr(1));
    if (!name.empty() && name.back() == '/') name.pop_back();
    // Every page path the console's own router knows is answered with its index.html.
    std::string serve_path(path);
    // A name that is not an embedded file, such as "segments", is served as "/", the index page,
    // so the console's own router can show it. Existing files such as scripts keep their own path.
    if (!name.empty() && !static_.exists(name)) serve_path = "/";

    // The ETag and no-cache are set before the conditional check, so a 304 answer carries them
    // too.
    ex.res().set(http::bhttp::field::etag, etag_);
    ex.res().set(http::bhttp::field::cache_control, "no-cache");
    const auto inm = ex.req().find(http::bhttp::field::if_none_match);
    // This is a substring match, so a header listing several tags, or a weak form like W/ plus the
    // tag, still gives 304.
    if (inm != ex.req().end() && inm->value().find(etag_) != std::string_view::npos) {
        ex.res().result(status::not_modified);
        co_return;
    }
    static_.serve(ex, serve_path);
    co_return;
}

Task Server::handleChangelog(Exchange& ex) {
    // The changelog is chosen by the request's language, as langOf reads it.
    writeJSON(ex, status::ok, version::changelog::For(langOf(ex)));
    co_return;
}

}  // namespace orblat::api
