#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/json.hpp"
#include "store/subnet.hpp"
#include "store_fixture.hpp"

using namespace orblat;
using namespace orblat::store;
using orblat::testdir::StoreTest;

using Segments = StoreTest;

TEST_F(Segments, CreateCleansAndChecks) {
    auto seg = s->CreateSegment("u1", "  Home  ", " 10.77.5.9/16 ", 0, true);
    ASSERT_TRUE(seg) << seg.error().text();
    EXPECT_EQ(seg->Name, "Home");
    EXPECT_EQ(seg->CIDR, "10.77.0.0/16");
    EXPECT_EQ(seg->MTU, 1400);
    EXPECT_TRUE(seg->AutoApprove);
    EXPECT_EQ(seg->CreatedAt, clock.load());
    EXPECT_EQ(seg->ID.size(), 16u);

    auto got = s->GetSegment(seg->ID);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->UserID, "u1");
    EXPECT_EQ(got->CIDR, "10.77.0.0/16");

    EXPECT_EQ(s->CreateSegment("u1", " \t", "10.1.0.0/16", 1400, false).error().text(),
              "store: the segment needs a name");
    EXPECT_EQ(s->CreateSegment("u1", "x", "10.1.0.0/31", 1400, false).error().text(),
              "store: the segment subnet must be between /8 and /30");

    // The MTU rule.
    const std::vector<std::pair<int, int>> mtus = {{0, 1400}, {575, 1400}, {1501, 1400}, {-1, 1400},
                                                   {576, 576}, {1500, 1500}, {1280, 1280}};
    int n = 100;
    for (auto [in, want] : mtus) {
        auto sg = s->CreateSegment("u1", "m", "10." + std::to_string(n++) + ".0.0/16", in, false);
        ASSERT_TRUE(sg) << sg.error().text();
        EXPECT_EQ(sg->MTU, want) << in;
        EXPECT_EQ(s->GetSegment(sg->ID)->MTU, want);
    }
}

TEST_F(Segments, OverlapIsServerWide) {
    segment("10.0.0.0/8", "alice");
    EXPECT_TRUE(s->CreateSegment("bob", "b", "10.77.0.0/16", 1400, false).error().is(ErrSubnetTaken()));
    EXPECT_TRUE(s->CreateSegment("alice", "b", "10.200.3.0/24", 1400, false).error().is(ErrSubnetTaken()));
    auto other = segment("172.16.1.0/24", "carol");
    EXPECT_TRUE(s->CreateSegment("bob", "b", "172.16.0.0/16", 1400, false).error().is(ErrSubnetTaken()));
    EXPECT_TRUE(s->CreateSegment("bob", "b", "172.17.0.0/16", 1400, false));

    auto o = s->CIDROverlaps("172.16.0.0/12", "");
    ASSERT_TRUE(o);
    EXPECT_TRUE(*o);
    // Leaving out a segment leaves out its subnet.
    o = s->CIDROverlaps("172.16.1.128/25", other.ID);
    ASSERT_TRUE(o);
    EXPECT_FALSE(*o);
    EXPECT_FALSE(s->CIDROverlaps("nonsense", ""));
}

TEST_F(Segments, UnreadableStoredSubnetBlocksNothing) {
    auto seg = segment("10.1.0.0/16");
    {
        // An older version may have written anything.
        auto db = Db::Open(dir.file("lattice.db"));
        ASSERT_TRUE(db);
        auto c = (*db)->lock();
        ASSERT_FALSE(c.exec("UPDATE segments SET cidr = 'garbage' WHERE id = ?", {seg.ID}));
    }
    EXPECT_TRUE(s->CreateSegment("u1", "n", "10.1.0.0/16", 1400, false));
    EXPECT_EQ(s->SuggestCIDR(), "10.77.0.0/16");
}

TEST_F(Segments, SuggestCIDR) {
    struct Case {
        std::vector<std::string> taken;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{}, "10.77.0.0/16"},
        {{"10.77.0.0/16"}, "10.78.0.0/16"},
        {{"10.77.0.0/16", "10.78.0.0/15"}, "10.80.0.0/16"},
        {{"10.64.0.0/10"}, "10.128.0.0/16"},
        {{"10.77.0.0/16", "10.78.0.0/15", "10.80.0.0/12", "10.96.0.0/11", "10.128.0.0/9"}, "10.0.0.0/16"},
        {{"10.0.0.0/8"}, "172.16.0.0/16"},
        {{"10.0.0.0/8", "172.16.0.0/13"}, "172.24.0.0/16"},
        {{"10.0.0.0/8", "172.16.0.0/12"}, "10.77.0.0/16"},  // nothing free: the first all the same
    };
    for (const auto& c : cases) {
        {
            auto db = Db::Open(dir.file("lattice.db"));
            ASSERT_TRUE(db);
            auto conn = (*db)->lock();
            ASSERT_FALSE(conn.exec("DELETE FROM segments"));
        }
        int i = 0;
        for (const auto& t : c.taken) segment(t, "u" + std::to_string(i++));
        EXPECT_EQ(s->SuggestCIDR(), c.want) << testing::PrintToString(c.taken);
    }
}

TEST_F(Segments, ListingOrderCountsAndOwners) {
    auto a = segment("10.1.0.0/16", "u1", false, "alpha");
    auto b = segment("10.2.0.0/16", "u1", false, "beta");
    auto c = segment("10.3.0.0/16", "u1", false, "gamma");
    auto other = segment("10.4.0.0/16", "u2", false, "zeta");
    enroll(a, "one");
    enroll(a, "two");
    enroll(b, "three");
    ASSERT_FALSE(s->SetNodeState(enroll(a, "four").node.ID, "approved", ""));

    auto list = s->ListSegments("u1");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].ID, a.ID);
    EXPECT_EQ((*list)[0].NodeCount, 3);
    EXPECT_EQ((*list)[0].PendingCount, 2);
    EXPECT_EQ((*list)[0].UserID, "u1");
    EXPECT_EQ((*list)[1].NodeCount, 1);
    EXPECT_EQ((*list)[2].NodeCount, 0);
    EXPECT_EQ((*list)[2].PendingCount, 0);

    // Reversed order; someone else's id and an unknown one change nothing.
    ASSERT_FALSE(s->ReorderSegments("u1", {c.ID, other.ID, "nope", b.ID, a.ID}));
    list = s->ListSegments("u1");
    ASSERT_TRUE(list);
    std::vector<std::string> ids;
    for (const auto& sg : *list) ids.push_back(sg.ID);
    EXPECT_EQ(ids, (std::vector<std::string>{c.ID, b.ID, a.ID}));

    auto all = s->ListSegments("");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 4u);
}

TEST_F(Segments, PositionsFollowTheOwner) {
    auto a = segment("10.1.0.0/16", "u1", false, "b");
    auto b = segment("10.2.0.0/16", "u1", false, "a");
    // Same position for both owners' first segments: ordered by name then.
    auto x = segment("10.3.0.0/16", "u2", false, "c");
    auto all = s->ListSegments("");
    ASSERT_TRUE(all);
    std::vector<std::string> names;
    for (const auto& sg : *all) names.push_back(sg.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"b", "c", "a"}));
    (void)a, (void)b, (void)x;
}

TEST_F(Segments, AdoptUpdateDelete) {
    auto orphan1 = segment("10.1.0.0/16", "");
    auto orphan2 = segment("10.2.0.0/16", "");
    auto owned = segment("10.3.0.0/16", "u9");
    auto n = s->AdoptOrphanSegments("u1");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2);
    EXPECT_EQ(s->GetSegment(orphan1.ID)->UserID, "u1");
    EXPECT_EQ(s->GetSegment(owned.ID)->UserID, "u9");
    EXPECT_EQ(*s->AdoptOrphanSegments("u2"), 0);

    ASSERT_FALSE(s->UpdateSegment(orphan2.ID, " Renamed ", 9000, true));
    auto g = s->GetSegment(orphan2.ID);
    EXPECT_EQ(g->Name, "Renamed");
    EXPECT_EQ(g->MTU, 1400);
    EXPECT_TRUE(g->AutoApprove);
    EXPECT_EQ(g->CIDR, "10.2.0.0/16");
    EXPECT_EQ(s->UpdateSegment(orphan2.ID, "", 1400, true).text(), "store: the segment needs a name");
    EXPECT_TRUE(s->UpdateSegment("0000000000000000", "x", 1400, true).is(ErrNotFound()));

    // Deleting takes the machines, their connection rows and the invitations along.
    auto node = enroll(orphan2, "pc");
    auto inv = invite(orphan2);
    {
        auto db = Db::Open(dir.file("lattice.db"));
        auto c = (*db)->lock();
        ASSERT_FALSE(c.exec("INSERT INTO connections (node_id, connected_at) VALUES (?, 1)", {node.node.ID}));
    }
    ASSERT_FALSE(s->DeleteSegment(orphan2.ID));
    EXPECT_TRUE(s->GetSegment(orphan2.ID).error().is(ErrNotFound()));
    EXPECT_TRUE(s->GetNode(node.node.ID).error().is(ErrNotFound()));
    EXPECT_TRUE(s->LookupInviteAny(inv.Display).error().is(ErrNotFound()));
    {
        auto db = Db::Open(dir.file("lattice.db"));
        auto c = (*db)->lock();
        int64_t rows = -1;
        ASSERT_FALSE(c.one("SELECT count(*) FROM connections", {}, [&](const Row& r) {
            rows = r.int64(0);
            return Error{};
        }));
        EXPECT_EQ(rows, 0);
    }
    EXPECT_TRUE(s->DeleteSegment(orphan2.ID).is(ErrNotFound()));
}

TEST_F(Segments, ReissueSubnetKeepsEnrolmentOrder) {
    auto seg = segment("10.77.0.0/16");
    std::vector<std::string> ids;
    for (const char* name : {"c", "a", "b"}) {
        ids.push_back(enroll(seg, name).node.ID);
        clock += 1;
    }
    ASSERT_FALSE(s->DeleteNode(ids[0]));  // frees .1; the others stay .2 and .3
    ids.erase(ids.begin());
    ids.push_back(enroll(seg, "d").node.ID);  // gets .1 but enrolled last
    auto macs = std::vector<std::string>();
    for (const auto& id : ids) macs.push_back(s->GetNode(id)->MAC);

    auto r = s->ReissueSubnet(seg.ID);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->CIDR, "10.78.0.0/16");
    EXPECT_EQ(s->GetSegment(seg.ID)->CIDR, "10.78.0.0/16");
    const std::vector<std::string> want = {"10.78.0.1", "10.78.0.2", "10.78.0.3"};
    for (size_t i = 0; i < ids.size(); ++i) {
        auto n = s->GetNode(ids[i]);
        EXPECT_EQ(n->Address, want[i]);
        EXPECT_EQ(n->MAC, macs[i]);
    }
    EXPECT_TRUE(s->ReissueSubnet("0000000000000000").error().is(ErrNotFound()));
}

TEST_F(Segments, ReissueSubnetRefusesATakenFallback) {
    // Every candidate taken: the suggestion falls back to 10.77.0.0/16, which
    // another segment holds. The segment must keep its subnet.
    segment("10.0.0.0/8", "a");
    auto mine = segment("172.16.0.0/12", "b");
    auto r = s->ReissueSubnet(mine.ID);
    EXPECT_TRUE(r.error().is(ErrSubnetTaken()));
    EXPECT_EQ(s->GetSegment(mine.ID)->CIDR, "172.16.0.0/12");
}

TEST_F(Segments, ReissueSubnetRollsBackOnFailure) {
    auto seg = segment("10.77.0.0/16");
    auto a = enroll(seg, "a");
    clock += 1;
    auto b = enroll(seg, "b");
    {
        // The engine refuses the second machine's new address half-way.
        auto db = Db::Open(dir.file("lattice.db"));
        auto c = (*db)->lock();
        ASSERT_FALSE(c.script("CREATE TRIGGER refuse BEFORE UPDATE OF address ON nodes WHEN NEW.id = '" +
                              b.node.ID + "' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
    auto r = s->ReissueSubnet(seg.ID);
    EXPECT_EQ(r.error().text(), "refused");
    EXPECT_EQ(s->GetSegment(seg.ID)->CIDR, "10.77.0.0/16");
    EXPECT_EQ(s->GetNode(a.node.ID)->Address, "10.77.0.1");
    EXPECT_EQ(s->GetNode(b.node.ID)->Address, "10.77.0.2");
}

TEST_F(Segments, ConcurrentCreationNeverOverlaps) {
    // Many owners asking for the suggested subnet at the same instant.
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::atomic<int> made{0}, taken{0};
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int j = 0; j < 5; ++j) {
                auto r = s->CreateSegment("u" + std::to_string(i), "n", s->SuggestCIDR(), 1400, false);
                if (r) ++made;
                else if (r.error().is(ErrSubnetTaken())) ++taken;
                else ADD_FAILURE() << r.error().text();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(made + taken, kThreads * 5);
    auto all = s->ListSegments("");
    ASSERT_TRUE(all);
    EXPECT_EQ(static_cast<int>(all->size()), made.load());
    for (size_t i = 0; i < all->size(); ++i) {
        for (size_t j = i + 1; j < all->size(); ++j) {
            EXPECT_FALSE(overlaps(*parsePrefix((*all)[i].CIDR), *parsePrefix((*all)[j].CIDR)))
                << (*all)[i].CIDR << " " << (*all)[j].CIDR;
        }
    }
}

TEST_F(Segments, JSONShape) {
    auto seg = segment("10.77.0.0/16");
    const std::string json = orblat::json::Encode(seg.ToJSON());
    EXPECT_EQ(json, "{\"id\":\"" + seg.ID +
                        "\",\"name\":\"net\",\"cidr\":\"10.77.0.0/16\",\"mtu\":1400,\"autoApprove\":false,"
                        "\"createdAt\":1700000000,\"nodeCount\":0,\"onlineCount\":0,\"pendingCount\":0}");
}
