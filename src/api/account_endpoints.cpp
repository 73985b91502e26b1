/*
 * Serves the user console's sign-in, sign-out, session status, password change and preferences.
 * Each handler reads the request on the coroutine, then hands store reads, writes and password
 * hashing to the worker pool through RunBlocking and awaits the result. Sign-in and password
 * change share one path: the per-address limiter, the body, the settings, the lockout check, the
 * hash check, then either a recorded failure or the change. The lambdas capture copies of what
 * they need because they run on a pool thread while the handler is suspended.
 */
#include "api/account_endpoints.hpp"

#include <boost/asio/post.hpp>

#include "api/letter_sender.hpp"
#include "api/place.hpp"
#include "api/request_info.hpp"
#include "api/respond.hpp"
#include "api/sessions.hpp"
#include "auth/password.hpp"
#include "config/config.hpp"
#include "core/blocking.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "mail/mail.hpp"
#include "notify/notifier.hpp"
#include "store/store.hpp"
#include "version/version.hpp"

namespace orblat::api {

namespace {

// A 429 with the machine-readable code "throttled"; sign-in and password change both answer with
// it when the per-address limiter refuses.
void throttled(Exchange& ex) { httpErrorCode(ex, status::too_many_requests, "too many attempts, try again shortly", "throttled"); }

}  // namespace

// Login, logout and session are open routes; password and preferences sit behind g.user, and their
// handlers dereference userOf(ex) without a check, so they must stay behind that guard.
void AccountEndpoints::addRoutes(http::Router& r, const Guards& g) {
    r.add("POST /api/login", bind(this, &AccountEndpoints::handleUserLogin));
    r.add("POST /api/logout", bind(this, &AccountEndpoints::handleLogout));
    r.add("GET /api/session", bind(this, &AccountEndpoints::handleSession));
    r.add("POST /api/password", g.user(this, &AccountEndpoints::handlePassword));
    r.add("PUT /api/preferences", g.user(this, &AccountEndpoints::handlePreferences));
}

// Blocking: it is only ever called inside a RunBlocking job.
void AccountEndpoints::recordFailure(const std::string& subject, const std::string& from,
                                     const store::Settings& settings) {
    d_.store->RecordLoginFailure(subject, from);
    d_.pruner.maybe(*d_.store, settings);
}

Task AccountEndpoints::handleUserLogin(Exchange& ex) {
    const std::string from = clientIP(ex);
    if (!d_.logins.allow(from)) {
        throttled(ex);
        co_return;
    }
    std::string email, username, password;
    if (!readJSON(ex, textFields({{"email", &email}, {"username", &username}, {"password", &password}}))) co_return;
    // A non-blank email wins over the username; with email "  " and username "Bob", the subject is
    // NormalizeEmail("Bob"). Lockout and failure records are keyed on this subject.
    const std::string subject = store::NormalizeEmail(str::trim(email).empty() ? username : email);

    auto read_settings = [this] { return d_.store->Settings(); };
    // An unreadable settings record ends the sign-in with a 500 before any lockout or password
    // check.
    auto [settings, settings_err] = co_await RunBlocking(d_.pool, std::move(read_settings));
    if (settings_err) {
        httpError(ex, status::internal_server_error, "could not read the settings");
        co_return;
    }

    auto check_lock = [this, subject, settings] { return lockedOut(*d_.store, subject, settings); };
    const Lock lock = co_await RunBlocking(d_.pool, std::move(check_lock));
    if (lock.locked) {
        d_.counts.users.locked.add();
        d_.log.warn("a locked account was tried again", {{"email", subject}, {"from", from}});
        httpError(ex, status::too_many_requests, lockedMessage(lock.until, d_.store->now()));
        co_return;
    }

    struct Outcome {
        std::optional<store::User> user;  // the account with this address, if any
        bool verified = false;
    };
    // The user is returned even when the password is wrong, so the failure notice can reach the
    // owner; an unknown address leaves user empty and verified false.
    auto verify = [this, subject, password]() {
        Outcome o;
        auto u = d_.store->UserByEmail(subject);
        if (!u) return o;
        o.verified = auth::VerifyPassword(u->PasswordHash, password);
        o.user = std::move(*u);
        return o;
    };
    Outcome found = co_await RunBlocking(d_.pool, std::move(verify));
    // The failure is recorded under the subject whether or not an account has that address, and
    // both cases get the same 401 below.
    if (!found.verified) {
        auto record = [this, subject, from, settings] { recordFailure(subject, from, settings); };
        co_await RunBlocking(d_.pool, std::move(record));
        d_.counts.users.failures.add();
        d_.log.warn("failed login", {{"email", subject}, {"from", from}});
        // notifier may be null, and the notice goes out only when the address belongs to an
        // account.
        if (found.user && d_.notifier) {
            // The notice never holds up the answer: it runs on its own with copies.
            boost::asio::post(d_.pool, [store = d_.store, notifier = d_.notifier, id = found.user->ID,
                                        addr = found.user->Email, from] {
                notifier->LoginFailed(id, addr, from, whereFrom(*store, from));
            });
        }
        httpErrorCode(ex, status::unauthorized, "wrong address or password", "login.wrong");
        co_return;
    }
    const store::User& user = *found.user;
    // Blocked and unconfirmed accounts are only reported after the password has been verified, so
    // only someone holding the password learns of them.
    if (user.Blocked) {
        const auto reason = str::trim(user.Reason);
        httpError(ex, status::forbidden,
                  "this account is blocked: " + (reason.empty() ? std::string("ask the administrator") : user.Reason));
        co_return;
    }
    if (!user.Confirmed()) {
        httpErrorCode(ex, status::forbidden, "confirm your address first — the link is in the letter we sent",
                      "email.unconfirmed");
        co_return;
    }

    // Failures are cleared only on success, and the user is touched only once a session exists;
    // the place lookup uses the GeoLookup setting read earlier.
    auto start = [this, subject, from, id = user.ID, geo = settings.GeoLookup]() -> Result<std::string> {
        d_.store->ClearLoginFailures(subject);
        auto token = d_.store->CreateSession(id, store::SessionUser, kSessionLifetime);
        if (!token) return token;
        d_.store->TouchUser(id, from, placeOf(from, geo));
        return token;
    };
    auto token = co_await RunBlocking(d_.pool, std::move(start));
    if (!token) {
        d_.log.error("starting a session", {{"email", subject}, {"err", token.error()}});
        httpError(ex, status::internal_server_error, "could not start a session");
        co_return;
    }
    // The cookie goes on the response before the body, which carries only the email.
    setSessionCookie(ex, store::SessionUser, *token);
    bj::object o;
    o["email"] = user.Email;
    writeJSON(ex, status::ok, o);
}

Task AccountEndpoints::handleLogout(Exchange& ex) { co_await endSession(ex, store::SessionUser, *d_.store, d_.pool); }

Task AccountEndpoints::handleSession(Exchange& ex) {
    struct Status {
        std::optional<store::User> user;
        store::Settings settings;  // the defaults when unreadable
    };
    auto look = [this, cookie = cookieValue(ex.req(), kUserCookie)]() {
        Status st;
        // The settings error is dropped here: an unreadable record yields the defaults instead of
        // failing the status answer.
        st.settings = d_.store->Settings().first;
        if (cookie.empty()) return st;
        const auto session = d_.store->ValidSession(cookie);
        // A missing, invalid or non-user session leaves user empty, so the answer is the
        // signed-out one.
        if (session.Kind != store::SessionUser) return st;
        auto u = d_.store->GetUser(session.UserID);
        // A blocked account is reported as not authenticated even with a valid session.
        if (u && !u->Blocked) st.user = std::move(*u);
        return st;
    };
    Status st = co_await RunBlocking(d_.pool, std::move(look));

    const store::Preferences signed_out;
    bj::object o;
    o["authenticated"] = st.user.has_value();
    o["email"] = st.user ? st.user->Email : std::string();
    o["allowRegistration"] = st.settings.AllowRegistration;
    o["mailConfigured"] = LetterSender::settingsOf(st.settings.SMTP).Configured();
    // The user's fields are passed positionally, so their order must follow the members of
    // store::Preferences.
    const auto prefs = st.user ? store::Preferences{st.user->ShowPutty, st.user->AllowPasswordOut,
                                                    st.user->ShowTerminal, st.user->ShowUpdate, st.user->NoteFirst,
                                                    st.user->ShowSys, st.user->ShowMac, st.user->ShowTag}
                               : signed_out;
    for (const auto& [k, v] : prefs.ToJSON()) o[k] = v;
    o["publicUrl"] = publicURL(ex, d_.cfg.public_url);
    o["version"] = version::Version();
    o["build"] = version::Build();
    o["buildTime"] = version::BuildStamp();
    writeJSON(ex, status::ok, o);
}

Task AccountEndpoints::handlePassword(Exchange& ex) {
    const store::User& user = *userOf(ex);
    const std::string from = clientIP(ex);
    // Trying current passwords is guessing as much as signing in is.
    if (!d_.logins.allow(from)) {
        throttled(ex);
        co_return;
    }
    std::string current, fresh;
    if (!readJSON(ex, textFields({{"current", &current}, {"new", &fresh}}))) co_return;

    // The subject comes from the stored email, so failures here count against the same subject as
    // sign-in attempts.
    const std::string subject = store::NormalizeEmail(user.Email);
    auto read_settings = [this] { return d_.store->Settings(); };
    auto [settings, settings_err] = co_await RunBlocking(d_.pool, std::move(read_settings));
    if (settings_err) {
        httpError(ex, status::internal_server_error, "could not read the settings");
        co_return;
    }
    // The hash is copied from the user loaded by the guard; the lockout is checked first so a
    // locked account never has its hash tried.
    auto check = [this, subject, settings, current, hash = user.PasswordHash]() -> std::pair<Lock, bool> {
        const Lock lock = lockedOut(*d_.store, subject, settings);
        if (lock.locked) return {lock, false};
        return {lock, auth::VerifyPassword(hash, current)};
    };
    auto [lock, verified] = co_await RunBlocking(d_.pool, std::move(check));
    if (lock.locked) {
        d_.log.warn("a locked account was tried again", {{"email", subject}, {"from", from}});
        httpError(ex, status::too_many_requests, lockedMessage(lock.until, d_.store->now()));
        co_return;
    }
    // A wrong current password is recorded like a failed sign-in and can lock the account.
    if (!verified) {
        auto record = [this, subject, from, settings] { recordFailure(subject, from, settings); };
        co_await RunBlocking(d_.pool, std::move(record));
        d_.log.warn("a wrong current password", {{"email", subject}, {"from", from}});
        httpError(ex, status::forbidden, "the current password is wrong");
        co_return;
    }
    // The length is checked in bytes and only after the current password was verified, so a wrong
    // current password gets 403 even when the new one is short.
    if (fresh.size() < 8) {
        httpError(ex, status::bad_request, "the new password must be at least 8 characters");
        co_return;
    }
    auto save = [this, id = user.ID, fresh] { return d_.store->SetUserPassword(id, fresh); };
    if (auto err = co_await RunBlocking(d_.pool, std::move(save))) {
        d_.log.error("saving a new password", {{"email", subject}, {"err", err}});
        httpError(ex, status::internal_server_error, "could not save the new password");
        co_return;
    }
    // Clears this browser's cookie after the save, so the person signs in again with the new
    // password.
    clearSessionCookie(ex, store::SessionUser);
    d_.log.info("an account changed its password", {{"email", user.Email}});
    writeNoContent(ex);
}

Task AccountEndpoints::handlePreferences(Exchange& ex) {
    const store::User& user = *userOf(ex);
    // A key that is missing counts as false, not as the value stored before.
    store::Preferences prefs = store::Preferences::Zero();
    // The parser replaces the zeroed preferences only when the body is an object that FromZero
    // accepts; any error makes readJSON answer and the handler stops.
    if (!readJSON(ex, [&prefs](const bj::value& v) -> Error {
            if (!v.is_object()) return Error::New("json: not an object");
            auto p = store::Preferences::FromZero(v.get_object());
            if (!p) return p.error();
            prefs = *p;
            return {};
        })) {
        co_return;
    }
    auto save = [this, id = user.ID, prefs] { return d_.store->SetUserPreferences(id, prefs); };
    if (auto err = co_await RunBlocking(d_.pool, std::move(save))) {
        // A store error goes through respondStoreError, with ErrNotFound as the error it maps
        // specially.
        respondStoreError(ex, err, store::ErrNotFound());
        co_return;
    }
    writeNoContent(ex);
}

}  // namespace orblat::api
