#pragma once
// The owner's machines: a segment's machine list with live figures, a
// machine's connection log, and approve, block, rename, colour, notice
// switches, move and delete (/api/segments/{id}/nodes, /api/nodes/{id}...).

#include <functional>

#include <boost/asio/thread_pool.hpp>

#include "api/guards.hpp"
#include "api/ownership.hpp"
#include "core/log.hpp"

namespace orblat::store { class Store; }
namespace orblat::relay { class Hub; }

namespace orblat::api {

class MachineEndpoints {
public:
    struct Deps {
        store::Store* store;
        relay::Hub* hub;  // may be null (tests)
        const log::Logger& log;
        asio::thread_pool& pool;
        const Ownership& own;
    };
    explicit MachineEndpoints(Deps d) : d_(d) {}

    void addRoutes(http::Router& r, const Guards& g);

private:
    Task handleList(Exchange& ex);
    Task handleConnections(Exchange& ex);
    Task handleApprove(Exchange& ex);
    Task handleBlock(Exchange& ex);
    Task handleRename(Exchange& ex);
    Task handleColor(Exchange& ex);
    Task handleNotify(Exchange& ex);
    Task handleMove(Exchange& ex);
    Task handleDelete(Exchange& ex);
    asio::awaitable<bool> change(Exchange& ex, std::function<Error()> job);

    Deps d_;
};

}  // namespace orblat::api
