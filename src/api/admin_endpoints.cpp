// The administrator's accounts and settings. Handlers keep no state; the
// store serialises the writes, and the hub's DisconnectSegment is safe from
// any request. Stored passwords of the settings never leave the server: they
// are shown as "is set" flags and kept when a save leaves them empty.

#include "api/admin_endpoints.hpp"

#include "api/admin_settings.hpp"
#include "api/letters.hpp"
#include "api/request_info.hpp"
#include "api/respond.hpp"
#include "core/blocking.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "mail/mail.hpp"
#include "relay/hub.hpp"
#include "store/errors.hpp"
#include "store/store.hpp"

namespace orblat::api {

namespace {

// Takes the settings by value, so clearing the two passwords never touches the caller's record. It
// reports through the two flags whether each password was non-empty before clearing, and returns
// the JSON of the record without them.
bj::object shownSettings(store::Settings s, bool& smtp_set, bool& proxy_set) {
    smtp_set = !s.SMTP.Password.empty();
    proxy_set = !s.TelegramProxy.Pass.empty();
    s.SMTP.Password.clear();
    s.TelegramProxy.Pass.clear();
    return s.ToJSON();
}

}  // namespace

// Every route is wrapped by the administrator's guard, so these handlers run only for a signed-in
// administrator.
void AdminEndpoints::addRoutes(http::Router& r, const Guards& g) {
    r.add("GET /api/admin/overview", g.admin(this, &AdminEndpoints::handleOverview));
    r.add("GET /api/admin/users", g.admin(this, &AdminEndpoints::handleUsers));
    r.add("DELETE /api/admin/users/{id}", g.admin(this, &AdminEndpoints::handleDeleteUser));
    r.add("POST /api/admin/users/{id}/block", g.admin(this, &AdminEndpoints::handleBlockUser));
    r.add("POST /api/admin/users/{id}/unlock", g.admin(this, &AdminEndpoints::handleUnlockUser));
    r.add("POST /api/admin/users/purge-unconfirmed", g.admin(this, &AdminEndpoints::handlePurgeUnconfirmed));
    r.add("GET /api/admin/settings", g.admin(this, &AdminEndpoints::handleGetSettings));
    r.add("PUT /api/admin/settings", g.admin(this, &AdminEndpoints::handlePutSettings));
    r.add("POST /api/admin/settings/test-mail", g.admin(this, &AdminEndpoints::handleTestMail));
}

void AdminEndpoints::disconnectUser(std::string_view user_id, std::string_view reason) {
    // The account's segments are listed first; if that listing fails, no link is closed. Each
    // segment is then closed through the hub with the same reason text.
    auto segments = d_.store->ListSegments(user_id);
    if (!segments || user_id.empty()) return;  // an empty id would list every segment of the server
    for (const auto& seg : *segments) d_.hub->DisconnectSegment(seg.ID, reason);
}

Task AdminEndpoints::handleOverview(Exchange& ex) {
    struct Figures {
        Error err;
        store::UserCounts counts;
        std::vector<store::User> users;
        store::Settings settings;
    };
    // All store reads run in one job on the blocking pool. The first failure, of the count or of
    // the user list, is returned in Figures.err and stops the job, so the coroutine has one result
    // to check.
    auto job = [this] {
        Figures f;
        auto counts = d_.store->CountUsers();
        if (!counts) {
            f.err = counts.error();
            return f;
        }
        f.counts = *counts;
        f.settings = d_.store->Settings().first;  // a failure leaves the defaults
        // The user list uses the configured attempt window in minutes, the same window handleUsers
        // uses, so both pages show failures over one span.
        auto users = d_.store->ListUsers(std::chrono::minutes(f.settings.AttemptWindow));
        if (!users) {
            f.err = users.error();
            return f;
        }
        f.users = std::move(*users);
        return f;
    };
    auto f = co_await RunBlocking(d_.pool, std::move(job));
    if (f.err) {
        httpError(ex, status::internal_server_error, f.err.text());
        co_return;
    }
    // Sums in int64 over every listed user. For example, two users with 100 and 250 received bytes
    // give rxBytes 350.
    int64_t rx = 0, tx = 0, segments = 0, nodes = 0;
    for (const auto& u : f.users) {
        rx += u.RxBytes;
        tx += u.TxBytes;
        segments += u.Segments;
        nodes += u.Nodes;
    }
    bj::object users;
    users["total"] = f.counts.Total;
    users["confirmed"] = f.counts.Confirmed;
    users["blocked"] = f.counts.Blocked;
    bj::object totals;
    totals["rxBytes"] = rx;
    totals["txBytes"] = tx;
    totals["segments"] = segments;
    totals["nodes"] = nodes;
    totals["online"] = static_cast<int64_t>(d_.hub->OnlineCount());
    // The stored SMTP password is left out of this copy, so mailConfigured is judged only on the
    // host, port, username, sender and TLS fields.
    const mail::Settings smtp{f.settings.SMTP.Host, f.settings.SMTP.Port, f.settings.SMTP.Username, "",
                              f.settings.SMTP.From, f.settings.SMTP.FromName, f.settings.SMTP.TLS};
    bj::object o;
    o["users"] = std::move(users);
    o["totals"] = std::move(totals);
    o["mailConfigured"] = smtp.Configured();
    o["allowRegistration"] = f.settings.AllowRegistration;
    writeJSON(ex, status::ok, o);
}

Task AdminEndpoints::handleUsers(Exchange& ex) {
    // One settings read supplies both the attempt window for the list and the maxAttempts figure
    // sent back with it, so the two always come from the same record.
    auto job = [this]() -> std::pair<Result<std::vector<store::User>>, int> {
        const auto settings = d_.store->Settings().first;
        return {d_.store->ListUsers(std::chrono::minutes(settings.AttemptWindow)), settings.MaxAttempts};
    };
    auto [users, max_attempts] = co_await RunBlocking(d_.pool, std::move(job));
    if (!users) {
        httpError(ex, status::internal_server_error, users.error().text());
        co_return;
    }
    bj::array list;
    for (const auto& u : *users) list.emplace_back(u.ToJSON());
    bj::object o;
    o["users"] = std::move(list);
    o["maxAttempts"] = max_attempts;
    writeJSON(ex, status::ok, o);
}

Task AdminEndpoints::handleDeleteUser(Exchange& ex) {
    const std::string id(ex.param("id"));
    // The id is copied into the job so it outlives the request view. Looking the user up first
    // turns an unknown id into the store's error and yields the address for the log line.
    auto job = [this, id]() -> Result<std::string> {
        auto user = d_.store->GetUser(id);
        if (!user) return user.error();
        // Before anything is deleted, while the segments can still be listed.
        disconnectUser(user->ID, "the account was removed");
        // On success the job returns the removed account's address rather than an empty value.
        if (auto e = d_.store->DeleteUser(user->ID)) return e;
        return user->Email;
    };
    auto email = co_await RunBlocking(d_.pool, std::move(job));
    if (!email) {
        respondStoreError(ex, email.error(), store::ErrNotFound());
        co_return;
    }
    d_.log.info("an account was removed", {{"email", *email}});
    writeNoContent(ex);
}

Task AdminEndpoints::handleBlockUser(Exchange& ex) {
    bool blocked = false;
    std::string reason;
    if (!readJSON(ex, [&](const bj::value& v) -> Error {
            if (!v.is_object()) return Error::New("not an object");
            if (auto e = json::Read(v.get_object(), "blocked", blocked)) return e;
            return json::Read(v.get_object(), "reason", reason);
        })) {
        co_return;
    }
    const std::string id(ex.param("id"));
    auto job = [this, id, blocked, reason]() -> Error {
        // Blocking or unblocking is stored first; if that fails, for example because the id is
        // unknown, no link is closed and nothing is cleared.
        if (auto e = d_.store->SetUserBlocked(id, blocked, str::trim(reason))) return e;
        if (blocked) {
            disconnectUser(id, "the account was blocked");
            (void)d_.store->DeleteUserSessions(id);  // signed out everywhere
            return {};
        }
        // After an unblock, the account's recorded sign-in failures are cleared by address. If the
        // lookup fails here, the unblock still stands and the request succeeds.
        auto user = d_.store->GetUser(id);
        if (user) d_.store->ClearLoginFailures(user->Email);
        return {};
    };
    if (auto e = co_await RunBlocking(d_.pool, std::move(job))) {
        respondStoreError(ex, e, store::ErrNotFound());
        co_return;
    }
    writeNoContent(ex);
}

Task AdminEndpoints::handleUnlockUser(Exchange& ex) {
    const std::string id(ex.param("id"));
    // Unlocking only clears the failure record for the account's address. It does not change the
    // blocked flag.
    auto job = [this, id]() -> Error {
        auto user = d_.store->GetUser(id);
        if (!user) return user.error();
        d_.store->ClearLoginFailures(user->Email);
        return {};
    };
    if (auto e = co_await RunBlocking(d_.pool, std::move(job))) {
        respondStoreError(ex, e, store::ErrNotFound());
        co_return;
    }
    writeNoContent(ex);
}

Task AdminEndpoints::handlePurgeUnconfirmed(Exchange& ex) {
    auto job = [this]() -> std::pair<int64_t, Error> {
        const auto settings = d_.store->Settings().first;
        // A grace of zero or less is raised to one hour, so an account created moments ago is
        // never purged.
        const int64_t grace_hours = settings.UnconfirmedGraceHours > 0 ? settings.UnconfirmedGraceHours : 1;
        // The 15-minute window only affects the failure counts carried with each user, which this
        // job does not read.
        auto users = d_.store->ListUsers(std::chrono::minutes(15));
        if (!users) return {0, users.error()};
        // Example: with a 48-hour grace and now = T, the cutoff is T − 172800. An unconfirmed
        // account created at T − 200000 is removed, while one created at T − 100000 is kept.
        const int64_t cutoff = d_.store->now() - grace_hours * 3600;
        int64_t removed = 0;
        for (const auto& u : *users) {
            if (u.ConfirmedAt != 0 || u.CreatedAt >= cutoff) continue;
            disconnectUser(u.ID, "the account was removed");
            // A failed delete stops the loop. Accounts already removed stay removed, and the
            // handler answers 500 without the partial count.
            if (auto e = d_.store->DeleteUser(u.ID)) return {removed, e};
            ++removed;
        }
        return {removed, Error{}};
    };
    auto [removed, err] = co_await RunBlocking(d_.pool, std::move(job));
    if (err) {
        httpError(ex, status::internal_server_error, err.text());
        co_return;
    }
    d_.log.info("accounts that never confirmed an address were removed", {{"count", removed}});
    bj::object o;
    o["removed"] = removed;
    writeJSON(ex, status::ok, o);
}

Task AdminEndpoints::handleGetSettings(Exchange& ex) {
    auto job = [this] { return d_.store->Settings(); };
    auto [settings, err] = co_await RunBlocking(d_.pool, std::move(job));
    if (err) {
        httpError(ex, status::internal_server_error, err.text());
        co_return;
    }
    bool smtp_set = false, proxy_set = false;
    bj::object o;
    o["settings"] = shownSettings(std::move(settings), smtp_set, proxy_set);
    o["smtpPasswordSet"] = smtp_set;
    o["proxyPasswordSet"] = proxy_set;
    // The plain GET always reports false here.
    o["defaultsRestored"] = false;
    writeJSON(ex, status::ok, o);
}

Task AdminEndpoints::handlePutSettings(Exchange& ex) {
    // The record starts from all-zero values, so any key the body leaves out is stored as false, 0
    // or empty rather than kept from the current settings.
    store::Settings next = ZeroSettings();
    if (!readJSON(ex, [&](const bj::value& v) -> Error {
            if (!v.is_object()) return Error::New("not an object");
            return next.Decode(v.get_object());
        })) {
        co_return;
    }
    // The rules are checked before any store work, so a bad record gets 400 and nothing is read or
    // written.
    if (auto e = CheckSettings(next)) {
        httpError(ex, status::bad_request, e.text());
        co_return;
    }
    // The job is mutable so it can fill the blank passwords into its own copy of next. If the
    // current settings cannot be read, nothing is saved.
    auto job = [this, next]() mutable -> Error {
        auto [current, err] = d_.store->Settings();
        if (err) return err;
        // An empty password in the body means keep the stored one. The page never receives the
        // stored passwords, so it sends them back blank.
        if (next.SMTP.Password.empty()) next.SMTP.Password = current.SMTP.Password;
        if (next.TelegramProxy.Pass.empty()) next.TelegramProxy.Pass = current.TelegramProxy.Pass;
        return d_.store->SaveSettings(next);
    };
    if (auto e = co_await RunBlocking(d_.pool, std::move(job))) {
        httpError(ex, status::internal_server_error, e.text());
        co_return;
    }
    d_.log.info("the server settings were changed", {});
    writeNoContent(ex);
}

Task AdminEndpoints::handleTestMail(Exchange& ex) {
    std::string to;
    if (!readJSON(ex, [&](const bj::value& v) -> Error {
            if (!v.is_object()) return Error::New("not an object");
            return json::Read(v.get_object(), "to", to);
        })) {
        co_return;
    }
    // What is stored is what is tested, not unsaved values on the page.
    auto job = [this] { return d_.store->Settings(); };
    auto [settings, err] = co_await RunBlocking(d_.pool, std::move(job));
    if (err) {
        httpError(ex, status::internal_server_error, err.text());
        co_return;
    }
    // A blank or whitespace-only "to" falls back to the stored sender address, trimmed.
    std::string recipient(str::trim(to));
    if (recipient.empty()) recipient = std::string(str::trim(settings.SMTP.From));
    const Letter letter = mailTestLetter(langOf(ex));
    // The letter is written in the request's language and sent with the stored SMTP settings,
    // password included.
    Error sent = co_await d_.letters.Send(recipient, letter.subject, letter.body, settings.SMTP);
    if (sent) {
        // A failed send is answered with 502, since the fault lies with the mail server rather
        // than with the request.
        httpError(ex, status::bad_gateway, sent.text());
        co_return;
    }
    bj::object o;
    o["sent"] = recipient;
    writeJSON(ex, status::ok, o);
}

}  // namespace orblat::api
