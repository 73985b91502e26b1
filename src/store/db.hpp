#pragma once
// The one SQLite connection of the process and the only way to reach it.
//
// Every statement and transaction of every thread goes through a Conn, and a
// Conn holds the connection's mutex for as long as it lives, so statements
// never interleave and a transaction sees only its own writes. Parameters are
// always bound, never spliced into the SQL text. A query is read to its end
// inside the call, so no cursor stays open while another statement runs.
// Taking the connection twice on one thread would deadlock; Db aborts loudly
// instead, which is how a store operation that calls another one inside its
// transaction shows up in tests.

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "core/error.hpp"
#include "core/result.hpp"

namespace orblat::metrics { class Histogram; }

namespace orblat::store {

// One bound parameter. A text is bound by pointer and length, so it must
// outlive the statement call it is passed to (temporaries in the call do).
class Param {
public:
    template <std::integral T>
    Param(T v) : kind_(Kind::Int), int_(static_cast<int64_t>(v)) {}  // NOLINT: implicit by design
    Param(std::string_view v) : kind_(Kind::Text), text_(v) {}       // NOLINT
    Param(const std::string& v) : kind_(Kind::Text), text_(v) {}     // NOLINT
    Param(const char* v) : kind_(Kind::Text), text_(v ? v : "") {}   // NOLINT

private:
    friend class Conn;
    enum class Kind { Int, Text };
    Kind kind_;
    int64_t int_ = 0;
    std::string_view text_;
};

using Params = std::initializer_list<Param>;

// The current row of a query; valid only inside the row callback.
class Row {
public:
    explicit Row(sqlite3_stmt* st) : st_(st) {}
    std::string text(int col) const;
    int64_t int64(int col) const;
    bool flag(int col) const { return int64(col) != 0; }  // any non-zero value is true

private:
    sqlite3_stmt* st_;
};

using RowFn = std::function<Error(const Row&)>;

class Db;

// Exclusive use of the connection; see the note at the top.
class Conn {
public:
    Conn(Conn&&) noexcept = default;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn();

    // Runs a statement to its end, ignoring any rows.
    Error exec(std::string_view sql, Params params = {});
    // Runs a statement and answers how many rows it changed.
    Result<int64_t> change(std::string_view sql, Params params = {});
    // Like change, but no changed row is ErrNotFound.
    Error affected(std::string_view sql, Params params = {});
    // Calls `each` for every row; the first error it returns ends the query.
    Error query(std::string_view sql, Params params, const RowFn& each);
    // Calls `each` for the first row only; no row is ErrNotFound.
    Error one(std::string_view sql, Params params, const RowFn& each);
    // Several statements without parameters (the schema script).
    Error script(std::string_view sql);
    int64_t lastInsertId() const;

private:
    friend class Db;
    Conn(Db* db, std::unique_lock<std::mutex> lock, std::chrono::steady_clock::time_point asked);
    Error run(std::string_view sql, Params params, const RowFn* each, bool first_only);

    Db* db_;
    std::unique_lock<std::mutex> lock_;
    bool in_cursor_ = false;
    // When the connection was asked for: a call's time includes its wait.
    std::chrono::steady_clock::time_point asked_;
};

class Db {
public:
    // Opens (creating it if need be) the database file with WAL journaling,
    // a 5-second busy timeout and foreign keys enforced.
    static Result<std::unique_ptr<Db>> Open(const std::string& path);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Waits for the connection, then closes it; later calls fail cleanly.
    Error Close();

    Conn lock();
    // BEGIN IMMEDIATE, fn, COMMIT; any error from fn or the commit rolls
    // everything back and is returned. fn must use only the Conn it is given.
    Error transaction(const std::function<Error(Conn&)>& fn);

    // Copies the database into a new file at `dest` through SQLite's online
    // backup, `pages` at a time (-1: all in one step). Between steps the
    // connection is free for others; what they write meanwhile is carried
    // into the copy, so it is consistent as of the last step. The copy is
    // written beside `dest` and renamed into place only when complete.
    Error BackupTo(const std::string& dest, int pages);

    // Every use of the connection (a statement or a transaction, with the
    // wait for the connection) is timed into this histogram; null: not timed.
    void SetLatency(metrics::Histogram* h) { latency_.store(h, std::memory_order_relaxed); }

private:
    friend class Conn;
    Db() = default;
    Result<sqlite3_stmt*> prepared(std::string_view sql);
    Error engineError() const;
    void finalizeAll();

    std::mutex mu_;  // guards every use of conn_ and cache_
    sqlite3* conn_ = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> cache_;
    std::atomic<std::thread::id> owner_{};  // thread holding mu_, to catch re-entry
    std::atomic<metrics::Histogram*> latency_{nullptr};
};

}  // namespace orblat::store
