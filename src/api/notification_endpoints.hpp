#pragma once
// The owner's notification settings and the test message of each channel
// (/api/notifications...). The bot token never leaves the server: it is
// shown as `tokenSet`, and a save that leaves it empty keeps the stored one.

#include <boost/asio/thread_pool.hpp>

#include "api/guards.hpp"

namespace orblat::store { class Store; }
namespace orblat::notify { class Notifier; }

namespace orblat::api {

class NotificationEndpoints {
public:
    struct Deps {
        store::Store* store;
        notify::Notifier* notifier;  // may be null (tests): the tests then fail with 502
        asio::thread_pool& pool;
    };
    explicit NotificationEndpoints(Deps d) : d_(d) {}

    void addRoutes(http::Router& r, const Guards& g);

private:
    Task handleRead(Exchange& ex);
    Task handleSave(Exchange& ex);
    Task handleTest(Exchange& ex);

    Deps d_;
};

}  // namespace orblat::api
