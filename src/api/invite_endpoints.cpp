// Invitations belong to their segment's owner; the path may carry a code in
// any form that normalises to it. Revoking or deleting a code never touches
// the machines that already enrolled with it.

#include "api/invite_endpoints.hpp"

#include <ctime>

#include "api/respond.hpp"
#include "core/blocking.hpp"
#include "core/json.hpp"
#include "store/errors.hpp"
#include "store/store.hpp"

namespace orblat::api {

int64_t inviteExpiry(int64_t now, int64_t days) {
    if (days <= 0) return 0;
    constexpr int64_t kDay = 86400;
    // Calendar days keep the time of day across a change of summer time.
    // Beyond a few centuries that nicety does not matter, and the day count
    // must not overflow the calendar's int fields.
    if (days <= 100000) {
        const std::time_t t = static_cast<std::time_t>(now);
        std::tm tm{};
        if (localtime_r(&t, &tm)) {
            // mktime normalises the overflowing day of the month, and tm_isdst = -1 lets it pick
            // summer time for the new date. For example, noon plus 1 day returns noon the next day
            // even across a clock change, which is 23 or 25 hours later.
            tm.tm_mday += static_cast<int>(days);
            tm.tm_isdst = -1;
            const std::time_t later = std::mktime(&tm);
            if (later != static_cast<std::time_t>(-1)) return static_cast<int64_t>(later);
        }
    }
    // Reached for more than 100000 days or when the local conversion fails. Capping days at
    // kMaxDays keeps days*kDay at most INT64_MAX/2; for example, 200000 days adds 17280000000
    // seconds.
    constexpr int64_t kMaxDays = INT64_MAX / kDay / 2;
    return now + (days > kMaxDays ? kMaxDays : days) * kDay;
}

void InviteEndpoints::addRoutes(http::Router& r, const Guards& g) {
    // All four routes sit behind the user guard, so the handlers run only for a signed-in,
    // unblocked account.
    r.add("GET /api/segments/{id}/invites", g.user(this, &InviteEndpoints::handleList));
    r.add("POST /api/segments/{id}/invites", g.user(this, &InviteEndpoints::handleCreate));
    r.add("POST /api/invites/{code}/revoke", g.user(this, &InviteEndpoints::handleRevoke));
    r.add("DELETE /api/invites/{code}", g.user(this, &InviteEndpoints::handleDelete));
}

Task InviteEndpoints::handleList(Exchange& ex) {
    auto seg = co_await d_.own.segmentFromPath(ex);
    // When no segment comes back, the handler returns without writing anything itself.
    if (!seg) co_return;
    // seg is captured by reference; the coroutine frame that holds it lives across the co_await
    // until the job's result arrives.
    auto job = [this, &seg] { return d_.store->ListInvites(seg->ID); };
    auto list = co_await RunBlocking(d_.pool, std::move(job));
    if (!list) {
        httpError(ex, status::internal_server_error, list.error().text());
        co_return;
    }
    bj::array a;
    for (const auto& inv : *list) a.push_back(inv.ToJSON());
    writeJSON(ex, status::ok, a);
}

Task InviteEndpoints::handleCreate(Exchange& ex) {
    std::string note;
    int max_uses = 0;
    int64_t expires_days = 0;
    // The fields are read in order, and the first Read error is returned; a body that is not a
    // JSON object is refused.
    const auto decode = [&](const bj::value& v) -> Error {
        if (!v.is_object()) return Error::New("not an object");
        const auto& o = v.as_object();
        if (auto e = json::Read(o, "note", note)) return e;
        if (auto e = json::Read(o, "maxUses", max_uses)) return e;
        return json::Read(o, "expiresDays", expires_days);
    };
    // The body is decoded before the ownership check, so a malformed body is answered before the
    // segment is looked up.
    if (!readJSON(ex, decode)) co_return;
    auto seg = co_await d_.own.segmentFromPath(ex);
    if (!seg) co_return;
    auto job = [this, &seg, &note, max_uses, expires_days] {
        // The expiry is computed on the pool from the store's clock, not from the time the request
        // arrived.
        return d_.store->CreateInvite(seg->ID, note, max_uses, inviteExpiry(d_.store->now(), expires_days));
    };
    auto inv = co_await RunBlocking(d_.pool, std::move(job));
    if (!inv) {
        respondStoreError(ex, inv.error(), store::ErrNotFound());
        co_return;
    }
    writeJSON(ex, status::ok, inv->ToJSON());
}

Task InviteEndpoints::handleRevoke(Exchange& ex) {
    auto owned = co_await d_.own.ownedInvite(ex);
    if (!owned) co_return;
    // Uses the stored code of the owned invite, not the path text, so any path form that
    // normalises to it acts on the same record.
    auto job = [this, &owned] { return d_.store->RevokeInvite(owned->invite.Code); };
    auto err = co_await RunBlocking(d_.pool, std::move(job));
    if (err) {
        respondStoreError(ex, err, store::ErrNotFound());
        co_return;
    }
    writeNoContent(ex);
}

Task InviteEndpoints::handleDelete(Exchange& ex) {
    auto owned = co_await d_.own.ownedInvite(ex);
    if (!owned) co_return;
    auto job = [this, &owned] { return d_.store->DeleteInvite(owned->invite.Code); };
    auto err = co_await RunBlocking(d_.pool, std::move(job));
    if (err) {
        respondStoreError(ex, err, store::ErrNotFound());
        co_return;
    }
    writeNoContent(ex);
}

}  // namespace orblat::api
