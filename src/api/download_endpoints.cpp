// Public endpoints for the client installers: the list, the files, the
// newest one per platform, and the update query clients make.

#include "api/downloads.hpp"
#include "api/request_info.hpp"
#include "api/download_endpoints.hpp"
#include "api/respond.hpp"
#include "core/blocking.hpp"
#include "http/router.hpp"
#include "http/static_files.hpp"
#include "proto/messages.hpp"

namespace orblat::api {

namespace {
// Every miss here gets this fixed plain-text 404: a bad name, an absent file, or no installer for
// a platform.
void plainNotFound(Exchange& ex) {
    ex.res().result(status::not_found);
    ex.res().set(http::bhttp::field::content_type, "text/plain; charset=utf-8");
    ex.res().body() = "404 page not found\n";
}
}  // namespace

void DownloadEndpoints::addRoutes(http::Router& r) {
    r.add("GET /api/downloads", bind(this, &DownloadEndpoints::handleListDownloads));
    r.add("GET /download/{name}", bind(this, &DownloadEndpoints::handleDownload));
    r.add("GET /download/latest/{platform}", bind(this, &DownloadEndpoints::handleLatestDownload));
    r.add("GET /api/v1/update", bind(this, &DownloadEndpoints::handleUpdateInfo));
}

std::string DownloadEndpoints::downloadDir() const { return cfg_.DataDirPath() + "/downloads"; }

// The listing runs on the pool. size and modified are copied as listDownloads reports them, and
// the link's name goes through escapePathSegment.
Task DownloadEndpoints::handleListDownloads(Exchange& ex) {
    auto job = [dir = downloadDir()] { return listDownloads(dir); };
    auto files = co_await RunBlocking(pool_, std::move(job));
    bj::array list;
    for (const auto& f : files) {
        bj::object o;
        o["name"] = f.name;
        o["size"] = f.size;
        o["modified"] = f.modified;
        o["url"] = "/download/" + escapePathSegment(f.name);
        list.push_back(std::move(o));
    }
    writeJSON(ex, status::ok, list);
}

Task DownloadEndpoints::handleDownload(Exchange& ex) {
    // Only the last element of the cleaned name: no folder part, no "..".
    const auto clean = http::CleanPath("/" + std::string(ex.param("name")));
    const auto name = clean.substr(clean.rfind('/') + 1);
    if (name.empty() || name[0] == '.') {
        plainNotFound(ex);
        co_return;
    }
    // The attachment header is set before serving so that it goes out with the file. It is erased
    // again on a miss so the 404 does not carry it.
    ex.res().set(http::bhttp::field::content_disposition, "attachment; filename=\"" + name + "\"");
    const auto path = downloadDir() + "/" + name;
    // ex and path are taken by reference. The coroutine waits for the job, so both outlive it.
    auto job = [&ex, &path] { return http::ServeFile(ex, path, "application/octet-stream"); };
    const bool served = co_await RunBlocking(pool_, std::move(job));
    if (!served) {
        ex.res().erase(http::bhttp::field::content_disposition);
        plainNotFound(ex);
    }
}

// latestFor chooses from the listing on the pool. If nothing is found for the platform the answer
// is a 404; otherwise it is a 302 to the absolute /download/ link built from the public URL.
Task DownloadEndpoints::handleLatestDownload(Exchange& ex) {
    const std::string platform(ex.param("platform"));
    auto job = [dir = downloadDir(), platform] { return latestFor(listDownloads(dir), platform); };
    auto chosen = co_await RunBlocking(pool_, std::move(job));
    if (!chosen) {
        plainNotFound(ex);
        co_return;
    }
    ex.res().result(status::found);
    ex.res().set(http::bhttp::field::location,
                 publicURL(ex, cfg_.public_url) + "/download/" + escapePathSegment(chosen->name));
}

Task DownloadEndpoints::handleUpdateInfo(Exchange& ex) {
    // This header is set first, so it is on the reply whichever path follows.
    ex.res().set(http::bhttp::field::access_control_allow_origin, "*");
    proto::UpdateInfo offer;
    const auto platform = ex.query_value("platform");
    // Only an empty platform or windows looks at the files. Any other platform gets the
    // default-built offer unchanged.
    if (platform.empty() || platform == "windows") {
        auto job = [dir = downloadDir()] { return listDownloads(dir); };
        auto files = co_await RunBlocking(pool_, std::move(job));
        std::string best;
        for (const auto& f : files) {
            auto v = windowsVersion(f.name);
            if (!v) continue;
            // While nothing is offered yet, the first file with a version is taken. A later file
            // replaces it only when compareVersions(later, best) returns 1. With versions a then
            // b, b wins only if compareVersions(b, a) is 1.
            if (!offer.Available || compareVersions(*v, best) == 1) {
                best = *v;
                offer = proto::UpdateInfo{*v, publicURL(ex, cfg_.public_url) + "/download/" + escapePathSegment(f.name),
                                          f.size, true};
            }
        }
    }
    writeJSON(ex, status::ok, proto::ToJSON(offer));
}

}  // namespace orblat::api
