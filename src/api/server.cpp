#include "api/server.hpp"

#include "api/console_files.hpp"
#include "api/request_info.hpp"
#include "version/changelog.hpp"
#include "version/version.hpp"

namespace orblat::api {

Server::Server(ServerDeps deps)
    : cfg_(deps.cfg),
      config_path_(std::move(deps.config_path)),
      store_(deps.store),
      hub_(deps.hub),
      log_(deps.log),
      pool_(deps.pool),
      static_(ConsoleFiles()) {
    etag_ = "\"" + std::string(version::Version()) + "-" + std::string(version::Build()) + "\"";
    addRoutes();
}

Server::~Server() = default;

void Server::securityHeaders(std::string_view path, http::bhttp::fields& h) {
    h.set("X-Content-Type-Options", "nosniff");
    h.set("Referrer-Policy", "no-referrer");
    h.set("X-Frame-Options", "DENY");
    if (path.substr(0, 5) == "/api/") h.set(http::bhttp::field::cache_control, "no-store");
}

http::Handler Server::bind(Task (Server::*method)(Exchange&)) {
    return [this, method](Exchange& ex) -> Task { co_await (this->*method)(ex); };
}

void Server::addRoutes() {
    router_.add("POST /api/v1/enroll", bind(&Server::handleEnroll));
    router_.add("GET /api/v1/config", withNode(&Server::handleNodeConfig));
    router_.add("POST /api/v1/adapter", withNode(&Server::handleNodeAdapter));
    router_.add("POST /api/v1/leave", withNode(&Server::handleNodeLeave));
    router_.add("GET /api/v1/stream", withNode(&Server::handleRelay));
    router_.add("GET /api/downloads", bind(&Server::handleListDownloads));
    router_.add("GET /api/changelog", bind(&Server::handleChangelog));
    router_.add("GET /download/{name}", bind(&Server::handleDownload));
    router_.add("GET /download/latest/{platform}", bind(&Server::handleLatestDownload));
    router_.add("GET /api/v1/update", bind(&Server::handleUpdateInfo));
    if (static_.empty()) {
        log_.error("embedded dashboard is missing", {{"err", "no built-in files"}});
    } else {
        router_.add("/", bind(&Server::spaHandler));
    }
}

Task Server::spaHandler(Exchange& ex) {
    const auto path = ex.path();
    if (path.substr(0, 5) == "/api/" || path.substr(0, 10) == "/download/") {
        httpError(ex, status::not_found, "no such endpoint");
        co_return;
    }
    std::string name(path.substr(1));
    if (!name.empty() && name.back() == '/') name.pop_back();
    // Every page path the console's own router knows is answered with its index.html.
    std::string serve_path(path);
    if (!name.empty() && !static_.exists(name)) serve_path = "/";

    ex.res().set(http::bhttp::field::etag, etag_);
    ex.res().set(http::bhttp::field::cache_control, "no-cache");
    const auto inm = ex.req().find(http::bhttp::field::if_none_match);
    if (inm != ex.req().end() && inm->value().find(etag_) != std::string_view::npos) {
        ex.res().result(status::not_modified);
        co_return;
    }
    static_.serve(ex, serve_path);
    co_return;
}

Task Server::handleChangelog(Exchange& ex) {
    writeJSON(ex, status::ok, version::changelog::For(langOf(ex)));
    co_return;
}

}  // namespace orblat::api
