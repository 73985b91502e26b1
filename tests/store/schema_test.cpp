/*
 * Checks how Store::Open prepares its database file: creating missing directories, building every
 * table, column and index in a new file, and bringing an older layout up to date without losing
 * rows. Peek opens its own connection to the file and reads results as strings; its dump renders
 * the whole schema and every row, so two starts can be compared for any change. A last test calls
 * addColumns directly to show that it applies additions in order and stops at the first error.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "store/db.hpp"
#include "store/schema.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

using namespace orblat;
using namespace orblat::store;

namespace {

// Reads one database file with a connection of its own.
class Peek {
public:
    explicit Peek(const std::string& path) {
        auto db = Db::Open(path);
        EXPECT_TRUE(db) << db.error().text();
        db_ = std::move(*db);
    }
    // Runs a query and collects column 0 of each row as text; a query error is recorded with the
    // SQL, and the rows gathered so far are returned anyway.
    std::vector<std::string> strings(const std::string& sql, Params params = {}) {
        std::vector<std::string> out;
        auto c = db_->lock();
        Error e = c.query(sql, params, [&](const Row& r) {
            out.push_back(r.text(0));
            return Error{};
        });
        EXPECT_FALSE(e) << e.text() << " in " << sql;
        return out;
    }
    std::string one(const std::string& sql, Params params = {}) {
        auto v = strings(sql, params);
        return v.empty() ? "<none>" : v[0];
    }
    std::set<std::string> columns(const std::string& table) {
        auto v = strings("SELECT name FROM pragma_table_info(?)", {table});
        return {v.begin(), v.end()};
    }
    // Everything a start could change: the schema and every row of every table.
    std::string dump() {
        std::string out;
        for (const auto& t : strings("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
            out += one("SELECT sql FROM sqlite_master WHERE name = ?", {t}) + "\n";
            // sqlite_sequence still contributes its CREATE statement above, but its rows are
            // skipped.
            if (t == "sqlite_sequence") continue;
            // Table names come from sqlite_master of our own test file.
            std::string cols;
            // Columns in declaration order, joined with commas for the json_array below.
            for (const auto& col : strings("SELECT name FROM pragma_table_info(?) ORDER BY cid", {t})) {
                cols += (cols.empty() ? "" : ", ") + col;
            }
            // One line per row with the rowid first, so a changed, added, removed or renumbered
            // row alters the dump.
            for (const auto& row : strings("SELECT rowid || ':' || json_array(" + cols + ") FROM " + t)) {
                out += row + "\n";
            }
        }
        // Indexes SQLite creates on its own have no SQL and are left out; only declared indexes
        // are listed, with their definitions.
        for (const auto& i : strings("SELECT name || ' ' || sql FROM sqlite_master WHERE type = 'index' AND sql IS "
                                     "NOT NULL ORDER BY name")) {
            out += i + "\n";
        }
        return out;
    }
    Db& db() { return *db_; }

private:
    std::unique_ptr<Db> db_;
};

// The nine tables a current database must hold, besides sqlite_sequence.
const std::set<std::string> kTables = {"segments", "nodes", "invites", "sessions",
                                       "users", "settings", "login_attempts", "connections", "node_host_keys"};

}  // namespace

TEST(Schema, NewDatabaseInAMissingDirectory) {
    testsupport::TempDir dir;
    // Two missing directory levels below the temp dir must be created by Store::Open.
    const std::string path = dir.path() + "/data/deeper/lattice.db";
    auto st = Store::Open(path);
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_FALSE((*st)->Close());
    EXPECT_EQ(std::filesystem::status(dir.path() + "/data").permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0755) & ~std::filesystem::perms(0));  // umask may only remove bits

    Peek p(path);
    // sqlite_sequence is left out because SQLite makes it by itself for AUTOINCREMENT tables.
    auto tables = p.strings("SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence'");
    EXPECT_EQ(std::set<std::string>(tables.begin(), tables.end()), kTables);
    // Every addition is present, whether from the script or added.
    for (const auto& a : columnAdditions()) {
        EXPECT_TRUE(p.columns(a.table).count(a.column)) << a.table << "." << a.column;
    }
    // Exact counts also catch stray columns, which the membership loop above would not notice.
    EXPECT_EQ(p.columns("nodes").size(), 23u);
    EXPECT_EQ(p.columns("users").size(), 22u);
    EXPECT_EQ(p.columns("segments").size(), 8u);
    EXPECT_EQ(p.columns("sessions").size(), 5u);
    auto idx = p.strings("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
    EXPECT_EQ(idx, (std::vector<std::string>{"connections_node", "invites_segment", "login_attempts_subject",
                                             "nodes_address", "nodes_mac", "nodes_segment", "nodes_token",
                                             "users_email"}));
}

TEST(Schema, PathWithoutDirectoryCreatesNone) {
    testsupport::TempDir dir;
    const auto old = std::filesystem::current_path();
    // Switches into the temp dir to open a bare file name, and switches back before any ASSERT can
    // end the test early in the wrong directory.
    std::filesystem::current_path(dir.path());
    auto st = Store::Open("lattice.db");
    std::filesystem::current_path(old);
    ASSERT_TRUE(st) << st.error().text();
    (*st)->Close();
    std::vector<std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        // A path with no directory part must create no directory at all.
        EXPECT_FALSE(e.is_directory()) << e.path();
        entries.push_back(e.path().filename().string());
    }
    EXPECT_NE(std::find(entries.begin(), entries.end(), "lattice.db"), entries.end());
}

TEST(Schema, OpenFailsWhereNoDirectoryCanBeMade) {
    testsupport::TempDir dir;
    // A file stands where the directory should be.
    { std::FILE* f = std::fopen(dir.file("plain").c_str(), "w"); std::fclose(f); }
    // plain is a regular file, so no directory can be made for plain/lattice.db and Open must
    // fail.
    auto st = Store::Open(dir.file("plain/lattice.db"));
    EXPECT_FALSE(st);
}

TEST(Schema, OlderDatabaseIsBroughtUpToDate) {
    testsupport::TempDir dir;
    const std::string path = dir.file("lattice.db");
    {
        // The scope ends this connection and its lock before the store opens the file.
        Peek old(path);
        auto c = old.db().lock();
        // The layout of an older version: no owners or positions, nodes
        // without the owner's fields, sessions without kinds, users with
        // none of the preferences, and the guests table it used to have.
        ASSERT_FALSE(c.script(R"sql(
            CREATE TABLE segments (id TEXT PRIMARY KEY, name TEXT NOT NULL, cidr TEXT NOT NULL,
                mtu INTEGER NOT NULL, auto_approve INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);
            CREATE TABLE nodes (id TEXT PRIMARY KEY,
                segment_id TEXT NOT NULL REFERENCES segments(id) ON DELETE CASCADE,
                name TEXT NOT NULL, platform TEXT NOT NULL DEFAULT '', version TEXT NOT NULL DEFAULT '',
                hwid TEXT NOT NULL DEFAULT '', token_hash TEXT NOT NULL, state TEXT NOT NULL,
                reason TEXT NOT NULL DEFAULT '', address TEXT NOT NULL, mac TEXT NOT NULL,
                created_at INTEGER NOT NULL, last_seen INTEGER NOT NULL DEFAULT 0,
                last_ip TEXT NOT NULL DEFAULT '', rx_bytes INTEGER NOT NULL DEFAULT 0,
                tx_bytes INTEGER NOT NULL DEFAULT 0);
            CREATE UNIQUE INDEX nodes_token ON nodes(token_hash);
            CREATE TABLE invites (code TEXT PRIMARY KEY, display TEXT NOT NULL,
                segment_id TEXT NOT NULL REFERENCES segments(id) ON DELETE CASCADE,
                note TEXT NOT NULL DEFAULT '', max_uses INTEGER NOT NULL DEFAULT 0,
                uses INTEGER NOT NULL DEFAULT 0, expires_at INTEGER NOT NULL DEFAULT 0,
                created_at INTEGER NOT NULL, revoked INTEGER NOT NULL DEFAULT 0);
            CREATE TABLE sessions (token_hash TEXT PRIMARY KEY, created_at INTEGER NOT NULL,
                expires_at INTEGER NOT NULL);
            CREATE TABLE users (id TEXT PRIMARY KEY, email TEXT NOT NULL, password_hash TEXT NOT NULL,
                confirm_hash TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL,
                confirmed_at INTEGER NOT NULL DEFAULT 0, last_seen INTEGER NOT NULL DEFAULT 0,
                last_ip TEXT NOT NULL DEFAULT '', country TEXT NOT NULL DEFAULT '',
                blocked INTEGER NOT NULL DEFAULT 0, reason TEXT NOT NULL DEFAULT '');
            CREATE TABLE segment_guests (segment_id TEXT NOT NULL, email TEXT NOT NULL);

            INSERT INTO segments VALUES ('aaaaaaaaaaaaaaaa', 'home', '10.77.0.0/16', 1400, 1, 100);
            INSERT INTO nodes (id, segment_id, name, token_hash, state, address, mac, created_at, rx_bytes)
                VALUES ('bbbbbbbbbbbbbbbb', 'aaaaaaaaaaaaaaaa', 'pc', 'digest', 'approved', '10.77.0.1',
                        '02:e1:00:00:00:01', 101, 4096);
            INSERT INTO invites (code, display, segment_id, created_at, max_uses)
                VALUES ('ABCDEFGHJKMN', 'ORB-ABCD-EFGH-JKMN', 'aaaaaaaaaaaaaaaa', 102, 3);
            INSERT INTO sessions VALUES ('sessiondigest', 103, 99999999999);
            INSERT INTO users (id, email, password_hash, created_at, confirmed_at)
                VALUES ('cccccccccccccccc', 'owner@example.org', 'hash', 104, 105);
            INSERT INTO segment_guests VALUES ('aaaaaaaaaaaaaaaa', 'guest@example.org');
        )sql"));
    }

    // Opening the store upgrades the file in place.
    auto st = Store::Open(path);
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_FALSE((*st)->Close());

    Peek p(path);
    // The old guests table is dropped.
    EXPECT_EQ(p.one("SELECT count(*) FROM sqlite_master WHERE name = 'segment_guests'"), "0");
    for (const auto& a : columnAdditions()) {
        EXPECT_TRUE(p.columns(a.table).count(a.column)) << a.table << "." << a.column;
    }
    // Every row survived, and reads the added columns as their defaults.
    EXPECT_EQ(p.one("SELECT name || '|' || cidr || '|' || user_id || '|' || position FROM segments"),
              "home|10.77.0.0/16||0");
    // Note, tag, colour and the ssh fields read empty, both notify flags read 0, and rx_bytes
    // keeps 4096.
    EXPECT_EQ(p.one("SELECT name || '|' || note || '|' || tag || '|' || color || '|' || notify_tg || '|' || "
                    "notify_mail || '|' || ssh_user || '|' || ssh_secret || '|' || rx_bytes FROM nodes"),
              "pc||||0|0|||4096");
    EXPECT_EQ(p.one("SELECT display || '|' || max_uses FROM invites"), "ORB-ABCD-EFGH-JKMN|3");
    // A session from before kinds existed reads kind user, with an empty user_id.
    EXPECT_EQ(p.one("SELECT user_id || '|' || kind FROM sessions"), "|user");
    // The eight flags are joined without separators in the order listed, so 10110001 means
    // show_putty 1, allow_password_out 0, show_terminal 1, show_update 1, note_first 0, show_sys
    // 0, show_mac 0 and show_tag 1.
    EXPECT_EQ(p.one("SELECT email || '|' || notify || '|' || reset_hash || '|' || reset_expires || '|' || "
                    "show_putty || allow_password_out || show_terminal || show_update || note_first || "
                    "show_sys || show_mac || show_tag FROM users"),
              "owner@example.org|||0|10110001");
    // The tables the old version lacked exist now, with the missing indexes.
    EXPECT_EQ(p.one("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                    "('settings', 'login_attempts', 'connections')"),
              "3");
    EXPECT_EQ(p.one("SELECT count(*) FROM sqlite_master WHERE name IN ('nodes_mac', 'nodes_address')"), "2");

    // Starting again changes nothing at all.
    const std::string before = p.dump();
    auto again = Store::Open(path);
    ASSERT_TRUE(again) << again.error().text();
    ASSERT_FALSE((*again)->Close());
    EXPECT_EQ(p.dump(), before);
}

TEST(Schema, AddColumnsStopsAtTheFirstFailure) {
    testsupport::TempDir dir;
    Peek p(dir.file("t.db"));
    auto c = p.db().lock();
    ASSERT_FALSE(c.script("CREATE TABLE a (x TEXT)"));
    // The second entry names a table that does not exist, so its ALTER fails.
    const std::vector<columnAddition> list = {
        {"a", "y", "TEXT NOT NULL DEFAULT ''"},
        {"missing", "z", "TEXT NOT NULL DEFAULT ''"},
        {"a", "w", "TEXT NOT NULL DEFAULT ''"},
    };
    // addColumns returns that error and does not undo the first addition.
    const Error e = addColumns(c, list);
    EXPECT_TRUE(e);
    int64_t n = 0;
    ASSERT_FALSE(c.one("SELECT count(*) FROM pragma_table_info('a')", {}, [&](const Row& r) {
        n = r.int64(0);
        return Error{};
    }));
    EXPECT_EQ(n, 2);  // x and y; w never ran
}
