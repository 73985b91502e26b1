#pragma once
// A segment's invitation codes: list, create, revoke, delete
// (/api/segments/{id}/invites, /api/invites/{code}...).

#include <boost/asio/thread_pool.hpp>
#include <cstdint>

#include "api/guards.hpp"
#include "api/ownership.hpp"

namespace orblat::store { class Store; }

namespace orblat::api {

// Unix time `days` calendar days (local time) after `now`; 0 (never) when
// days is not above 0.
int64_t inviteExpiry(int64_t now, int64_t days);

class InviteEndpoints {
public:
    struct Deps {
        store::Store* store;
        asio::thread_pool& pool;
        const Ownership& own;
    };
    explicit InviteEndpoints(Deps d) : d_(d) {}

    void addRoutes(http::Router& r, const Guards& g);

private:
    Task handleList(Exchange& ex);
    Task handleCreate(Exchange& ex);
    Task handleRevoke(Exchange& ex);
    Task handleDelete(Exchange& ex);

    Deps d_;
};

}  // namespace orblat::api
