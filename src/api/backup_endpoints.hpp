#pragma once
// POST /api/admin/backup: a backup made by the running server, for an
// administrator who would rather not reach for a shell. The copy goes into
// the folder "backups" of the data directory under a name of the server's
// choosing (never one from the request), with the vault key's copy beside it.

#include <boost/asio/thread_pool.hpp>
#include <string>

#include "api/guards.hpp"
#include "core/log.hpp"

namespace orblat::store { class Store; }

namespace orblat::api {

class BackupEndpoints {
public:
    struct Deps {
        std::string data_dir;
        store::Store* store;
        const log::Logger& log;
        asio::thread_pool& pool;
    };
    explicit BackupEndpoints(Deps d) : d_(std::move(d)) {}

    void addRoutes(http::Router& r, const Guards& g);

private:
    Task handleBackup(Exchange& ex);

    Deps d_;
};

}  // namespace orblat::api
