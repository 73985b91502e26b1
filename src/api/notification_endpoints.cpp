/*
 * Serves a signed-in user's notification settings and channel tests, doing all store and notifier
 * work on the worker pool. A read returns the stored record with the bot token stripped, plus
 * flags for a stored token and a configured mail server, the account email and a fixed list of
 * language codes. A save decodes the body over a blank record, so omitted keys reset, and keeps
 * the stored token when the body gives none. A test sends one message through the chosen channel
 * and reports any failure as 502.
 */
#include "api/notification_endpoints.hpp"

#include <chrono>

#include "api/respond.hpp"
#include "core/blocking.hpp"
#include "core/json.hpp"
#include "mail/mail.hpp"
#include "notify/notifier.hpp"
#include "store/errors.hpp"
#include "store/store.hpp"

namespace orblat::api {

namespace {

// How long a Telegram test may take before the request gives up.
constexpr std::chrono::seconds kTelegramTestDeadline{30};

// Only host, port and sender are copied, so whether mail counts as configured ignores any
// credentials.
bool mailConfigured(const store::SMTPSettings& s) {
    mail::Settings m;
    m.Host = s.Host;
    m.Port = s.Port;
    m.From = s.From;
    return m.Configured();
}

// A saved record: every key the body leaves out is false or empty.
store::Notifications blankNotifications() {
    store::Notifications n;
    n.Lang.clear();
    n.TZ.clear();
    // Language, time zone and the five switches are reset explicitly, so the saved record depends
    // only on what the body says.
    n.NodeOnline = n.NodeOffline = n.NodePending = n.LoginFailed = n.NodeFlapping = false;
    return n;
}

}  // namespace

void NotificationEndpoints::addRoutes(http::Router& r, const Guards& g) {
    r.add("GET /api/notifications", g.user(this, &NotificationEndpoints::handleRead));
    r.add("PUT /api/notifications", g.user(this, &NotificationEndpoints::handleSave));
    r.add("POST /api/notifications/test/{channel}", g.user(this, &NotificationEndpoints::handleTest));
}

Task NotificationEndpoints::handleRead(Exchange& ex) {
    const auto* user = userOf(ex);
    if (!user) {
        httpError(ex, status::unauthorized, "please sign in");
        co_return;
    }
    // The id is copied into the coroutine frame, so the pool lambda's reference stays valid while
    // the handler is suspended.
    const std::string id = user->ID;
    struct Read {
        Result<store::Notifications> record;
        bool mail_configured = false;
    };
    auto job = [this, &id] {
        Read r{d_.store->Notifications(id)};
        // Unreadable settings count as the defaults, which have no mail server.
        r.mail_configured = mailConfigured(d_.store->Settings().first.SMTP);
        return r;
    };
    auto read = co_await RunBlocking(d_.pool, std::move(job));
    // A failed record read answers 500 with the store's text. The mail flag was computed either
    // way.
    if (!read.record) {
        httpError(ex, status::internal_server_error, read.record.error().text());
        co_return;
    }
    auto& n = *read.record;
    // The flag is taken before the token is cleared, so the answer says a token exists without
    // carrying it.
    const bool token_set = !n.TelegramToken.empty();
    n.TelegramToken.clear();
    bj::array langs;
    for (const char* l : {"en", "ru", "de", "fr", "es", "it", "pt", "ja", "zh"}) langs.emplace_back(l);
    bj::object o;
    o["notifications"] = n.ToJSON();
    o["tokenSet"] = token_set;
    o["mailConfigured"] = read.mail_configured;
    o["email"] = user->Email;
    o["languages"] = std::move(langs);
    writeJSON(ex, status::ok, o);
}

Task NotificationEndpoints::handleSave(Exchange& ex) {
    const auto* user = userOf(ex);
    if (!user) {
        httpError(ex, status::unauthorized, "please sign in");
        co_return;
    }
    const std::string id = user->ID;
    auto read_stored = [this, &id] { return d_.store->Notifications(id); };
    // The stored record is read only to recover the existing token. If that read fails, the save
    // stops with 500 before the body is parsed.
    auto stored = co_await RunBlocking(d_.pool, std::move(read_stored));
    if (!stored) {
        httpError(ex, status::internal_server_error, stored.error().text());
        co_return;
    }
    store::Notifications n = blankNotifications();
    const auto decode = [&](const bj::value& v) -> Error {
        if (!v.is_object()) return Error::New("not an object");
        return n.Decode(v.as_object());
    };
    // A body that is not a JSON object, or that Decode rejects, ends the request here.
    if (!readJSON(ex, decode)) co_return;
    // A token can be replaced but not removed here; switching Telegram off
    // stops the messages.
    if (n.TelegramToken.empty()) n.TelegramToken = stored->TelegramToken;
    auto save = [this, &id, &n] { return d_.store->SaveNotifications(id, n); };
    auto err = co_await RunBlocking(d_.pool, std::move(save));
    if (err) {
        respondStoreError(ex, err, store::ErrNotFound());
        co_return;
    }
    writeNoContent(ex);
}

Task NotificationEndpoints::handleTest(Exchange& ex) {
    const auto* user = userOf(ex);
    if (!user) {
        httpError(ex, status::unauthorized, "please sign in");
        co_return;
    }
    const std::string id = user->ID;
    const std::string channel(ex.param("channel"));
    // Only "mail" and "telegram" reach the pool; any other path value answers 400.
    if (channel != "mail" && channel != "telegram") {
        httpError(ex, status::bad_request, "unknown channel");
        co_return;
    }
    auto job = [this, &id, &channel]() -> Error {
        if (!d_.notifier) return notify::ErrNoNotifier();
        if (channel == "mail") return d_.notifier->TestMail(id);
        // The deadline is computed when a worker starts the job, so the 30 seconds count from
        // then, not from the request's arrival.
        return d_.notifier->TestTelegram(std::chrono::steady_clock::now() + kTelegramTestDeadline, id);
    };
    auto err = co_await RunBlocking(d_.pool, std::move(job));
    if (err) {
        // Every failure, including a missing notifier, is answered 502 with the error text.
        httpError(ex, status::bad_gateway, err.text());
        co_return;
    }
    bj::object o;
    o["sent"] = true;
    writeJSON(ex, status::ok, o);
}

}  // namespace orblat::api
