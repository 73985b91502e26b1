/*
 * Serves account registration, address confirmation, resending the confirmation, forgotten
 * passwords and the reset form. Each JSON handler first checks the shared per-address limiter,
 * then reads its body and runs every store call on the worker pool through RunBlocking. Letters
 * are composed from the request's language and a link base from linkBaseFor, then handed to
 * LetterSender with the mail settings read from the store. Resend and forgot write 204 first and
 * do the lookup and sending in a detached coroutine, so all they carry into it is copied values.
 */
#include "api/registration_endpoints.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "api/letter_sender.hpp"
#include "api/letters.hpp"
#include "api/links.hpp"
#include "api/pages.hpp"
#include "api/request_info.hpp"
#include "api/respond.hpp"
#include "config/config.hpp"
#include "core/blocking.hpp"
#include "core/json.hpp"
#include "store/store.hpp"

namespace orblat::api {

namespace {

// A reset link works this long.
constexpr std::chrono::seconds kResetValidity{7200};

// The single 429 answer of every limiter-guarded handler; the "throttled" code is what the console
// reacts to.
void throttled(Exchange& ex) {
    httpErrorCode(ex, status::too_many_requests, "too many attempts, try again shortly", "throttled");
}

}  // namespace

// GET /confirm and GET /reset are the pages opened from letters and answer HTML; the rest take and
// give JSON. None of these routes goes through an account guard.
void RegistrationEndpoints::addRoutes(http::Router& r) {
    r.add("POST /api/register", bind(this, &RegistrationEndpoints::handleRegister));
    r.add("POST /api/resend", bind(this, &RegistrationEndpoints::handleResend));
    r.add("GET /confirm", bind(this, &RegistrationEndpoints::handleConfirm));
    r.add("POST /api/forgot", bind(this, &RegistrationEndpoints::handleForgot));
    r.add("GET /reset", bind(this, &RegistrationEndpoints::handleResetPage));
    r.add("POST /api/reset", bind(this, &RegistrationEndpoints::handleReset));
}

// When linkBase yields no base, the error is logged with the request's Host (empty when the header
// is absent) and returned, so each caller treats the letter as not sent.
Result<std::string> RegistrationEndpoints::linkBaseFor(const Exchange& ex) {
    auto base = linkBase(ex, d_.cfg);
    if (!base) {
        const auto host = ex.req().find(http::bhttp::field::host);
        d_.log.error("letters need publicUrl in the configuration: the request's Host does not name this server",
                     {{"host", host == ex.req().end() ? std::string_view{} : std::string_view(host->value())}});
    }
    return base;
}

asio::awaitable<Error> RegistrationEndpoints::sendConfirmation(const std::string& base, const std::string& lang,
                                                               const std::string& to, const std::string& token,
                                                               const store::SMTPSettings& smtp) {
    // The link points at /confirm with the token and language, and the letter's text is picked by
    // the same language.
    const auto letter = confirmLetter(lang, base, letterLink(base, "/confirm", token, lang));
    co_return co_await d_.letters.Send(to, letter.subject, letter.body, smtp);
}

// The order of checks matters: the limiter runs before any work, the settings are read before the
// body so closed registration always answers 403, and the mail check comes before CreateUser so no
// account is created that could never get its letter.
Task RegistrationEndpoints::handleRegister(Exchange& ex) {
    const std::string from = clientIP(ex);
    if (!d_.logins.allow(from)) {
        throttled(ex);
        co_return;
    }
    auto read_settings = [this] { return d_.store->Settings(); };
    auto [settings, settings_err] = co_await RunBlocking(d_.pool, std::move(read_settings));
    if (settings_err) {
        httpError(ex, status::internal_server_error, "could not read the settings");
        co_return;
    }
    if (!settings.AllowRegistration) {
        httpErrorCode(ex, status::forbidden, "registration is closed on this server", "registration.closed");
        co_return;
    }
    std::string email, password;
    if (!readJSON(ex, textFields({{"email", &email}, {"password", &password}}))) co_return;
    // size() counts bytes, so a password of four two-byte UTF-8 letters (8 bytes) passes.
    if (password.size() < 8) {
        httpErrorCode(ex, status::bad_request, "the password must be at least 8 characters", "password.short");
        co_return;
    }
    if (!LetterSender::settingsOf(settings.SMTP).Configured()) {
        httpError(ex, status::service_unavailable, "this server cannot send mail yet, so registration is not possible");
        co_return;
    }
    // The job captures copies of email and password.
    auto create = [this, email, password] { return d_.store->CreateUser(email, password); };
    auto created = co_await RunBlocking(d_.pool, std::move(create));
    if (!created) {
        if (created.error().is(store::ErrEmailTaken())) {
            httpErrorCode(ex, status::conflict, "that address is already registered", "email.taken");
        } else {
            httpError(ex, status::bad_request, created.error().text());
        }
        co_return;
    }
    // The letter goes to the address the store recorded for the new account, not the raw text from
    // the body.
    const std::string address = created->user.Email;
    const std::string lang = langOf(ex);
    const std::string token = created->token;
    Error sent;
    // A missing link base counts as a failed send: the account already exists, yet the client gets
    // 502.
    if (auto base = linkBaseFor(ex); !base) {
        sent = base.error();
    } else {
        sent = co_await sendConfirmation(*base, lang, address, token, settings.SMTP);
    }
    if (sent) {
        d_.log.error("sending a confirmation letter", {{"to", address}, {"err", sent}});
        httpError(ex, status::bad_gateway, "the confirmation letter could not be sent: " + sent.text());
        co_return;
    }
    d_.log.info("a new account was registered", {{"email", address}, {"from", from}});
    bj::object o;
    o["email"] = address;
    writeJSON(ex, status::ok, o);
}

// Confirming and adopting orphan segments run in one pool job; adoption runs only after a confirm
// succeeded, and its failure is only logged, never changing the page shown.
Task RegistrationEndpoints::handleConfirm(Exchange& ex) {
    const std::string lang = langOf(ex);
    const std::string from = clientIP(ex);
    struct Outcome {
        Result<store::User> user;
        Result<int64_t> adopted;
    };
    auto confirm = [this, token = ex.query_value("token")]() {
        // adopted starts at 0, so an outcome whose confirm failed reads as nothing adopted.
        Outcome o{d_.store->ConfirmUserByToken(token), int64_t{0}};
        if (o.user) o.adopted = d_.store->AdoptOrphanSegments(o.user->ID);
        return o;
    };
    Outcome done = co_await RunBlocking(d_.pool, std::move(confirm));
    // Any error from ConfirmUserByToken gives the same dead-link page with 400.
    if (!done.user) {
        writePage(ex, status::bad_request, lang, "linkdead.title", "linkdead.body");
        co_return;
    }
    const std::string& email = done.user->Email;
    if (!done.adopted) {
        d_.log.warn("adopting the segments that had no owner", {{"err", done.adopted.error()}});
    } else if (*done.adopted > 0) {
        d_.log.info("segments without an owner were given to the first account",
                    {{"email", email}, {"segments", *done.adopted}});
    }
    d_.log.info("an address was confirmed", {{"email", email}, {"from", from}});
    writePage(ex, status::ok, lang, "confirmed.title", "confirmed.body");
}

// The shared start of resend and forgot: the limiter, the address asked
// for and the mail settings; nothing when the request was answered here.
asio::awaitable<std::optional<RegistrationEndpoints::LetterRequest>> RegistrationEndpoints::letterRequest(
    Exchange& ex) {
    // The same limiter, keyed by client address, guards register, reset, resend and forgot, so
    // attempts on all of them count together.
    if (!d_.logins.allow(clientIP(ex))) {
        throttled(ex);
        co_return std::nullopt;
    }
    LetterRequest asked;
    if (!readJSON(ex, textFields({{"email", &asked.email}}))) co_return std::nullopt;
    auto read_settings = [this] { return d_.store->Settings(); };
    auto [settings, settings_err] = co_await RunBlocking(d_.pool, std::move(read_settings));
    if (settings_err) {
        httpError(ex, status::internal_server_error, "could not read the settings");
        co_return std::nullopt;
    }
    // The mail settings are moved out of the settings object, which is not used after this.
    asked.smtp = std::move(settings.SMTP);
    co_return asked;
}

// Resend and forgot answer 204 at once and send afterwards, so that neither
// the answer nor its timing tells whether the address has an account.
Task RegistrationEndpoints::handleResend(Exchange& ex) {
    // The job runs after the 204 has been written and may outlive the exchange, so it captures
    // every value it needs by copy or move, never a reference into the exchange.
    auto asked = co_await letterRequest(ex);
    if (!asked) co_return;
    auto base = linkBaseFor(ex);
    // Resend normalizes the address with store::NormalizeEmail before the lookup; forgot passes
    // the address to NewResetToken as it came.
    auto job = [this, base = std::move(base), lang = langOf(ex), email = store::NormalizeEmail(asked->email),
                smtp = std::move(asked->smtp)]() -> asio::awaitable<void> {
        auto fresh = [this, email]() -> Result<store::UserToken> {
            auto u = d_.store->UserByEmail(email);
            if (!u) return u.error();
            // A confirmed account is treated like an unknown address, so nothing is sent and
            // nothing is told.
            if (u->Confirmed()) return store::ErrNotFound();
            auto t = d_.store->NewConfirmToken(u->ID);
            if (!t) return t.error();
            return store::UserToken{std::move(*u), std::move(*t)};
        };
        auto made = co_await RunBlocking(d_.pool, std::move(fresh));
        if (!made) co_return;  // no such account, or confirmed: nothing to send
        Error sent;
        if (!base) {
            sent = base.error();
        } else {
            sent = co_await sendConfirmation(*base, lang, made->user.Email, made->token, smtp);
        }
        if (sent) d_.log.error("resending a confirmation letter", {{"to", made->user.Email}, {"err", sent}});
    };
    // Spawned detached on the exchange's executor: the answer does not wait for it, and its
    // failures end up only in the log.
    asio::co_spawn(ex.executor(), std::move(job), asio::detached);
    writeNoContent(ex);
}

Task RegistrationEndpoints::handleForgot(Exchange& ex) {
    auto asked = co_await letterRequest(ex);
    if (!asked) co_return;
    auto base = linkBaseFor(ex);
    auto job = [this, base = std::move(base), lang = langOf(ex), email = std::move(asked->email),
                from = clientIP(ex), smtp = std::move(asked->smtp)]() -> asio::awaitable<void> {
        // The reset token is made valid for kResetValidity, 7200 seconds, i.e. two hours.
        auto make = [this, email] { return d_.store->NewResetToken(email, kResetValidity); };
        auto made = co_await RunBlocking(d_.pool, std::move(make));
        if (!made) co_return;  // no such account
        Error sent;
        if (!base) {
            sent = base.error();
        } else {
            const auto letter = resetLetter(lang, *base, letterLink(*base, "/reset", made->token, lang));
            sent = co_await d_.letters.Send(made->user.Email, letter.subject, letter.body, smtp);
        }
        if (sent) {
            d_.log.error("sending a password letter", {{"to", made->user.Email}, {"err", sent}});
        } else {
            d_.log.info("a password letter was sent", {{"email", made->user.Email}, {"from", from}});
        }
    };
    asio::co_spawn(ex.executor(), std::move(job), asio::detached);
    writeNoContent(ex);
}

// The token is not checked here; it is only tested when the form posts to /api/reset. no-store
// tells caches not to keep this page with its token.
Task RegistrationEndpoints::handleResetPage(Exchange& ex) {
    auto& res = ex.res();
    res.result(status::ok);
    res.set(http::bhttp::field::content_type, "text/html; charset=utf-8");
    res.set(http::bhttp::field::cache_control, "no-store");
    res.body() = resetPageHTML(langOf(ex), ex.query_value("token"));
    co_return;
}

Task RegistrationEndpoints::handleReset(Exchange& ex) {
    const std::string from = clientIP(ex);
    if (!d_.logins.allow(from)) {
        throttled(ex);
        co_return;
    }
    std::string token, password;
    if (!readJSON(ex, textFields({{"token", &token}, {"password", &password}}))) co_return;
    // Same 8-byte minimum as registration, checked before the token is spent on the store.
    if (password.size() < 8) {
        httpErrorCode(ex, status::bad_request, "the password must be at least 8 characters", "password.short");
        co_return;
    }
    auto reset = [this, token, password] { return d_.store->ResetPasswordByToken(token, password); };
    auto user = co_await RunBlocking(d_.pool, std::move(reset));
    // Every store failure becomes 403 with the localized "reset.linkdead" text and the code
    // "link.dead".
    if (!user) {
        httpErrorCode(ex, status::forbidden, letterText(langOf(ex), "reset.linkdead"), "link.dead");
        co_return;
    }
    d_.log.info("a password was changed by letter", {{"email", user->Email}, {"from", from}});
    writeNoContent(ex);
}

}  // namespace orblat::api
