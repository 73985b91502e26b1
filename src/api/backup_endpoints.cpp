/*
 * Handles the administrator's backup request on the worker pool. It creates the backups folder
 * with mode 0700 and passes the store, the data directory and a target path to store::BackupData.
 * The reply is JSON with the written file's path and the key file's path, or a 500 with a generic
 * text while the log keeps the real error.
 */
#include "api/backup_endpoints.hpp"

#include <ctime>

#include "api/respond.hpp"
#include "core/blocking.hpp"
#include "core/files.hpp"
#include "store/backup.hpp"
#include "store/store.hpp"

namespace orblat::api {

namespace {

// lattice-20261214-153000.db: sorts by time, one per second at most.
std::string backupName(int64_t now) {
    // The name is formatted in UTC to the second, from the store's clock, so two backups made
    // within one second get the same name.
    const std::time_t t = static_cast<std::time_t>(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "lattice-%Y%m%d-%H%M%S.db", &tm);
    return buf;
}

}  // namespace

void BackupEndpoints::addRoutes(http::Router& r, const Guards& g) {
    r.add("POST /api/admin/backup", g.admin(this, &BackupEndpoints::handleBackup));
}

Task BackupEndpoints::handleBackup(Exchange& ex) {
    auto job = [this]() -> Result<store::BackupResult> {
        const std::string dir = d_.data_dir + "/backups";
        // Backups hold the vault key: the server's user alone may read them.
        if (auto e = files::MakeDirs(dir, 0700)) return e;
        return store::BackupData(d_.store, d_.data_dir, dir + "/" + backupName(d_.store->now()));
    };
    auto done = co_await RunBlocking(d_.pool, std::move(job));
    if (!done) {
        d_.log.error("backing up the data", {{"err", done.error()}});
        httpError(ex, status::internal_server_error, "the backup could not be written");
        co_return;
    }
    d_.log.info("backup written", {{"file", done->file}, {"key", done->key_file}});
    bj::object o;
    o["file"] = done->file;
    o["keyFile"] = done->key_file;
    writeJSON(ex, status::ok, o);
}

}  // namespace orblat::api
