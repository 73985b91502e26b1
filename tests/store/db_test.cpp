/*
 * Tests the low-level database layer and the store's error sentinels. It covers the connection
 * settings, bound parameters, not-found results from one() and affected(), and a refused statement
 * while a query is running. It also covers rollback and commit in transaction(), one transaction
 * at a time across threads, a closed database, and the abort when lock() is called twice. DbTest
 * opens a fresh file with a single table t, and each step takes its connection through lock().
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "store/db.hpp"
#include "store/errors.hpp"
#include "support/temp_dir.hpp"

using namespace orblat;
using namespace orblat::store;

// Sentinels match by identity: is() sees through wrap() to the same sentinel, but a new error with
// identical text does not match.
TEST(StoreErrors, SentinelsKeepTheirIdentity) {
    EXPECT_EQ(ErrNotFound().text(), "store: not found");
    EXPECT_EQ(ErrNoFreeAddress().text(), "store: no free address in the segment");
    EXPECT_EQ(ErrEmailTaken().text(), "store: that address is already registered");
    EXPECT_EQ(ErrSubnetTaken().text(), "that subnet is already used by another segment on this server");
    EXPECT_EQ(ErrSameSegment().text(), "the machine is already in that segment");
    EXPECT_EQ(ErrOtherOwner().text(), "both segments must belong to the same account");

    const Error wrapped = ErrNotFound().wrap("reading the node");
    EXPECT_TRUE(wrapped.is(ErrNotFound()));
    EXPECT_FALSE(wrapped.is(ErrNoFreeAddress()));
    // A look-alike with the same text is not the sentinel.
    EXPECT_FALSE(Error::New("store: not found").is(ErrNotFound()));
}

// Each test gets a fresh t.db in its own temporary directory, holding one table t whose key k is
// unique as the primary key.
class DbTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = Db::Open(dir.file("t.db"));
        ASSERT_TRUE(db) << db.error().text();
        db_ = std::move(*db);
        auto c = db_->lock();
        ASSERT_FALSE(c.script("CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER NOT NULL)"));
    }
    // n stays -1 if the callback never ran, so a failed count also shows up as a wrong number.
    int64_t count() {
        int64_t n = -1;
        auto c = db_->lock();
        EXPECT_FALSE(c.one("SELECT count(*) FROM t", {}, [&](const Row& r) {
            n = r.int64(0);
            return Error{};
        }));
        return n;
    }
    orblat::testsupport::TempDir dir;
    std::unique_ptr<Db> db_;
};

// A connection from Db::Open runs with write-ahead logging and with foreign keys enforced.
TEST_F(DbTest, ConnectionSettings) {
    auto c = db_->lock();
    std::string mode;
    int64_t fk = 0;
    ASSERT_FALSE(c.one("PRAGMA journal_mode", {}, [&](const Row& r) {
        mode = r.text(0);
        return Error{};
    }));
    ASSERT_FALSE(c.one("PRAGMA foreign_keys", {}, [&](const Row& r) {
        fk = r.int64(0);
        return Error{};
    }));
    EXPECT_EQ(mode, "wal");
    EXPECT_EQ(fk, 1);
}

// Values go in as bound parameters, so the quote and the DROP inside the key are stored as plain
// text and table t survives.
TEST_F(DbTest, ParametersAreNeverSQL) {
    const std::string hostile = "x'); DROP TABLE t; --";
    {
        auto c = db_->lock();
        ASSERT_FALSE(c.exec("INSERT INTO t (k, v) VALUES (?, ?)", {hostile, 1}));
        std::string back;
        ASSERT_FALSE(c.one("SELECT k FROM t WHERE k = ?", {hostile}, [&](const Row& r) {
            back = r.text(0);
            return Error{};
        }));
        EXPECT_EQ(back, hostile);
        // Embedded NUL bytes survive too.
        const std::string nul("a\0b", 3);
        ASSERT_FALSE(c.exec("INSERT INTO t (k, v) VALUES (?, ?)", {nul, 2}));
        ASSERT_FALSE(c.one("SELECT k FROM t WHERE v = 2", {}, [&](const Row& r) {
            back = r.text(0);
            return Error{};
        }));
        EXPECT_EQ(back, nul);
    }
    EXPECT_EQ(count(), 2);
}

// one() returns ErrNotFound when the query yields no row, and affected() does so when no row
// changed; change() returns the count instead, here 1.
TEST_F(DbTest, OneAndAffectedReportMissingRows) {
    auto c = db_->lock();
    EXPECT_TRUE(c.one("SELECT v FROM t WHERE k = ?", {"none"}, [](const Row&) { return Error{}; }).is(ErrNotFound()));
    EXPECT_TRUE(c.affected("UPDATE t SET v = 1 WHERE k = ?", {"none"}).is(ErrNotFound()));
    ASSERT_FALSE(c.exec("INSERT INTO t (k, v) VALUES ('a', 1)"));
    EXPECT_FALSE(c.affected("UPDATE t SET v = 2 WHERE k = ?", {"a"}));
    auto n = c.change("DELETE FROM t");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1);
    // Engine errors carry the engine's own text.
    ASSERT_FALSE(c.exec("INSERT INTO t (k, v) VALUES ('a', 1)"));
    const Error dup = c.exec("INSERT INTO t (k, v) VALUES ('a', 1)");
    // The engine's message is passed on unchanged. IsUniqueViolation recognises it and rejects a
    // store sentinel.
    EXPECT_EQ(dup.text(), "UNIQUE constraint failed: t.k");
    EXPECT_TRUE(IsUniqueViolation(dup));
    EXPECT_FALSE(IsUniqueViolation(ErrNotFound()));
}

// A statement started inside a query callback is refused. The callback hands that error back, and
// query() returns it as its own result.
TEST_F(DbTest, NoStatementWhileACursorIsOpen) {
    auto c = db_->lock();
    ASSERT_FALSE(c.exec("INSERT INTO t (k, v) VALUES ('a', 1), ('b', 2)"));
    Error inner;
    const Error outer = c.query("SELECT k FROM t", {}, [&](const Row&) {
        inner = c.exec("DELETE FROM t");
        return inner;
    });
    EXPECT_TRUE(inner);
    EXPECT_EQ(outer.text(), inner.text());
    // The refused statement did nothing and the connection is usable again.
    int rows = 0;
    ASSERT_FALSE(c.query("SELECT k FROM t ORDER BY k", {}, [&](const Row&) {
        ++rows;
        return Error{};
    }));
    EXPECT_EQ(rows, 2);
}

// Each failing body leaves t empty: a returned error, an engine error on a second insert after the
// first succeeded, and a thrown exception. The exception still comes out of transaction() after
// the rollback.
TEST_F(DbTest, TransactionRollsBackOnEveryFailure) {
    // An error returned by the body.
    Error e = db_->transaction([](Conn& c) {
        if (auto err = c.exec("INSERT INTO t (k, v) VALUES ('a', 1)")) return err;
        return Error::New("changed my mind");
    });
    EXPECT_EQ(e.text(), "changed my mind");
    EXPECT_EQ(count(), 0);

    // An engine error half-way.
    e = db_->transaction([](Conn& c) {
        if (auto err = c.exec("INSERT INTO t (k, v) VALUES ('a', 1)")) return err;
        return c.exec("INSERT INTO t (k, v) VALUES ('a', 2)");
    });
    EXPECT_TRUE(IsUniqueViolation(e));
    EXPECT_EQ(count(), 0);

    // An exception thrown through the body.
    EXPECT_THROW(db_->transaction([](Conn& c) -> Error {
        if (auto err = c.exec("INSERT INTO t (k, v) VALUES ('a', 1)")) return err;
        throw std::runtime_error("boom");
    }),
                 std::runtime_error);
    EXPECT_EQ(count(), 0);

    // And a body that succeeds commits.
    EXPECT_FALSE(db_->transaction([](Conn& c) { return c.exec("INSERT INTO t (k, v) VALUES ('a', 1)"); }));
    EXPECT_EQ(count(), 1);
}

// 8 threads each add 1 fifty times, so the counter must end at exactly 400.
TEST_F(DbTest, TransactionsOfManyThreadsDoNotInterleave) {
    {
        auto c = db_->lock();
        ASSERT_FALSE(c.exec("INSERT INTO t (k, v) VALUES ('counter', 0)"));
    }
    // Read-then-write in each transaction: any interleaving would lose updates.
    constexpr int kThreads = 8, kEach = 50;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < kEach; ++j) {
                // transaction() keeps this read and its write together, so no other thread's
                // update lands between them.
                Error e = db_->transaction([](Conn& c) {
                    int64_t v = 0;
                    if (auto err = c.one("SELECT v FROM t WHERE k = 'counter'", {}, [&](const Row& r) {
                            v = r.int64(0);
                            return Error{};
                        })) {
                        return err;
                    }
                    return c.exec("UPDATE t SET v = ? WHERE k = 'counter'", {v + 1});
                });
                EXPECT_FALSE(e) << e.text();
            }
        });
    }
    for (auto& t : threads) t.join();
    auto c = db_->lock();
    int64_t v = 0;
    ASSERT_FALSE(c.one("SELECT v FROM t WHERE k = 'counter'", {}, [&](const Row& r) {
        v = r.int64(0);
        return Error{};
    }));
    EXPECT_EQ(v, kThreads * kEach);
}

// Close() can be called again without error. lock() still returns a connection afterwards, but its
// statements fail with the closed-database text.
TEST_F(DbTest, ClosedDatabaseFailsCleanly) {
    ASSERT_FALSE(db_->Close());
    EXPECT_FALSE(db_->Close());  // twice is fine
    auto c = db_->lock();
    EXPECT_EQ(c.exec("SELECT 1").text(), "store: the database is closed");
}

// With its own temporary directory outside the fixture, a second lock() while the first is still
// held must abort with a message containing "taken twice".
TEST(DbDeathTest, TakingTheConnectionTwiceAborts) {
    orblat::testsupport::TempDir dir;
    auto db = Db::Open(dir.file("t.db"));
    ASSERT_TRUE(db);
    EXPECT_DEATH(
        {
            auto c = (*db)->lock();
            auto again = (*db)->lock();
        },
        "taken twice");
}
