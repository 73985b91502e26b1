/*
 * Creates the database layout and brings an existing file up to it. `migrate` takes one lock for
 * the whole run and works in a fixed order. It runs the table script first, so that every table
 * exists, then adds any listed column a table lacks, then drops `segment_guests` if present.
 * Columns that only the addition list declares, such as `segments.user_id` and `position`,
 * therefore reach fresh and old files alike through the second step. Without that step, a new
 * database would lack columns that the store's queries read.
 */
#include "store/schema.hpp"

namespace orblat::store {

namespace {

// Every statement is `IF NOT EXISTS`, so running the script on a database that already has these
// tables changes nothing. The unique indexes keep a token digest unique server-wide, and an
// address or a MAC unique within a segment. The address and MAC allocation in the node code relies
// on that.
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS segments (
    id           TEXT PRIMARY KEY,
    name         TEXT NOT NULL,
    cidr         TEXT NOT NULL,
    mtu          INTEGER NOT NULL,
    auto_approve INTEGER NOT NULL DEFAULT 0,
    created_at   INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS nodes (
    id          TEXT PRIMARY KEY,
    segment_id  TEXT NOT NULL REFERENCES segments(id) ON DELETE CASCADE,
    name        TEXT NOT NULL,
    note        TEXT NOT NULL DEFAULT '',
    tag         TEXT NOT NULL DEFAULT '',
    color       TEXT NOT NULL DEFAULT '',
    notify_tg   INTEGER NOT NULL DEFAULT 0,
    notify_mail INTEGER NOT NULL DEFAULT 0,
    ssh_user    TEXT NOT NULL DEFAULT '',
    ssh_secret  TEXT NOT NULL DEFAULT '',
    platform    TEXT NOT NULL DEFAULT '',
    version     TEXT NOT NULL DEFAULT '',
    hwid        TEXT NOT NULL DEFAULT '',
    token_hash  TEXT NOT NULL,
    state       TEXT NOT NULL,
    reason      TEXT NOT NULL DEFAULT '',
    address     TEXT NOT NULL,
    mac         TEXT NOT NULL,
    created_at  INTEGER NOT NULL,
    last_seen   INTEGER NOT NULL DEFAULT 0,
    last_ip     TEXT NOT NULL DEFAULT '',
    rx_bytes    INTEGER NOT NULL DEFAULT 0,
    tx_bytes    INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS nodes_token ON nodes(token_hash);
CREATE UNIQUE INDEX IF NOT EXISTS nodes_address ON nodes(segment_id, address);
CREATE UNIQUE INDEX IF NOT EXISTS nodes_mac ON nodes(segment_id, mac);
CREATE INDEX IF NOT EXISTS nodes_segment ON nodes(segment_id);

CREATE TABLE IF NOT EXISTS invites (
    code       TEXT PRIMARY KEY,
    display    TEXT NOT NULL,
    segment_id TEXT NOT NULL REFERENCES segments(id) ON DELETE CASCADE,
    note       TEXT NOT NULL DEFAULT '',
    max_uses   INTEGER NOT NULL DEFAULT 0,
    uses       INTEGER NOT NULL DEFAULT 0,
    expires_at INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    revoked    INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS invites_segment ON invites(segment_id);

CREATE TABLE IF NOT EXISTS sessions (
    token_hash TEXT PRIMARY KEY,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL
);

-- The people with accounts on this server; one of them owns each segment.
-- The server administrator, who runs the machine itself, is not among them.
CREATE TABLE IF NOT EXISTS users (
    id                 TEXT PRIMARY KEY,
    email              TEXT NOT NULL,
    password_hash      TEXT NOT NULL,
    confirm_hash       TEXT NOT NULL DEFAULT '',
    created_at         INTEGER NOT NULL,
    confirmed_at       INTEGER NOT NULL DEFAULT 0,
    last_seen          INTEGER NOT NULL DEFAULT 0,
    last_ip            TEXT NOT NULL DEFAULT '',
    country            TEXT NOT NULL DEFAULT '',
    blocked            INTEGER NOT NULL DEFAULT 0,
    reason             TEXT NOT NULL DEFAULT '',
    show_putty         INTEGER NOT NULL DEFAULT 1,
    allow_password_out INTEGER NOT NULL DEFAULT 0,
    show_terminal      INTEGER NOT NULL DEFAULT 1,
    show_update        INTEGER NOT NULL DEFAULT 1
);
CREATE UNIQUE INDEX IF NOT EXISTS users_email ON users(email);

-- Values the administrator edits while the server runs. A table rather than a
-- second configuration file: a file that two writers share eventually loses
-- something.
CREATE TABLE IF NOT EXISTS settings (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

-- Wrong passwords, kept just long enough to tell somebody who forgot theirs
-- from somebody working through a list.
CREATE TABLE IF NOT EXISTS login_attempts (
    id      INTEGER PRIMARY KEY AUTOINCREMENT,
    subject TEXT NOT NULL,
    ip      TEXT NOT NULL DEFAULT '',
    at      INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS login_attempts_subject ON login_attempts(subject, at);

CREATE TABLE IF NOT EXISTS connections (
    id              INTEGER PRIMARY KEY AUTOINCREMENT,
    node_id         TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
    connected_at    INTEGER NOT NULL,
    disconnected_at INTEGER NOT NULL DEFAULT 0,
    remote_ip       TEXT NOT NULL DEFAULT '',
    rx_bytes        INTEGER NOT NULL DEFAULT 0,
    tx_bytes        INTEGER NOT NULL DEFAULT 0,
    reason          TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS connections_node ON connections(node_id, connected_at DESC);

CREATE TABLE IF NOT EXISTS node_host_keys (
    node_id     TEXT PRIMARY KEY REFERENCES nodes(id) ON DELETE CASCADE,
    fingerprint TEXT NOT NULL,
    pinned_at   INTEGER NOT NULL
);
)sql";

}  // namespace

// Built once and returned by reference. SQLite only accepts `ADD COLUMN ... NOT NULL` when a
// non-null default is given, which is why each declaration carries a `DEFAULT`. That default is
// also the value every existing row receives. For example, older users get `show_putty` = 1 and
// `show_sys` = 0.
const std::vector<columnAddition>& columnAdditions() {
    // Entries the script already holds are here for databases made before
    // those columns joined it; on a newer file they find the column and pass.
    static const std::vector<columnAddition> list = {
        {"nodes", "note", "TEXT NOT NULL DEFAULT ''"},
        {"nodes", "ssh_user", "TEXT NOT NULL DEFAULT ''"},
        {"nodes", "ssh_secret", "TEXT NOT NULL DEFAULT ''"},
        {"nodes", "tag", "TEXT NOT NULL DEFAULT ''"},
        {"nodes", "color", "TEXT NOT NULL DEFAULT ''"},
        {"nodes", "notify_tg", "INTEGER NOT NULL DEFAULT 0"},
        {"nodes", "notify_mail", "INTEGER NOT NULL DEFAULT 0"},
        {"users", "notify", "TEXT NOT NULL DEFAULT ''"},
        {"segments", "user_id", "TEXT NOT NULL DEFAULT ''"},
        {"sessions", "user_id", "TEXT NOT NULL DEFAULT ''"},
        {"sessions", "kind", "TEXT NOT NULL DEFAULT 'user'"},
        {"users", "reset_hash", "TEXT NOT NULL DEFAULT ''"},
        {"users", "reset_expires", "INTEGER NOT NULL DEFAULT 0"},
        {"users", "show_putty", "INTEGER NOT NULL DEFAULT 1"},
        {"users", "allow_password_out", "INTEGER NOT NULL DEFAULT 0"},
        {"users", "show_terminal", "INTEGER NOT NULL DEFAULT 1"},
        {"users", "show_update", "INTEGER NOT NULL DEFAULT 1"},
        {"users", "note_first", "INTEGER NOT NULL DEFAULT 0"},
        {"users", "show_sys", "INTEGER NOT NULL DEFAULT 0"},
        {"users", "show_mac", "INTEGER NOT NULL DEFAULT 0"},
        {"users", "show_tag", "INTEGER NOT NULL DEFAULT 1"},
        {"segments", "position", "INTEGER NOT NULL DEFAULT 0"},
    };
    return list;
}

Error addColumns(Conn& c, const std::vector<columnAddition>& additions) {
    for (const auto& a : additions) {
        int64_t count = 0;
        auto e = c.one("SELECT count(*) FROM pragma_table_info(?) WHERE name = ?", {a.table, a.column},
                       [&](const Row& r) {
                           count = r.int64(0);
                           return Error{};
                       });
        if (e) return e;
        if (count != 0) continue;
        // Names cannot be bound as parameters; these come from the fixed list only.
        if (auto err = c.script("ALTER TABLE " + a.table + " ADD COLUMN " + a.column + " " + a.declaration)) {
            return err;
        }
    }
    return {};
}

// The script runs before the additions because `addColumns` can only alter tables that exist. The
// drop comes last, so a failure earlier leaves that table in place.
Error migrate(Db& db) {
    auto c = db.lock();
    if (auto e = c.script(kSchema)) return e;
    if (auto e = addColumns(c, columnAdditions())) return e;
    return c.exec("DROP TABLE IF EXISTS segment_guests");
}

}  // namespace orblat::store
