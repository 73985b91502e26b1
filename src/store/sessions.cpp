// Browser sessions of users and of the administrator. The browser holds the
// token; the table holds only its digest. Sessions are never renewed.

#include "auth/password.hpp"
#include "store/store.hpp"

namespace orblat::store {

// Gets a new token from auth::NewToken(32) and stores only its hash, so the plain token returned
// here cannot be recovered from the table. For example, at now() = 1000 with a lifetime of 3600 s
// the row gets created_at 1000 and expires_at 4600.
Result<std::string> Store::CreateSession(std::string_view user_id, std::string_view kind,
                                         std::chrono::seconds lifetime) {
    auto token = auth::NewToken(32);
    if (!token) return token.error();
    // Read once so that created_at and expires_at share one base.
    const int64_t at = now();
    auto c = db_->lock();
    if (auto e = c.exec("INSERT INTO sessions (token_hash, user_id, kind, created_at, expires_at) VALUES (?, ?, ?, ?, ?)",
                        {auth::HashToken(*token), user_id, kind, at, at + lifetime.count()})) {
        return e;
    }
    return token;
}

Session Store::ValidSession(std::string_view token) {
    if (token.empty()) return {};
    const std::string digest = auth::HashToken(token);
    Session s;
    int64_t expires = 0;
    auto c = db_->lock();
    if (c.one("SELECT user_id, kind, expires_at FROM sessions WHERE token_hash = ?", {digest}, [&](const Row& r) {
            s.UserID = r.text(0);
            s.Kind = r.text(1);
            expires = r.int64(2);
            return Error{};
        })) {
        return {};
    }
    // A session is still valid in its last second, when expires_at equals now. A found but expired
    // row is deleted here, and a failed delete is ignored. The caller then gets an empty Session,
    // as for an unknown token or a failed lookup.
    if (expires >= now()) return s;
    (void)c.exec("DELETE FROM sessions WHERE token_hash = ?", {digest});
    return {};
}

Error Store::DeleteSession(std::string_view token) {
    auto c = db_->lock();
    return c.exec("DELETE FROM sessions WHERE token_hash = ?", {auth::HashToken(token)});
}

Result<int64_t> Store::DeleteUserSessions(std::string_view user_id) {
    // Sessions with an empty user id are the administrator's, never a user's.
    if (user_id.empty()) return int64_t{0};
    auto c = db_->lock();
    return c.change("DELETE FROM sessions WHERE user_id = ?", {user_id});
}

Result<int64_t> Store::DeleteAdminSessionsExcept(std::string_view keep_token) {
    auto c = db_->lock();
    // The kept session is matched by the hash of keep_token, so a token with no row removes every
    // admin session.
    return c.change("DELETE FROM sessions WHERE kind = 'admin' AND token_hash != ?", {auth::HashToken(keep_token)});
}

// The strict less-than lets a row whose expires_at equals now survive, matching ValidSession's
// inclusive check.
void Store::PurgeExpiredSessions() {
    auto c = db_->lock();
    (void)c.exec("DELETE FROM sessions WHERE expires_at < ?", {now()});
}

}  // namespace orblat::store
