#pragma once
// Moving a whole server in one file: /api/admin/export and /api/admin/import,
// behind the administrator's guard. The file holds the accounts (with their
// password hashes), the settings without their two passwords, and every
// segment with its machines and invitations.

#include <boost/asio/thread_pool.hpp>
#include <boost/json/value.hpp>
#include <cstddef>

#include "api/guards.hpp"
#include "core/log.hpp"

namespace orblat::store { class Store; }

namespace orblat::api {

// A server's own export of 10,000 machines with every text at the longest the
// rules allow measures 9.2 MiB (the admin API test builds and measures one);
// this leaves room for notes in non-Latin scripts without letting one request
// hold much more memory.
inline constexpr size_t kImportBodyLimit = 24u << 20;

class AdminTransferEndpoints {
public:
    struct Deps {
        store::Store* store;
        const log::Logger& log;
        asio::thread_pool& pool;
    };
    explicit AdminTransferEndpoints(Deps d) : d_(d) {}

    void addRoutes(http::Router& r, const Guards& g);

private:
    Task handleExport(Exchange& ex);
    Task handleImport(Exchange& ex);

    Deps d_;
};

}  // namespace orblat::api
