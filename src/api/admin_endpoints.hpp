#pragma once
// The administrator's accounts and server settings (/api/admin/overview,
// users, settings). Every route is behind the administrator's guard. When an
// account goes away or is blocked, its machines' live links are closed first,
// while its segments can still be listed.

#include <boost/asio/thread_pool.hpp>
#include <string>
#include <string_view>

#include "api/guards.hpp"
#include "api/letter_sender.hpp"
#include "core/log.hpp"

namespace orblat::store { class Store; }
namespace orblat::relay { class Hub; }

namespace orblat::api {

class AdminEndpoints {
public:
    struct Deps {
        store::Store* store;
        relay::Hub* hub;
        const log::Logger& log;
        asio::thread_pool& pool;
        LetterSender& letters;  // the test letter
    };
    explicit AdminEndpoints(Deps d) : d_(d) {}

    void addRoutes(http::Router& r, const Guards& g);

private:
    Task handleOverview(Exchange& ex);
    Task handleUsers(Exchange& ex);
    Task handleDeleteUser(Exchange& ex);
    Task handleBlockUser(Exchange& ex);
    Task handleUnlockUser(Exchange& ex);
    Task handlePurgeUnconfirmed(Exchange& ex);
    Task handleGetSettings(Exchange& ex);
    Task handlePutSettings(Exchange& ex);
    Task handleTestMail(Exchange& ex);

    // Blocking: closes the live links of every machine of the account's segments.
    void disconnectUser(std::string_view user_id, std::string_view reason);

    Deps d_;
};

}  // namespace orblat::api
