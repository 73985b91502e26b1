#pragma once
// A Store on a fresh file with a clock the test turns, plus a second
// connection to the same file for setting up rows and looking behind the
// store's back.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "auth/password.hpp"
#include "store/db.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace orblat::store::testing {

class AccountsTest : public ::testing::Test {
protected:
    static constexpr int64_t kT0 = 1'700'000'000;

    void SetUp() override {
        auto s = Store::Open(dir_.file("data/lattice.db"));
        ASSERT_TRUE(s) << s.error().text();
        store_ = std::move(*s);
        store_->SetClock([this] { return clock_; });
        auto db = Db::Open(dir_.file("data/lattice.db"));
        ASSERT_TRUE(db) << db.error().text();
        raw_ = std::move(*db);
    }

    Store& st() { return *store_; }
    void at(int64_t t) { clock_ = t; }

    // Runs a statement on the second connection.
    void sql(const std::string& text, Params params = {}) {
        auto c = raw_->lock();
        const Error e = c.exec(text, params);
        ASSERT_FALSE(e) << e.text() << " in " << text;
    }
    int64_t count(const std::string& text, Params params = {}) {
        int64_t n = -1;
        auto c = raw_->lock();
        const Error e = c.one(text, params, [&](const Row& r) {
            n = r.int64(0);
            return Error{};
        });
        EXPECT_FALSE(e) << e.text() << " in " << text;
        return n;
    }
    std::string text(const std::string& q, Params params = {}) {
        std::string out = "<none>";
        auto c = raw_->lock();
        (void)c.one(q, params, [&](const Row& r) {
            out = r.text(0);
            return Error{};
        });
        return out;
    }

    // Rows written directly, so these tests do not lean on the segment and
    // node operations.
    void segment(const std::string& id, const std::string& user_id, const std::string& cidr = "10.1.0.0/24") {
        sql("INSERT INTO segments (id, name, cidr, mtu, created_at, user_id) VALUES (?, ?, ?, 1400, ?, ?)",
            {id, "seg " + id, cidr, clock_, user_id});
    }
    void node(const std::string& id, const std::string& segment_id, int64_t rx = 0, int64_t tx = 0,
              int64_t last_seen = 0) {
        const std::string n = std::to_string(++nodes_);
        sql("INSERT INTO nodes (id, segment_id, name, token_hash, state, address, mac, created_at, last_seen, "
            "rx_bytes, tx_bytes) VALUES (?, ?, ?, ?, 'approved', ?, ?, ?, ?, ?, ?)",
            {id, segment_id, "node" + n, "digest" + n, "10.1.0." + n, "02:00:00:00:00:" + (n.size() < 2 ? "0" + n : n),
             clock_, last_seen, rx, tx});
    }
    void invite(const std::string& code, const std::string& segment_id) {
        sql("INSERT INTO invites (code, display, segment_id, created_at) VALUES (?, ?, ?, ?)",
            {code, "ORB-" + code, segment_id, clock_});
    }

    // A valid hash at the lowest accepted cost, for accounts made in bulk
    // (the real cost would make these tests slow).
    static std::string cheapHash(const std::string& password) {
        const std::string salt = "0123456789abcdef";
        const std::string key = auth::Pbkdf2Sha256(password, salt, 1000, 32);
        return "pbkdf2-sha256$1000$" + auth::Base64Std(salt, false) + "$" + auth::Base64Std(key, false);
    }
    // An account without the cost of hashing; answers its id.
    std::string quickUser(const std::string& email, int64_t confirmed_at = 0) {
        const Error e = st().ImportUser(email, cheapHash("pw"), clock_, confirmed_at, false, "");
        EXPECT_FALSE(e) << e.text();
        auto u = st().UserByEmail(email);
        EXPECT_TRUE(u) << u.error().text();
        return u ? u->ID : "";
    }

    int64_t clock_ = kT0;
    int nodes_ = 0;
    orblat::testsupport::TempDir dir_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<Db> raw_;
};

}  // namespace orblat::store::testing
