/*
 * Checks how the store records a node's connections: opening a row, closing it with byte counts
 * and a reason, listing rows newest first, keeping at most 200 rows per node, and closing rows
 * left open after a restart. Each test works on one segment and two nodes written straight into
 * the file. Expected values come from the fixture's clock, which starts at kT0 and only moves when
 * a test calls at().
 */
#include <gtest/gtest.h>

#include <string>

#include "accounts_fixture.hpp"
#include "core/json.hpp"

using namespace orblat;
using namespace orblat::store;

namespace {

// Every test starts with segment s1, owned by no account (empty user id), and approved nodes n1
// and n2, both with last_seen 0.
class ConnectionsTest : public orblat::store::testing::AccountsTest {
protected:
    void SetUp() override {
        AccountsTest::SetUp();
        segment("s1", "");
        node("n1", "s1");
        node("n2", "s1");
    }
};

TEST_F(ConnectionsTest, OpenCloseAndList) {
    auto id = st().OpenConnection("n1", "203.0.113.5");
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_GT(*id, 0);
    auto rows = st().ListConnections("n1", 10);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].ID, *id);
    EXPECT_EQ((*rows)[0].NodeID, "n1");
    // ConnectedAt comes from the test clock, kT0 here, and a row that is still open reads
    // DisconnectedAt 0.
    EXPECT_EQ((*rows)[0].ConnectedAt, kT0);
    EXPECT_EQ((*rows)[0].DisconnectedAt, 0);
    EXPECT_EQ((*rows)[0].RemoteIP, "203.0.113.5");

    at(kT0 + 90);
    // Closing stamps the current clock, kT0 + 90, as DisconnectedAt, together with the byte counts
    // and the reason.
    st().CloseConnection(*id, 1500, 700, "the client closed the link");
    st().CloseConnection(0, 1, 1, "nothing to close");  // no row was opened
    const Connection c = st().ListConnections("n1", 10)->at(0);
    EXPECT_EQ(c.DisconnectedAt, kT0 + 90);
    EXPECT_EQ(c.RxBytes, 1500);
    EXPECT_EQ(c.TxBytes, 700);
    EXPECT_EQ(c.Reason, "the client closed the link");
    // The keys come out in this fixed order, with the reason last.
    EXPECT_EQ(json::Encode(c.ToJSON()),
              R"({"id":)" + std::to_string(*id) +
                  R"(,"nodeId":"n1","connectedAt":1700000000,"disconnectedAt":1700000090,)"
                  R"("remoteIp":"203.0.113.5","rxBytes":1500,"txBytes":700,"reason":"the client closed the link"})");
    // An empty reason leaves the key out of the JSON rather than writing an empty string.
    EXPECT_FALSE(Connection{}.ToJSON().contains("reason"));

    // An unknown node has no rows; the engine refuses a row for it.
    EXPECT_TRUE(st().ListConnections("nobody", 10)->empty());
    EXPECT_FALSE(st().OpenConnection("nobody", "x"));
}

// n1 gets 201 rows at kT0 to kT0 + 200, and the oldest (i == 0) is dropped. n2's single row is
// counted on its own, not against n1's 200.
TEST_F(ConnectionsTest, KeepsTheNewest200PerNode) {
    int64_t first = 0;
    for (int i = 0; i < 201; ++i) {
        at(kT0 + i);
        auto id = st().OpenConnection("n1", "198.51.100.1");
        ASSERT_TRUE(id);
        if (i == 0) first = *id;
    }
    at(kT0);
    auto other = st().OpenConnection("n2", "198.51.100.2");
    ASSERT_TRUE(other);
    EXPECT_EQ(count("SELECT count(*) FROM connections WHERE node_id = 'n1'"), 200);
    EXPECT_EQ(count("SELECT count(*) FROM connections WHERE id = ?", {first}), 0);
    EXPECT_EQ(count("SELECT count(*) FROM connections WHERE node_id = 'n2'"), 1);

    // A limit of zero or below, or one above the 200 rows kept, returns all 200.
    for (int limit : {0, -1, 200, 201, 500}) EXPECT_EQ(st().ListConnections("n1", limit)->size(), 200u) << limit;
    auto five = st().ListConnections("n1", 5);
    ASSERT_EQ(five->size(), 5u);
    // Newest first: row i has ConnectedAt kT0 + 200 - i, so the five rows run from kT0 + 200 down
    // to kT0 + 196.
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ((*five)[i].ConnectedAt, kT0 + 200 - static_cast<int64_t>(i));
    EXPECT_EQ(st().ListConnections("n1", 1)->size(), 1u);
}

// Both rows share the clock second kT0, so the order falls back to the id, larger first.
TEST_F(ConnectionsTest, SameSecondRowsListNewestIdFirst) {
    auto a = st().OpenConnection("n1", "a");
    auto b = st().OpenConnection("n1", "b");
    ASSERT_TRUE(a && b);
    auto rows = st().ListConnections("n1", 10);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].ID, *b);
    EXPECT_EQ((*rows)[1].ID, *a);
}

// A dangling row closes at the node's last_seen, but never before its own start. n1's row ends at
// kT0 + 500. n2's last_seen, kT0 - 1000, is before its start at kT0 + 100, so that row ends at its
// start. A row closed earlier keeps its own time and reason, and the clock at restart, kT0 +
// 10000, is never used.
TEST_F(ConnectionsTest, DanglingRowsAreClosedAtTheNextStart) {
    // n1 was last seen after its link began; n2 never reported after it.
    sql("UPDATE nodes SET last_seen = ? WHERE id = 'n1'", {kT0 + 500});
    sql("UPDATE nodes SET last_seen = ? WHERE id = 'n2'", {kT0 - 1000});
    at(kT0 + 100);
    auto open1 = st().OpenConnection("n1", "x");
    auto open2 = st().OpenConnection("n2", "y");
    auto closed = st().OpenConnection("n2", "z");
    ASSERT_TRUE(open1 && open2 && closed);
    at(kT0 + 200);
    st().CloseConnection(*closed, 1, 2, "the client closed the link");

    // The process goes away without closing its rows, and starts again.
    raw_.reset();
    ASSERT_FALSE(st().Close());
    store_.reset();
    auto reopened = Store::Open(dir_.file("data/lattice.db"));
    ASSERT_TRUE(reopened) << reopened.error().text();
    store_ = std::move(*reopened);
    at(kT0 + 10000);
    // The reopened store needs the test clock hooked in again, as SetUp did for the first one.
    store_->SetClock([this] { return clock_; });
    ASSERT_FALSE(st().CloseDanglingConnections("the server was restarted"));

    auto r1 = st().ListConnections("n1", 10)->at(0);
    EXPECT_EQ(r1.DisconnectedAt, kT0 + 500);
    EXPECT_EQ(r1.Reason, "the server was restarted");
    auto n2_rows = st().ListConnections("n2", 10);
    ASSERT_TRUE(n2_rows);
    ASSERT_EQ(n2_rows->size(), 2u);
    for (const auto& r : *n2_rows) {
        if (r.ID == *open2) {
            EXPECT_EQ(r.DisconnectedAt, kT0 + 100);  // never before its start
            EXPECT_EQ(r.Reason, "the server was restarted");
        } else {
            EXPECT_EQ(r.DisconnectedAt, kT0 + 200);
            EXPECT_EQ(r.Reason, "the client closed the link");
        }
        EXPECT_GE(r.DisconnectedAt, r.ConnectedAt);
    }
}

}  // namespace
