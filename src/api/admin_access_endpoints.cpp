// The administrator's sign-in and password. Every check of the password
// hash (PBKDF2) runs on the worker pool. The user name is compared through
// digests of equal length, so the comparison takes the same time whatever
// the names. Wrong passwords count against "admin:" and the name as typed,
// under the same lockout as the accounts'.

#include "api/admin_access_endpoints.hpp"

#include <fstream>

#include "api/lockout.hpp"
#include "api/request_info.hpp"
#include "api/respond.hpp"
#include "api/sessions.hpp"
#include "auth/password.hpp"
#include "core/blocking.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "store/store.hpp"
#include "version/version.hpp"

namespace orblat::api {

namespace {

constexpr std::string_view kNotAllowed = "these pages are not open from this address";

bool sameName(std::string_view typed, std::string_view configured) {
    return auth::ConstantTimeEqual(auth::Sha256(typed), auth::Sha256(configured));
}

// The first line of the initial password file, without its line break; no
// file (or nothing readable): nullopt.
std::optional<std::string> initialPassword(const std::string& data_dir) {
    std::ifstream in(data_dir + "/" + std::string(config::kInitialPasswordFile));
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

void AdminAccessEndpoints::addRoutes(http::Router& r, const Guards& g) {
    guards_ = &g;
    r.add("GET /admin", bind(this, &AdminAccessEndpoints::handlePage));
    r.add("GET /admin/", bind(this, &AdminAccessEndpoints::handlePage));
    r.add("POST /api/admin/login", bind(this, &AdminAccessEndpoints::handleLogin));
    r.add("GET /api/admin/session", bind(this, &AdminAccessEndpoints::handleSession));
    r.add("POST /api/admin/logout", bind(this, &AdminAccessEndpoints::handleLogout));
    r.add("POST /api/admin/password", g.admin(this, &AdminAccessEndpoints::handlePassword));
}

bool AdminAccessEndpoints::defaultPassword() {
    const std::string hash = d_.cfg.auth.password_hash.get();
    const auto line = initialPassword(d_.cfg.DataDirPath());
    if (!line) return false;
    {
        std::lock_guard lock(default_mu_);
        if (!default_hash_.empty() && default_hash_ == hash && default_line_ == *line) return default_answer_;
    }
    const bool answer = auth::VerifyPassword(hash, *line);
    std::lock_guard lock(default_mu_);
    default_hash_ = hash;
    default_line_ = *line;
    default_answer_ = answer;
    return answer;
}

Task AdminAccessEndpoints::handlePage(Exchange& ex) {
    if (!co_await guards_->adminAllowed(ex)) {
        // Exactly what a path that does not exist gets: nothing tells that a page is here.
        writeText(ex, status::not_found, "404 page not found");
        co_return;
    }
    const auto* page = d_.files.find("admin.html");
    if (!page) {
        httpError(ex, status::internal_server_error, "the administrator page is missing");
        co_return;
    }
    auto& res = ex.res();
    res.result(status::ok);
    res.set(http::bhttp::field::content_type, "text/html; charset=utf-8");
    res.set(http::bhttp::field::cache_control, "no-store");
    res.body().assign(page->data);
}

Task AdminAccessEndpoints::handleLogin(Exchange& ex) {
    if (!co_await guards_->adminAllowed(ex)) {
        httpError(ex, status::forbidden, kNotAllowed);
        co_return;
    }
    const std::string from = clientIP(ex);
    if (!d_.logins.allow(from)) {
        httpErrorCode(ex, status::too_many_requests, "too many attempts, try again shortly", "throttled");
        co_return;
    }
    std::string username, password;
    if (!readJSON(ex, textFields({{"username", &username}, {"password", &password}}))) co_return;
    const std::string subject = "admin:" + str::lower(username);

    struct Outcome {
        Lock lock;
        bool right = false;
        store::Settings settings;
    };
    auto check = [this, subject, username, password] {
        Outcome o;
        o.settings = d_.store->Settings().first;  // on failure the defaults, so the lockout still holds
        o.lock = lockedOut(*d_.store, subject, o.settings);
        if (o.lock.locked) return o;
        // The password is only tried for the right name.
        o.right = sameName(username, d_.cfg.auth.username) &&
                  auth::VerifyPassword(d_.cfg.auth.password_hash.get(), password);
        return o;
    };
    const Outcome o = co_await RunBlocking(d_.pool, std::move(check));
    if (o.lock.locked) {
        d_.counts.admin.locked.add();
        httpError(ex, status::too_many_requests, lockedMessage(o.lock.until, d_.store->now()));
        co_return;
    }
    if (!o.right) {
        auto record = [this, subject, from, settings = o.settings] {
            d_.store->RecordLoginFailure(subject, from);
            d_.pruner.maybe(*d_.store, settings);
        };
        co_await RunBlocking(d_.pool, std::move(record));
        d_.counts.admin.failures.add();
        d_.log.warn("failed administrator login", {{"from", from}, {"username", username}});
        httpError(ex, status::unauthorized, "wrong user name or password");
        co_return;
    }
    struct Started {
        Result<std::string> token = Error::New("not started");
        bool default_password = false;
    };
    auto start = [this, subject] {
        Started s;
        d_.store->ClearLoginFailures(subject);
        s.token = d_.store->CreateSession("", store::SessionAdmin, kSessionLifetime);
        s.default_password = defaultPassword();
        return s;
    };
    const Started s = co_await RunBlocking(d_.pool, std::move(start));
    if (!s.token) {
        httpError(ex, status::internal_server_error, "could not start a session");
        co_return;
    }
    setSessionCookie(ex, store::SessionAdmin, *s.token);
    bj::object out;
    out["username"] = d_.cfg.auth.username;
    out["defaultPassword"] = s.default_password;
    writeJSON(ex, status::ok, out);
}

Task AdminAccessEndpoints::handleSession(Exchange& ex) {
    const bool allowed = co_await guards_->adminAllowed(ex);
    const std::string cookie = cookieValue(ex.req(), kAdminCookie);
    auto job = [this, cookie] {
        const bool authenticated = !cookie.empty() && d_.store->ValidSession(cookie).Kind == store::SessionAdmin;
        return std::pair{authenticated, defaultPassword()};
    };
    const auto [authenticated, default_password] = co_await RunBlocking(d_.pool, std::move(job));
    bj::object out;
    out["authenticated"] = authenticated;
    out["allowed"] = allowed;
    out["username"] = d_.cfg.auth.username;
    out["defaultPassword"] = default_password;
    out["version"] = version::Version();
    writeJSON(ex, status::ok, out);
}

Task AdminAccessEndpoints::handleLogout(Exchange& ex) {
    co_await endSession(ex, store::SessionAdmin, *d_.store, d_.pool);
}

Task AdminAccessEndpoints::handlePassword(Exchange& ex) {
    std::string current, next;
    if (!readJSON(ex, textFields({{"current", &current}, {"new", &next}}))) co_return;
    const std::string cookie = cookieValue(ex.req(), kAdminCookie);
    enum class Outcome { Changed, Wrong, Short, HashFailed, SaveFailed };
    auto job = [this, current, next, cookie] {
        if (!auth::VerifyPassword(d_.cfg.auth.password_hash.get(), current)) return Outcome::Wrong;
        if (next.size() < 8) return Outcome::Short;
        auto hash = auth::HashPassword(next);
        if (!hash) return Outcome::HashFailed;
        // Hash and file change together, one change at a time, so two
        // changes at once leave the file with the one the server runs with.
        std::lock_guard lock(save_mu_);
        d_.cfg.auth.password_hash.set(*hash);
        // Whoever knew the old password is signed out; this browser stays in.
        (void)d_.store->DeleteAdminSessionsExcept(cookie);
        if (config::Save(d_.config_path, d_.cfg)) return Outcome::SaveFailed;
        return Outcome::Changed;
    };
    switch (co_await RunBlocking(d_.pool, std::move(job))) {
        case Outcome::Wrong:
            httpError(ex, status::forbidden, "the current password is wrong");
            co_return;
        case Outcome::Short:
            httpError(ex, status::bad_request, "the new password must be at least 8 characters");
            co_return;
        case Outcome::HashFailed:
            httpError(ex, status::internal_server_error, "could not hash the password");
            co_return;
        case Outcome::SaveFailed:
            // The running server already uses the new password; the file keeps the old one.
            httpError(ex, status::internal_server_error, "could not save the configuration");
            co_return;
        case Outcome::Changed:
            break;
    }
    d_.log.info("the administrator password was changed", {});
    writeNoContent(ex);
}

}  // namespace orblat::api
