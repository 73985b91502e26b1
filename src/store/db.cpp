#include "store/db.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/metrics.hpp"
#include "store/errors.hpp"

namespace orblat::store {

namespace {

const Error& errClosed() {
    static const Error e = Error::New("store: the database is closed");
    return e;
}

// Resets a cached statement however the call ends, so the next user finds it
// unbound and at its start, and no read lock is held between calls.
struct ResetGuard {
    sqlite3_stmt* st;
    ~ResetGuard() {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
    }
};

}  // namespace

// ---- Row ----

std::string Row::text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    const int n = sqlite3_column_bytes(st_, col);
    return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

int64_t Row::int64(int col) const { return sqlite3_column_int64(st_, col); }

// ---- Conn ----

Conn::Conn(Db* db, std::unique_lock<std::mutex> lock, std::chrono::steady_clock::time_point asked)
    : db_(db), lock_(std::move(lock)), asked_(asked) {
    db_->owner_.store(std::this_thread::get_id());
}

Conn::~Conn() {
    if (!lock_.owns_lock()) return;  // moved from
    db_->owner_.store(std::thread::id{});
    if (auto* h = db_->latency_.load(std::memory_order_relaxed)) {
        h->observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked_).count());
    }
}

Error Conn::run(std::string_view sql, Params params, const RowFn* each, bool first_only) {
    if (in_cursor_) {
        // A nested statement would reset the cursor it runs inside of.
        return Error::New("store: a statement was issued while a query was being read");
    }
    if (!db_->conn_) return errClosed();
    auto st = db_->prepared(sql);
    if (!st) return st.error();
    sqlite3_stmt* s = *st;
    ResetGuard guard{s};
    int i = 1;
    for (const auto& p : params) {
        int rc;
        if (p.kind_ == Param::Kind::Int) {
            rc = sqlite3_bind_int64(s, i, p.int_);
        } else {
            // A null pointer would bind SQL NULL; an empty view (string_view{})
            // is the empty text, which NOT NULL columns accept.
            const char* data = p.text_.data() ? p.text_.data() : "";
            rc = sqlite3_bind_text64(s, i, data, p.text_.size(), SQLITE_STATIC, SQLITE_UTF8);
        }
        if (rc != SQLITE_OK) return db_->engineError();
        ++i;
    }
    bool found = false;
    for (;;) {
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return db_->engineError();
        if (!each) continue;
        if (first_only && found) break;
        found = true;
        in_cursor_ = true;
        Error e = (*each)(Row(s));
        in_cursor_ = false;
        if (e) return e;
        if (first_only) break;
    }
    if (first_only && !found) return ErrNotFound();
    return {};
}

Error Conn::exec(std::string_view sql, Params params) { return run(sql, params, nullptr, false); }

Result<int64_t> Conn::change(std::string_view sql, Params params) {
    if (auto e = run(sql, params, nullptr, false)) return e;
    return static_cast<int64_t>(sqlite3_changes64(db_->conn_));
}

Error Conn::affected(std::string_view sql, Params params) {
    auto n = change(sql, params);
    if (!n) return n.error();
    return *n == 0 ? ErrNotFound() : Error{};
}

Error Conn::query(std::string_view sql, Params params, const RowFn& each) { return run(sql, params, &each, false); }

Error Conn::one(std::string_view sql, Params params, const RowFn& each) { return run(sql, params, &each, true); }

Error Conn::script(std::string_view sql) {
    if (in_cursor_) return Error::New("store: a statement was issued while a query was being read");
    if (!db_->conn_) return errClosed();
    char* msg = nullptr;
    const std::string text(sql);
    if (sqlite3_exec(db_->conn_, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
        Error e = Error::New(msg ? msg : sqlite3_errmsg(db_->conn_));
        sqlite3_free(msg);
        return e;
    }
    return {};
}

int64_t Conn::lastInsertId() const { return db_->conn_ ? sqlite3_last_insert_rowid(db_->conn_) : 0; }

// ---- Db ----

Result<std::unique_ptr<Db>> Db::Open(const std::string& path) {
    std::unique_ptr<Db> db(new Db());
    // The plain path rather than a "file:" URI, so a '?' or '#' in a directory
    // name is part of the name and never read as an option.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &db->conn_, flags, nullptr);
    if (rc != SQLITE_OK) {
        Error e = Error::New(db->conn_ ? sqlite3_errmsg(db->conn_) : sqlite3_errstr(rc));
        sqlite3_close(db->conn_);
        db->conn_ = nullptr;
        return e;
    }
    sqlite3_extended_result_codes(db->conn_, 1);
    sqlite3_busy_timeout(db->conn_, 5000);
    auto c = db->lock();
    // synchronous = FULL is Debian's default for WAL too; stated here so the
    // promise of docs/reliability.md (a commit answered is on disk, even
    // across a power cut) does not rest on how the library was built.
    if (auto e = c.script("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;")) return e;
    return db;
}

Db::~Db() { Close(); }

Error Db::Close() {
    auto c = lock();
    if (!conn_) return {};
    finalizeAll();
    const int rc = sqlite3_close(conn_);
    if (rc != SQLITE_OK) return engineError();
    conn_ = nullptr;
    return {};
}

Conn Db::lock() {
    if (owner_.load() == std::this_thread::get_id()) {
        // Re-entry from the same thread: a store operation called inside
        // another one's transaction or query. std::mutex would deadlock.
        std::fputs("store: the database connection was taken twice by one thread\n", stderr);
        std::abort();
    }
    const auto asked = std::chrono::steady_clock::now();
    return Conn(this, std::unique_lock<std::mutex>(mu_), asked);
}

Error Db::transaction(const std::function<Error(Conn&)>& fn) {
    Conn c = lock();
    if (auto e = c.script("BEGIN IMMEDIATE")) return e;
    auto rollback = [&] {
        // The engine may already have rolled back by itself after some errors.
        if (conn_ && !sqlite3_get_autocommit(conn_)) sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
    };
    struct Guard {
        const std::function<void()> undo;
        bool done = false;
        ~Guard() {
            if (!done) undo();
        }
    } guard{rollback};
    if (auto e = fn(c)) return e;  // the guard rolls back
    if (auto e = c.script("COMMIT")) return e;
    guard.done = true;
    return {};
}

Error Db::BackupTo(const std::string& dest, int pages) {
    const std::string partial = dest + ".partial";
    std::remove(partial.c_str());
    sqlite3* out = nullptr;
    int rc = sqlite3_open_v2(partial.c_str(), &out, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    const auto fail = [&](std::string why) {
        sqlite3_close(out);
        std::remove(partial.c_str());
        return Error::New("store: backing up to " + dest + ": " + why);
    };
    if (rc != SQLITE_OK) return fail(out ? sqlite3_errmsg(out) : sqlite3_errstr(rc));
    // The copy holds password digests and settings: the owner's only.
    ::chmod(partial.c_str(), 0600);
    sqlite3_backup* b = nullptr;
    {
        auto c = lock();
        if (!conn_) return fail("the database is closed");
        b = sqlite3_backup_init(out, "main", conn_, "main");
        if (!b) return fail(sqlite3_errmsg(out));
    }
    for (;;) {
        {
            auto c = lock();
            if (!conn_) {
                sqlite3_backup_finish(b);
                return fail("the database is closed");
            }
            rc = sqlite3_backup_step(b, pages);
        }
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
            sqlite3_backup_finish(b);
            return fail(sqlite3_errstr(rc));
        }
        // Busy: another process writes; its turn, then ours again.
        if (rc != SQLITE_OK) sqlite3_sleep(10);
    }
    rc = sqlite3_backup_finish(b);
    if (rc != SQLITE_OK) return fail(sqlite3_errmsg(out));
    // A copy that stands alone: no write-ahead log beside it.
    sqlite3_exec(out, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
    if (sqlite3_close(out) != SQLITE_OK) return fail("closing the copy");
    out = nullptr;
    if (std::rename(partial.c_str(), dest.c_str()) != 0) return fail(std::strerror(errno));
    return {};
}

Result<sqlite3_stmt*> Db::prepared(std::string_view sql) {
    std::string key(sql);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    const int rc = sqlite3_prepare_v3(conn_, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT,
                                      &st, nullptr);
    if (rc != SQLITE_OK) return engineError();
    if (!st) return Error::New("store: empty statement");
    cache_.emplace(std::move(key), st);
    return st;
}

Error Db::engineError() const { return Error::New(sqlite3_errmsg(conn_)); }

void Db::finalizeAll() {
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
    cache_.clear();
}

}  // namespace orblat::store
