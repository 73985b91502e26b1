// The package repository that apt reads:
//   deb [signed-by=/usr/share/keyrings/orb-repo.gpg] <server>/apt stable main

#include "api/apt_endpoints.hpp"

#include "api/respond.hpp"
#include "core/blocking.hpp"
#include "http/router.hpp"
#include "http/static_files.hpp"

namespace orblat::api {

namespace {

// Every miss under /apt/ gets this same fixed plain-text 404: an unknown path, an unknown
// architecture, or a bad or absent package name.
void plainNotFound(Exchange& ex) {
    ex.res().result(status::not_found);
    ex.res().set(http::bhttp::field::content_type, "text/plain; charset=utf-8");
    ex.res().body() = "404 page not found\n";
}

// Answers 200 with a body built here. The content type is set again after ServeContent, so the
// type passed in is the one sent, whatever ServeContent set.
void plainText(Exchange& ex, std::string_view content_type, const std::string& body) {
    ex.res().result(status::ok);
    ex.res().set(http::bhttp::field::content_type, content_type);
    // apt compares by the Release's hashes; a cache must not hold an old index.
    ex.res().set(http::bhttp::field::cache_control, "no-cache");
    http::ServeContent(ex, "", body);
    ex.res().set(http::bhttp::field::content_type, content_type);
}

}  // namespace

// downloads_ is declared before repo_, so it is already set when repo_ is built from it. Both
// paths hang off the configured data directory.
AptEndpoints::AptEndpoints(Deps d)
    : d_(d),
      downloads_(d.cfg.DataDirPath() + "/downloads"),
      repo_(downloads_, d.cfg.DataDirPath() + "/apt-key", d.log) {}

void AptEndpoints::addRoutes(http::Router& r) {
    r.add("GET /apt/orb-repo.gpg", bind(this, &AptEndpoints::handleKey));
    r.add("GET /apt/dists/stable/{file}", bind(this, &AptEndpoints::handleRelease));
    r.add("GET /apt/dists/stable/main/{dir}/Packages", bind(this, &AptEndpoints::handlePackages));
    r.add("GET /apt/pool/main/{name}", bind(this, &AptEndpoints::handlePackage));
    // This route has no method, and its handler answers whatever reaches it with the plain 404.
    r.add("/apt/", bind(this, &AptEndpoints::handleUnknown));
}

// Building the index runs gpg and dpkg-deb, so it is done on the pool. On failure the 500 is
// already written here, and callers must simply return on a null result.
asio::awaitable<std::shared_ptr<const AptIndex>> AptEndpoints::index(Exchange& ex) {
    auto job = [this] { return repo_.Current(); };
    auto idx = co_await RunBlocking(d_.pool, std::move(job));
    if (!idx) {
        d_.log.error("the package repository cannot be built", {{"err", idx.error()}});
        writeText(ex, status::internal_server_error, "the package repository is not available");
        co_return nullptr;
    }
    co_return *idx;
}

Task AptEndpoints::handleKey(Exchange& ex) {
    auto job = [this] { return repo_.PublicKey(); };
    auto key = co_await RunBlocking(d_.pool, std::move(job));
    if (!key) {
        d_.log.error("the package repository key cannot be made", {{"err", key.error()}});
        writeText(ex, status::internal_server_error, "the package repository is not available");
        co_return;
    }
    plainText(ex, "application/pgp-keys", *key);
}

Task AptEndpoints::handleRelease(Exchange& ex) {
    const std::string file(ex.param("file"));
    // The name is checked before index(), so a request for any other file is a 404 that never
    // starts a build.
    if (file != "Release" && file != "InRelease" && file != "Release.gpg") {
        plainNotFound(ex);
        co_return;
    }
    auto idx = co_await index(ex);
    if (!idx) co_return;
    if (file == "Release") {
        plainText(ex, "text/plain; charset=utf-8", idx->release);
    } else if (file == "InRelease") {
        plainText(ex, "text/plain; charset=utf-8", idx->inRelease);
    } else {
        plainText(ex, "application/pgp-signature", idx->releaseGpg);
    }
}

Task AptEndpoints::handlePackages(Exchange& ex) {
    const std::string dir(ex.param("dir"));
    auto idx = co_await index(ex);
    if (!idx) co_return;
    // dir is matched against the index's keys, which are "binary-" plus an architecture, such as
    // binary-amd64. Any other folder is a 404.
    auto it = idx->packages.find(dir);
    if (it == idx->packages.end()) {
        plainNotFound(ex);
        co_return;
    }
    plainText(ex, "text/plain; charset=utf-8", it->second);
}

Task AptEndpoints::handlePackage(Exchange& ex) {
    // The same rule as /download/: only a plain name inside the folder.
    const auto clean = http::CleanPath("/" + std::string(ex.param("name")));
    const auto name = clean.substr(clean.rfind('/') + 1);
    // Only the last segment of the cleaned path is used. It must not start with a dot, and it must
    // end in .deb with at least one character before it. The size test also keeps the substr in
    // range for names shorter than four characters.
    if (name.empty() || name[0] == '.' || name.size() < 5 || name.substr(name.size() - 4) != ".deb") {
        plainNotFound(ex);
        co_return;
    }
    const auto path = downloads_ + "/" + name;
    // ex and path are captured by reference. They outlive the job because the coroutine waits for
    // it before going on.
    auto job = [&ex, &path] { return http::ServeFile(ex, path, "application/vnd.debian.binary-package"); };
    const bool served = co_await RunBlocking(d_.pool, std::move(job));
    if (!served) plainNotFound(ex);
}

Task AptEndpoints::handleUnknown(Exchange& ex) {
    plainNotFound(ex);
    co_return;
}

}  // namespace orblat::api
