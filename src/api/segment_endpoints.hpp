#pragma once
// The owner's segments: overview figures, the list, a suggested subnet,
// create, reorder, update, re-address and delete (/api/overview,
// /api/segments...).

#include <boost/asio/thread_pool.hpp>

#include "api/guards.hpp"
#include "api/ownership.hpp"
#include "core/log.hpp"

namespace orblat::store { class Store; }
namespace orblat::relay { class Hub; }

namespace orblat::api {

class SegmentEndpoints {
public:
    struct Deps {
        store::Store* store;
        relay::Hub* hub;  // may be null (tests)
        const log::Logger& log;
        asio::thread_pool& pool;
        const Ownership& own;
        const std::string& public_url;  // configured; empty: taken from the request
    };
    explicit SegmentEndpoints(Deps d) : d_(d) {}

    void addRoutes(http::Router& r, const Guards& g);

private:
    Task handleOverview(Exchange& ex);
    Task handleList(Exchange& ex);
    Task handleSuggest(Exchange& ex);
    Task handleCreate(Exchange& ex);
    Task handleOrder(Exchange& ex);
    Task handleUpdate(Exchange& ex);
    Task handleDelete(Exchange& ex);
    Task handleSubnet(Exchange& ex);
    // Blocking: the account's segments with `onlineCount` from the hub.
    Result<std::vector<store::Segment>> listWithPresence(const std::string& user_id);

    Deps d_;
};

}  // namespace orblat::api
