#include "store/store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/metrics.hpp"
#include "store/schema.hpp"

namespace orblat::store {

namespace {

// Creates dir and every missing parent with mode 0755.
Error makeDirs(const std::string& dir) {
    size_t pos = 0;
    for (;;) {
        pos = dir.find('/', pos + 1);
        const std::string part = dir.substr(0, pos);
        if (!part.empty() && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            return Error::New("mkdir " + part + ": " + std::strerror(errno));
        }
        if (pos == std::string::npos) return {};
    }
}

}  // namespace

Store::Store(std::unique_ptr<Db> db)
    : db_(std::move(db)), clock_([] { return static_cast<int64_t>(std::time(nullptr)); }) {}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
    if (const auto slash = path.rfind('/'); slash != std::string::npos) {
        const std::string dir = path.substr(0, slash);
        if (!dir.empty() && dir != ".") {
            if (auto e = makeDirs(dir)) return e;
        }
    }
    auto db = Db::Open(path);
    if (!db) return db.error();
    if (auto e = migrate(**db)) {
        (*db)->Close();
        return e;
    }
    return std::unique_ptr<Store>(new Store(std::move(*db)));
}

Error Store::Close() { return db_->Close(); }

void Store::SetMetrics(metrics::Registry& registry) {
    db_->SetLatency(&registry.histogram("orblat_store_call_duration_seconds",
                                        "Time of one use of the database (a statement or a transaction), waiting for "
                                        "the connection included, in seconds.",
                                        metrics::LatencyBuckets()));
}

Error Store::Ping() { return db_->lock().exec("SELECT 1"); }

// Steps of 256 pages (1 MiB with the default page size) keep every other
// statement's wait for the connection short while a large database is copied.
Error Store::Backup(const std::string& dest) { return db_->BackupTo(dest, 256); }

Error Store::BackupFile(const std::string& src, const std::string& dest) {
    struct stat st{};
    if (::stat(src.c_str(), &st) != 0) return Error::New("store: no database at " + src + ": " + std::strerror(errno));
    auto db = Db::Open(src);
    if (!db) return db.error().wrap("store: opening " + src);
    // One step: a single read transaction, so a server writing meanwhile
    // through its own connection cannot make the copy start over.
    auto err = (*db)->BackupTo(dest, -1);
    (*db)->Close();
    return err;
}

}  // namespace orblat::store
