// Accounts: creation, lookup, confirmation, passwords and reset tokens,
// preferences and notification settings, deletion and the administrator's
// listing. Password hashing is slow, so it always runs before the connection
// is taken, never while other threads wait for it.

#include <utility>

#include "auth/password.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "store/store.hpp"

namespace orblat::store {

namespace {

namespace bj = boost::json;

// The columns every single-user lookup reads, in scanUser's order.
constexpr std::string_view kUserColumns =
    "id, email, password_hash, confirm_hash, created_at, confirmed_at, last_seen, last_ip, country, "
    "blocked, reason, show_putty, allow_password_out, show_terminal, show_update, note_first, show_sys, "
    "show_mac, show_tag";

// where is spliced into the SQL text as is; values travel only through the bound params.
std::string selectUser(std::string_view where) {
    return "SELECT " + std::string(kUserColumns) + " FROM users WHERE " + std::string(where);
}

// The indices follow kUserColumns' order, so a change to one must be made in the other.
User scanUser(const Row& r) {
    User u;
    u.ID = r.text(0);
    u.Email = r.text(1);
    u.PasswordHash = r.text(2);
    u.ConfirmHash = r.text(3);
    u.CreatedAt = r.int64(4);
    u.ConfirmedAt = r.int64(5);
    u.LastSeen = r.int64(6);
    u.LastIP = r.text(7);
    u.Country = r.text(8);
    u.Blocked = r.flag(9);
    u.Reason = r.text(10);
    u.ShowPutty = r.flag(11);
    u.AllowPasswordOut = r.flag(12);
    u.ShowTerminal = r.flag(13);
    u.ShowUpdate = r.flag(14);
    u.NoteFirst = r.flag(15);
    u.ShowSys = r.flag(16);
    u.ShowMac = r.flag(17);
    u.ShowTag = r.flag(18);
    return u;
}

// Fills u from the single row that c.one hands over; any error from c.one, including its answer
// for no row, is returned unchanged.
Result<User> userWhere(Conn& c, std::string_view where, Params params) {
    User u;
    if (auto e = c.one(selectUser(where), params, [&](const Row& r) {
            u = scanUser(r);
            return Error{};
        })) {
        return e;
    }
    return u;
}

const Error& errNotEmail() {
    static const Error e = Error::New("store: that is not an email address");
    return e;
}

const Error& errNoUsablePassword() {
    static const Error e = Error::New("store: that account carries no usable password");
    return e;
}

}  // namespace

// ---- Records ----

bj::object User::ToJSON() const {
    // The listing counters are always written; outside ListUsers they are zero.
    bj::object o;
    o["id"] = ID;
    o["email"] = Email;
    o["createdAt"] = CreatedAt;
    o["confirmedAt"] = ConfirmedAt;
    o["lastSeen"] = LastSeen;
    o["lastIp"] = LastIP;
    o["country"] = Country;
    o["blocked"] = Blocked;
    if (!Reason.empty()) o["reason"] = Reason;
    o["showPutty"] = ShowPutty;
    o["allowPasswordOut"] = AllowPasswordOut;
    o["showTerminal"] = ShowTerminal;
    o["showUpdate"] = ShowUpdate;
    o["noteFirst"] = NoteFirst;
    o["showSys"] = ShowSys;
    o["showMac"] = ShowMac;
    o["showTag"] = ShowTag;
    o["segments"] = Segments;
    o["nodes"] = Nodes;
    o["rxBytes"] = RxBytes;
    o["txBytes"] = TxBytes;
    o["failures"] = Failures;
    return o;
}

bj::object Preferences::ToJSON() const {
    bj::object o;
    o["showPutty"] = ShowPutty;
    o["allowPasswordOut"] = AllowPasswordOut;
    o["showTerminal"] = ShowTerminal;
    o["showUpdate"] = ShowUpdate;
    o["noteFirst"] = NoteFirst;
    o["showSys"] = ShowSys;
    o["showMac"] = ShowMac;
    o["showTag"] = ShowTag;
    return o;
}

Error Preferences::Decode(const bj::object& o) {
    for (auto [key, field] : {std::pair{"showPutty", &ShowPutty}, {"allowPasswordOut", &AllowPasswordOut},
                              {"showTerminal", &ShowTerminal}, {"showUpdate", &ShowUpdate},
                              {"noteFirst", &NoteFirst}, {"showSys", &ShowSys}, {"showMac", &ShowMac},
                              {"showTag", &ShowTag}}) {
        if (auto e = json::Read(o, key, *field)) return e;
    }
    return {};
}

// Starts from a default Preferences, then clears every field, so FromZero begins from all false
// and not from a new account's values.
Preferences Preferences::Zero() {
    Preferences p;
    p.ShowPutty = p.AllowPasswordOut = p.ShowTerminal = p.ShowUpdate = false;
    p.NoteFirst = p.ShowSys = p.ShowMac = p.ShowTag = false;
    return p;
}

Result<Preferences> Preferences::FromZero(const bj::object& o) {
    // A decode error is returned, and the partly decoded record is dropped.
    auto p = Zero();
    if (auto e = p.Decode(o)) return e;
    return p;
}

Notifications Notifications::Zero() {
    Notifications n;
    // TelegramOn, TelegramSilent, MailOn and AllNodes are already false by default, so only the
    // two texts and the flags that default to true are cleared here.
    n.Lang.clear();
    n.TZ.clear();
    n.NodeOnline = n.NodeOffline = n.NodePending = n.LoginFailed = n.NodeFlapping = false;
    return n;
}

Result<Notifications> Notifications::FromZero(const bj::object& o) {
    auto n = Zero();
    if (auto e = n.Decode(o)) return e;
    return n;
}

bj::object Notifications::ToJSON() const {
    // Every key is written, so a stored text decodes back into the full record.
    bj::object o;
    o["telegramOn"] = TelegramOn;
    o["telegramToken"] = TelegramToken;
    o["telegramChats"] = TelegramChats;
    o["telegramSilent"] = TelegramSilent;
    o["mailOn"] = MailOn;
    o["mailTo"] = MailTo;
    o["lang"] = Lang;
    o["tz"] = TZ;
    o["nodeOnline"] = NodeOnline;
    o["nodeOffline"] = NodeOffline;
    o["nodePending"] = NodePending;
    o["loginFailed"] = LoginFailed;
    o["nodeFlapping"] = NodeFlapping;
    o["allNodes"] = AllNodes;
    return o;
}

Error Notifications::Decode(const bj::object& o) {
    // Flags and texts go in separate loops, because each braced list of pairs must hold a single
    // pointer type.
    for (auto [key, field] : {std::pair{"telegramOn", &TelegramOn}, {"telegramSilent", &TelegramSilent},
                              {"mailOn", &MailOn}, {"nodeOnline", &NodeOnline}, {"nodeOffline", &NodeOffline},
                              {"nodePending", &NodePending}, {"loginFailed", &LoginFailed},
                              {"nodeFlapping", &NodeFlapping}, {"allNodes", &AllNodes}}) {
        if (auto e = json::Read(o, key, *field)) return e;
    }
    for (auto [key, field] : {std::pair{"telegramToken", &TelegramToken}, {"telegramChats", &TelegramChats},
                              {"mailTo", &MailTo}, {"lang", &Lang}, {"tz", &TZ}}) {
        if (auto e = json::Read(o, key, *field)) return e;
    }
    return {};
}

std::string NormalizeEmail(std::string_view email) { return str::lower(str::trim(email)); }

bool PlainAddress(std::string_view addr) {
    if (addr.empty() || addr.size() > 254) return false;
    const auto at = addr.find('@');
    // The first '@' must have text on both sides, and the next test refuses a second one: "a@b"
    // passes, while "@b", "a@" and "a@b@c" fail.
    if (at == 0 || at == std::string_view::npos || at + 1 == addr.size()) return false;
    if (addr.find('@', at + 1) != std::string_view::npos) return false;
    for (const char ch : addr) {
        const auto c = static_cast<unsigned char>(ch);
        // Blanks, controls and the characters of display names, groups,
        // quoting and comments: what could turn one address into a header
        // with more in it.
        if (c <= 0x20 || c == 0x7f || std::string_view("<>()[],;:\\\"").find(ch) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// ---- Operations ----

Result<UserToken> Store::CreateUser(std::string_view email, std::string_view password) {
    // The address is normalised before the check, so the stored email is trimmed and lower-case.
    const std::string addr = NormalizeEmail(email);
    if (!PlainAddress(addr)) return errNotEmail();
    auto hash = auth::HashPassword(password);
    if (!hash) return hash.error();
    auto id = auth::NewSegmentID();
    if (!id) return id.error();
    // Only the token's digest is stored; the plain token reaches the caller once, inside
    // UserToken.
    auto token = auth::NewToken(24);
    if (!token) return token.error();

    auto c = db_->lock();
    const Error e = c.exec("INSERT INTO users (id, email, password_hash, confirm_hash, created_at) VALUES (?, ?, ?, ?, ?)",
                           {*id, addr, *hash, auth::HashToken(*token), now()});
    // A unique violation on this insert is reported as the address being taken.
    if (e) return IsUniqueViolation(e) ? ErrEmailTaken() : e;
    // Read back on the same connection, so the returned record has the columns the insert did not
    // set as the database holds them.
    auto user = userWhere(c, "id = ?", {*id});
    if (!user) return user.error();
    return UserToken{std::move(*user), std::move(*token)};
}

Result<User> Store::UserByEmail(std::string_view email) {
    // Normalised first, because emails are stored normalised.
    const std::string addr = NormalizeEmail(email);
    auto c = db_->lock();
    return userWhere(c, "email = ?", {addr});
}

Result<User> Store::GetUser(std::string_view id) {
    auto c = db_->lock();
    return userWhere(c, "id = ?", {id});
}

Result<User> Store::ConfirmUserByToken(std::string_view token) {
    if (token.empty()) return ErrNotFound();
    const std::string digest = auth::HashToken(token);
    auto c = db_->lock();
    auto user = userWhere(c, "confirm_hash = ?", {digest});
    if (!user) return user.error();
    const int64_t at = now();
    // Clearing confirm_hash makes the token single-use: a second call finds no account with that
    // digest.
    if (auto e = c.affected("UPDATE users SET confirmed_at = ?, confirm_hash = '' WHERE id = ?", {at, user->ID})) {
        return e;
    }
    user->ConfirmedAt = at;
    user->ConfirmHash.clear();
    return user;
}

Result<std::string> Store::NewConfirmToken(std::string_view user_id) {
    auto token = auth::NewToken(24);
    if (!token) return token.error();
    auto c = db_->lock();
    // Only unconfirmed accounts match. The new digest replaces any earlier one, so older
    // confirmation links stop working.
    if (auto e = c.affected("UPDATE users SET confirm_hash = ? WHERE id = ? AND confirmed_at = 0",
                            {auth::HashToken(*token), user_id})) {
        return e;
    }
    return token;
}

void Store::TouchUser(std::string_view id, std::string_view ip, std::string_view country) {
    auto c = db_->lock();
    // An empty country (lookup off or nothing known) keeps the last one known.
    (void)c.exec(
        "UPDATE users SET last_seen = ?, last_ip = ?, country = CASE WHEN ? = '' THEN country ELSE ? END "
        "WHERE id = ?",
        {now(), ip, country, country, id});
}

Error Store::SetUserBlocked(std::string_view id, bool blocked, std::string_view reason) {
    auto c = db_->lock();
    // Unblocking stores an empty reason, which clears the old one.
    return c.affected("UPDATE users SET blocked = ?, reason = ? WHERE id = ?",
                      {blocked ? 1 : 0, blocked ? reason : std::string_view{}, id});
}

Error Store::SetUserPassword(std::string_view id, std::string_view password) {
    auto hash = auth::HashPassword(password);
    if (!hash) return hash.error();
    // One transaction, so a password that changed never leaves old sessions alive.
    return db_->transaction([&](Conn& c) -> Error {
        if (auto e = c.affected("UPDATE users SET password_hash = ? WHERE id = ?", {*hash, id})) return e;
        // Runs only after the password update succeeded, since a failing step returns before it.
        return c.exec("DELETE FROM sessions WHERE user_id = ?", {id});
    });
}

Result<UserToken> Store::NewResetToken(std::string_view email, std::chrono::seconds validity) {
    const std::string addr = NormalizeEmail(email);
    auto token = auth::NewToken(24);
    if (!token) return token.error();
    // The token is drawn before the lock is taken. An unknown address returns the lookup's error
    // before anything is written.
    auto c = db_->lock();
    auto user = userWhere(c, "email = ?", {addr});
    if (!user) return user.error();
    if (auto e = c.affected("UPDATE users SET reset_hash = ?, reset_expires = ? WHERE id = ?",
                            {auth::HashToken(*token), now() + validity.count(), user->ID})) {
        return e;
    }
    return UserToken{std::move(*user), std::move(*token)};
}

Result<User> Store::ResetPasswordByToken(std::string_view token, std::string_view password) {
    if (token.empty()) return ErrNotFound();
    const std::string digest = auth::HashToken(token);
    std::string id;
    {
        // The lock is held only for the lookup and released before SetUserPassword, which hashes
        // and opens its own transaction.
        auto c = db_->lock();
        int64_t expires = 0;
        if (auto e = c.one("SELECT id, reset_expires FROM users WHERE reset_hash = ?", {digest},
                           [&](const Row& r) {
                               id = r.text(0);
                               expires = r.int64(1);
                               return Error{};
                           })) {
            return e;
        }
        // An expired token is wiped so it cannot be tried again, and it is answered as not found,
        // like an unknown one.
        if (expires < now()) {
            if (auto e = c.exec("UPDATE users SET reset_hash = '', reset_expires = 0 WHERE id = ?", {id})) return e;
            return ErrNotFound();
        }
    }
    // A refused password leaves the token usable for another try.
    if (auto e = SetUserPassword(id, password)) return e;
    Result<User> user = ErrNotFound();
    {
        auto c = db_->lock();
        // The token is cleared only after the password is set, so it cannot be used a second time.
        if (auto e = c.exec("UPDATE users SET reset_hash = '', reset_expires = 0 WHERE id = ?", {id})) return e;
        user = userWhere(c, "id = ?", {id});
        if (!user) return user.error();
    }
    // Called with the stored email, which is the normalised form.
    ClearLoginFailures(user->Email);
    return user;
}

Error Store::SetUserPreferences(std::string_view id, const store::Preferences& p) {
    auto c = db_->lock();
    // Each flag is stored as 1 or 0.
    return c.affected(
        "UPDATE users SET show_putty = ?, allow_password_out = ?, show_terminal = ?, show_update = ?, "
        "note_first = ?, show_sys = ?, show_mac = ?, show_tag = ? WHERE id = ?",
        {p.ShowPutty ? 1 : 0, p.AllowPasswordOut ? 1 : 0, p.ShowTerminal ? 1 : 0, p.ShowUpdate ? 1 : 0,
         p.NoteFirst ? 1 : 0, p.ShowSys ? 1 : 0, p.ShowMac ? 1 : 0, p.ShowTag ? 1 : 0, id});
}

Result<store::Notifications> Store::Notifications(std::string_view user_id) {
    std::string text;
    {
        auto c = db_->lock();
        if (auto e = c.one("SELECT notify FROM users WHERE id = ?", {user_id}, [&](const Row& r) {
                text = r.text(0);
                return Error{};
            })) {
            return e;
        }
    }
    const store::Notifications defaults;
    // An empty or blank text means the settings were never saved, so the defaults are returned; a
    // text that does not parse, or is not an object, also yields the defaults.
    if (str::trim(text).empty()) return defaults;
    auto v = json::Parse(text);
    if (!v || !v->is_object()) return defaults;
    store::Notifications n;
    // Keys missing from an older text keep their defaults; a text that does
    // not decode counts as never saved.
    if (n.Decode(v->get_object())) return defaults;
    return n;
}

Error Store::SaveNotifications(std::string_view user_id, const store::Notifications& n) {
    // The whole record, bot token included, is kept as one JSON text in the notify column.
    const std::string text = json::Encode(n.ToJSON());
    auto c = db_->lock();
    return c.affected("UPDATE users SET notify = ? WHERE id = ?", {text, user_id});
}

Error Store::DeleteUser(std::string_view id) {
    return db_->transaction([&](Conn& c) -> Error {
        // Machines, their connection rows and invitations go with the segments.
        if (auto e = c.exec("DELETE FROM segments WHERE user_id = ?", {id})) return e;
        // Sessions are removed here explicitly, before the user row.
        if (auto e = c.exec("DELETE FROM sessions WHERE user_id = ?", {id})) return e;
        return c.affected("DELETE FROM users WHERE id = ?", {id});
    });
}

UnconfirmedPurge Store::DeleteUnconfirmedUsers(std::chrono::seconds grace) {
    // Candidates are collected under one lock, then each is deleted in its own DeleteUser
    // transaction. A failure stops the purge, keeps the earlier deletions, and leaves Deleted
    // counting them.
    UnconfirmedPurge out;
    {
        auto c = db_->lock();
        // Selects accounts created before now minus grace: with now at 10000 and grace 3600, those
        // created before 6400, oldest first.
        out.err = c.query("SELECT id FROM users WHERE confirmed_at = 0 AND created_at < ? ORDER BY created_at, id",
                          {now() - grace.count()}, [&](const Row& r) {
                              out.IDs.push_back(r.text(0));
                              return Error{};
                          });
        if (out.err) return out;
    }
    for (const auto& id : out.IDs) {
        // IDs keeps every candidate, even when the loop stops early.
        if ((out.err = DeleteUser(id))) return out;
        ++out.Deleted;
    }
    return out;
}

Result<UserCounts> Store::CountUsers() {
    UserCounts n;
    auto c = db_->lock();
    // coalesce turns the sums into zero on an empty table instead of null; each comparison adds 1
    // for a row where it holds.
    if (auto e = c.one("SELECT count(*), coalesce(sum(confirmed_at > 0), 0), coalesce(sum(blocked <> 0), 0) FROM users",
                       {}, [&](const Row& r) {
                           n.Total = r.int64(0);
                           n.Confirmed = r.int64(1);
                           n.Blocked = r.int64(2);
                           return Error{};
                       })) {
        return e;
    }
    return n;
}

Result<std::vector<User>> Store::ListUsers(std::chrono::seconds window) {
    // A window of zero or less falls back to 15 minutes. Failures counts the login attempts
    // against the account's email within the window.
    if (window.count() <= 0) window = std::chrono::minutes(15);
    std::vector<User> out;
    auto c = db_->lock();
    // The preference columns are not selected, so the listed users keep User's false defaults for
    // them.
    const Error e = c.query(
        "SELECT u.id, u.email, u.password_hash, u.confirm_hash, u.created_at, u.confirmed_at, u.last_seen, "
        "u.last_ip, u.country, u.blocked, u.reason, "
        "(SELECT count(*) FROM segments s WHERE s.user_id = u.id), "
        "(SELECT count(*) FROM nodes n JOIN segments s ON s.id = n.segment_id WHERE s.user_id = u.id), "
        "(SELECT coalesce(sum(n.rx_bytes), 0) FROM nodes n JOIN segments s ON s.id = n.segment_id "
        "WHERE s.user_id = u.id), "
        "(SELECT coalesce(sum(n.tx_bytes), 0) FROM nodes n JOIN segments s ON s.id = n.segment_id "
        "WHERE s.user_id = u.id), "
        "(SELECT count(*) FROM login_attempts a WHERE a.subject = u.email AND a.at > ?) "
        "FROM users u ORDER BY u.created_at",
        {now() - window.count()}, [&](const Row& r) {
            User u;
            u.ID = r.text(0);
            u.Email = r.text(1);
            u.PasswordHash = r.text(2);
            u.ConfirmHash = r.text(3);
            u.CreatedAt = r.int64(4);
            u.ConfirmedAt = r.int64(5);
            u.LastSeen = r.int64(6);
            u.LastIP = r.text(7);
            u.Country = r.text(8);
            u.Blocked = r.flag(9);
            u.Reason = r.text(10);
            // The counts are narrowed to int.
            u.Segments = static_cast<int>(r.int64(11));
            u.Nodes = static_cast<int>(r.int64(12));
            u.RxBytes = r.int64(13);
            u.TxBytes = r.int64(14);
            u.Failures = static_cast<int>(r.int64(15));
            out.push_back(std::move(u));
            return Error{};
        });
    if (e) return e;
    return out;
}

Error Store::ImportUser(std::string_view email, std::string_view password_hash, int64_t created_at,
                        int64_t confirmed_at, bool blocked, std::string_view reason) {
    // Takes an existing password hash, not a password, and refuses one that auth::ValidHash
    // rejects.
    if (!auth::ValidHash(password_hash)) return errNoUsablePassword();
    auto id = auth::NewSegmentID();
    if (!id) return id.error();
    // A created_at of zero becomes now; the account gets an empty confirmation digest, and its
    // preference columns are left unset.
    if (created_at == 0) created_at = now();
    const std::string addr = NormalizeEmail(email);
    auto c = db_->lock();
    const Error e = c.exec(
        "INSERT INTO users (id, email, password_hash, confirm_hash, created_at, confirmed_at, blocked, reason) "
        "VALUES (?, ?, ?, '', ?, ?, ?, ?)",
        {*id, addr, password_hash, created_at, confirmed_at, blocked ? 1 : 0, reason});
    // As in CreateUser, a unique violation is reported as the address being taken.
    if (e) return IsUniqueViolation(e) ? ErrEmailTaken() : e;
    return {};
}

}  // namespace orblat::store
