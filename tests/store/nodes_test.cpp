/*
 * Exercises node enrolment and upkeep in the store: addresses from the lowest free host, name
 * cleaning and per-segment de-duplication that ignores case, recognition of returning hardware,
 * rejoin, state, version, MAC and move changes, concurrent enrolment and the JSON shape of a node.
 * The Nodes fixture adds helpers that write SQL straight into lattice.db on a separate connection,
 * that enrol through EnrollNode with a bare invite so errors can be inspected, and that count
 * nodes across all segments. Several tests seed rows with recursive SQL to fill a subnet or a name
 * range, then check that a failing call leaves the row count unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "auth/password.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "store_fixture.hpp"

using namespace orblat;
using namespace orblat::store;
using orblat::testdir::StoreTest;

namespace {

// Fixture that adds direct database access and an error-returning enrol helper to the shared store
// test setup.
class Nodes : public StoreTest {
protected:
    // Writes rows straight into the file, as an older version or an import would.
    void raw(const std::string& sql, Params params = {}) {
        // Opens its own Db on the same file rather than going through the store, so the rows skip
        // every store-side check; a failed exec ends only this helper, but gtest still marks the
        // test failed.
        auto db = Db::Open(dir.file("lattice.db"));
        ASSERT_TRUE(db);
        auto c = (*db)->lock();
        Error e = c.exec(sql, params);
        ASSERT_FALSE(e) << e.text();
    }
    // Same as raw but runs a multi-statement script with no parameters, which the recursive
    // seeding queries below need.
    void rawScript(const std::string& sql) {
        auto db = Db::Open(dir.file("lattice.db"));
        ASSERT_TRUE(db);
        auto c = (*db)->lock();
        Error e = c.script(sql);
        ASSERT_FALSE(e) << e.text();
    }
    // Enrols with an invite holding only the segment ID and returns the Result unchanged, so
    // callers can check the error; an empty hwid and legacy mean the request carries no hardware
    // identity.
    Result<Enrollment> tryEnroll(const Segment& seg, const std::string& name, const std::string& hwid = "",
                                 const std::string& legacy = "") {
        Invite inv;
        inv.SegmentID = seg.ID;
        EnrollRequest req;
        req.Name = name;
        req.HWID = hwid;
        req.HWIDLegacy = legacy;
        return s->EnrollNode(inv, req);
    }
    // Counts nodes in every segment, since the empty ID lists all of them; a failed listing
    // records a failure and yields -1, so any count comparison also fails.
    int64_t nodeCount() {
        auto all = s->ListNodes("");
        EXPECT_TRUE(all);
        return all ? static_cast<int64_t>(all->size()) : -1;
    }
};

}  // namespace

// Addresses go to the lowest free host: a gets .1 and b .2; once a is deleted, c takes the freed
// .1 and d the next gap, .3, rather than continuing after the highest.
TEST_F(Nodes, LowestFreeAddress) {
    auto seg = segment("10.77.0.0/16");
    auto a = enroll(seg, "a");
    auto b = enroll(seg, "b");
    EXPECT_EQ(a.node.Address, "10.77.0.1");
    EXPECT_EQ(b.node.Address, "10.77.0.2");
    ASSERT_FALSE(s->DeleteNode(a.node.ID));
    EXPECT_EQ(enroll(seg, "c").node.Address, "10.77.0.1");
    EXPECT_EQ(enroll(seg, "d").node.Address, "10.77.0.3");
}

TEST_F(Nodes, FullSubnet) {
    auto seg = segment("10.9.0.4/30");
    EXPECT_EQ(enroll(seg, "a").node.Address, "10.9.0.5");
    EXPECT_EQ(enroll(seg, "b").node.Address, "10.9.0.6");  // .7 is the broadcast address
    EXPECT_TRUE(tryEnroll(seg, "c").error().is(ErrNoFreeAddress()));
    EXPECT_EQ(nodeCount(), 2);  // nothing half-made
    // RejoinNode draws from the same pool and fails the same way.
    EXPECT_TRUE(s->RejoinNode(seg.ID, EnrollRequest{"c"}).error().is(ErrNoFreeAddress()));

    // A /24 gives out .1 to .254.
    auto big = segment("10.10.10.0/24");
    // Seeds 253 pending rows on .1 to .253, each with a distinct id, name, token digest and MAC,
    // so the one enrolment left gets .254 and the next finds no address.
    rawScript(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 253) "
        "INSERT INTO nodes (id, segment_id, name, token_hash, state, address, mac, created_at) "
        "SELECT printf('%016x', i), '" + big.ID + "', 'n' || i, 't' || i, 'pending', '10.10.10.' || i, "
        "printf('02:00:00:00:00:%02x', i), 0 FROM n");
    EXPECT_EQ(enroll(big, "last").node.Address, "10.10.10.254");
    EXPECT_TRUE(tryEnroll(big, "more").error().is(ErrNoFreeAddress()));
}

TEST_F(Nodes, NamesAreCleanedAndUnique) {
    auto seg = segment("10.77.0.0/16");
    EXPECT_EQ(enroll(seg, "My PC #1").node.Name, "MyPC1");
    EXPECT_EQ(enroll(seg, "@@@").node.Name, "node");
    // 70 characters are cut to the 63-character limit.
    EXPECT_EQ(enroll(seg, std::string(70, 'x')).node.Name, std::string(63, 'x'));
    // The suffix is added even to a name of full length.
    EXPECT_EQ(enroll(seg, std::string(70, 'X')).node.Name, std::string(63, 'X') + "-2");
    EXPECT_EQ(enroll(seg, "web").node.Name, "web");
    // Clashes are found ignoring case: WEB meets web and gets -2, and Web then meets both and gets
    // -3.
    EXPECT_EQ(enroll(seg, "WEB").node.Name, "WEB-2");
    EXPECT_EQ(enroll(seg, "Web").node.Name, "Web-3");
    // Other segments do not count.
    auto other = segment("10.78.0.0/16");
    EXPECT_EQ(enroll(other, "web").node.Name, "web");

    // When web-2 ... web-999 are all taken, enrolment fails and leaves nothing.
    rawScript(
        "WITH RECURSIVE n(i) AS (SELECT 4 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
        "INSERT INTO nodes (id, segment_id, name, token_hash, state, address, mac, created_at) "
        "SELECT printf('%016x', i), '" + seg.ID + "', 'web-' || i, 't' || i, 'pending', 'x' || i, "
        "printf('02:00:00:00:%04x', i), 0 FROM n");
    // With web, WEB-2 and Web-3 already present, the seed adds web-4 to web-999, so every
    // candidate from web-2 to web-999 clashes; the count taken here shows the failed enrolment
    // added no row.
    const int64_t before = nodeCount();
    auto r = tryEnroll(seg, "web");
    EXPECT_EQ(r.error().text(), "store: too many nodes named \"web\" in this segment");
    EXPECT_EQ(nodeCount(), before);
}

// Only the boolean passed to segment decides whether a fresh node starts pending or approved.
TEST_F(Nodes, EnrolmentStateFollowsAutoApprove) {
    EXPECT_EQ(enroll(segment("10.1.0.0/16", "u1", false), "a").node.State, "pending");
    EXPECT_EQ(enroll(segment("10.2.0.0/16", "u1", true), "a").node.State, "approved");
}

TEST_F(Nodes, NewNodeRecord) {
    auto seg = segment("10.77.0.0/16");
    // Name and hardware ID are given with surrounding spaces; the stored record must hold them
    // trimmed.
    auto e = enroll(seg, " pc ", " hw-1 ");
    EXPECT_EQ(e.node.ID.size(), 16u);
    EXPECT_EQ(e.token.size(), 43u);
    // Generated MACs share the 02:e1: prefix.
    EXPECT_EQ(e.node.MAC.substr(0, 6), "02:e1:");
    // CreatedAt comes from clock, not the wall clock, so it can be compared exactly.
    EXPECT_EQ(e.node.CreatedAt, clock.load());
    auto got = s->GetNode(e.node.ID);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Name, "pc");
    EXPECT_EQ(got->HWID, "hw-1");
    EXPECT_EQ(got->Platform, "linux");
    EXPECT_EQ(got->Version, "1.0");
    EXPECT_EQ(got->MAC, e.node.MAC);
    EXPECT_EQ(got->Address, e.node.Address);
    EXPECT_EQ(got->SegmentID, seg.ID);
    // A new node has never been seen: LastSeen stays 0 and no SSH secret is set.
    EXPECT_EQ(got->LastSeen, 0);
    EXPECT_FALSE(got->HasSSHSecret);

    auto by_token = s->NodeByToken(e.token);
    ASSERT_TRUE(by_token);
    EXPECT_EQ(by_token->ID, e.node.ID);
    // Unknown and empty tokens both give ErrNotFound rather than some other error.
    EXPECT_TRUE(s->NodeByToken("not a token").error().is(ErrNotFound()));
    EXPECT_TRUE(s->NodeByToken("").error().is(ErrNotFound()));
    EXPECT_TRUE(s->GetNode("0000000000000000").error().is(ErrNotFound()));
    // Only the digest is stored.
    auto db = Db::Open(dir.file("lattice.db"));
    auto c = (*db)->lock();
    std::string stored;
    // No store call exposes the stored column, hence the separate connection; it must equal
    // HashToken of the issued token.
    ASSERT_FALSE(c.one("SELECT token_hash FROM nodes WHERE id = ?", {e.node.ID}, [&](const Row& r) {
        stored = r.text(0);
        return Error{};
    }));
    EXPECT_EQ(stored, auth::HashToken(e.token));
}

// Enrolling again with a known hardware ID in the same segment updates the existing row instead of
// adding one: id, address, MAC, state, reason and colour survive, while name, platform and version
// come from the new request.
TEST_F(Nodes, EnrollingAgainWithTheSameHardware) {
    auto seg = segment("10.77.0.0/16");
    auto first = enroll(seg, "pc", "hw-1");
    ASSERT_FALSE(s->SetNodeState(first.node.ID, "blocked", "why"));
    ASSERT_FALSE(s->SetNodeColor(first.node.ID, "#112233"));
    enroll(seg, "other");

    // Fields in order: name, platform, version, hardware ID, legacy hardware ID.
    EnrollRequest req{"laptop", "windows", "2.0", "hw-1", ""};
    auto again = s->EnrollNode(Invite{.SegmentID = seg.ID}, req);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->node.ID, first.node.ID);
    EXPECT_EQ(again->node.Address, first.node.Address);
    EXPECT_EQ(again->node.MAC, first.node.MAC);
    EXPECT_EQ(again->node.State, "blocked");
    EXPECT_EQ(again->node.Reason, "why");
    EXPECT_EQ(again->node.Color, "#112233");
    EXPECT_EQ(again->node.Name, "laptop");
    EXPECT_EQ(again->node.Platform, "windows");
    EXPECT_EQ(again->node.Version, "2.0");
    // A fresh token is issued and the old one stops resolving, so only the latest enrolment can
    // authenticate.
    EXPECT_NE(again->token, first.token);
    EXPECT_TRUE(s->NodeByToken(first.token).error().is(ErrNotFound()));
    EXPECT_EQ(s->NodeByToken(again->token)->ID, first.node.ID);
    // Still two nodes: pc, now renamed laptop, and other.
    EXPECT_EQ(nodeCount(), 2);

    // The same hardware in another segment is another machine there.
    auto seg2 = segment("10.78.0.0/16");
    EXPECT_NE(enroll(seg2, "pc", "hw-1").node.ID, first.node.ID);
}

TEST_F(Nodes, LegacyHardwareIdentity) {
    auto seg = segment("10.77.0.0/16");
    auto old = enroll(seg, "pc", "legacy-id");
    // A client that now reports no identity of its own but the legacy one.
    auto r = tryEnroll(seg, "pc", "", " legacy-id ");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->node.ID, old.node.ID);
    // The row is matched by the trimmed legacy value and keeps legacy-id as its hardware ID.
    EXPECT_EQ(r->node.HWID, "legacy-id");
    // A new identity with the legacy one: recognised, and the new one stored.
    r = tryEnroll(seg, "pc", "new-id", "legacy-id");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->node.ID, old.node.ID);
    EXPECT_EQ(s->GetNode(old.node.ID)->HWID, "new-id");
    // Identity first: a node known by the new id wins over one with the legacy id.
    auto other = enroll(seg, "x", "legacy-id");
    r = tryEnroll(seg, "pc", "new-id", "legacy-id");
    // old now holds new-id, so the lookup by new-id finds it before the legacy match on other.
    EXPECT_EQ(r->node.ID, old.node.ID);
    EXPECT_NE(other.node.ID, old.node.ID);
    // Without any identity there is nothing to recognise.
    EXPECT_NE(tryEnroll(seg, "pc")->node.ID, old.node.ID);
}

TEST_F(Nodes, Rejoin) {
    // An unknown segment ID is reported as not found.
    EXPECT_TRUE(s->RejoinNode("0000000000000000", EnrollRequest{"pc"}).error().is(ErrNotFound()));
    auto seg = segment("10.77.0.0/16", "u1", true);
    auto known = enroll(seg, "pc", "hw-1");
    auto r = s->RejoinNode(seg.ID, EnrollRequest{"pc", "linux", "1", " hw-1 ", ""});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_NE(r->node.ID, known.node.ID);  // no search by identity
    EXPECT_EQ(r->node.State, "pending");   // even with auto-approve
    // pc is taken by the node enrolled above, so rejoin gets the next suffix.
    EXPECT_EQ(r->node.Name, "pc-2");
    // The hardware ID is stored trimmed even though it is not used for lookup.
    EXPECT_EQ(r->node.HWID, "hw-1");
    EXPECT_EQ(s->NodeByToken(r->token)->ID, r->node.ID);
}

TEST_F(Nodes, ListingsAreOrderedByNameIgnoringCase) {
    auto seg = segment("10.77.0.0/16");
    auto other = segment("10.78.0.0/16");
    for (const char* n : {"charlie", "Bravo", "alpha", "Delta"}) enroll(seg, n);
    enroll(other, "aaa");
    auto list = s->ListNodes(seg.ID);
    ASSERT_TRUE(list);
    std::vector<std::string> names;
    for (const auto& n : *list) names.push_back(n.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Bravo", "charlie", "Delta"}));
    // The empty segment ID lists every segment: four nodes here plus aaa.
    EXPECT_EQ(s->ListNodes("")->size(), 5u);

    // Indexes follow the sorted list, so 2 is charlie, 0 alpha and 1 Bravo; only the two approved
    // come back from ApprovedNodes, still in name order.
    ASSERT_FALSE(s->SetNodeState((*list)[2].ID, "approved", ""));
    ASSERT_FALSE(s->SetNodeState((*list)[0].ID, "approved", ""));
    ASSERT_FALSE(s->SetNodeState((*list)[1].ID, "blocked", "no"));
    auto approved = s->ApprovedNodes(seg.ID);
    ASSERT_TRUE(approved);
    ASSERT_EQ(approved->size(), 2u);
    EXPECT_EQ((*approved)[0].Name, "alpha");
    EXPECT_EQ((*approved)[1].Name, "charlie");
}

TEST_F(Nodes, StateVersionTouchTraffic) {
    auto seg = segment("10.77.0.0/16");
    auto n = enroll(seg, "pc").node;
    // State names match exactly; the capitalised form is rejected with the value quoted.
    EXPECT_EQ(s->SetNodeState(n.ID, "Approved", "").text(), "store: unknown state \"Approved\"");
    EXPECT_TRUE(s->SetNodeState("0000000000000000", "approved", "").is(ErrNotFound()));
    ASSERT_FALSE(s->SetNodeState(n.ID, "blocked", "stolen"));
    EXPECT_EQ(s->GetNode(n.ID)->Reason, "stolen");
    // Approving clears the reason that blocking stored.
    ASSERT_FALSE(s->SetNodeState(n.ID, "approved", ""));
    EXPECT_EQ(s->GetNode(n.ID)->State, "approved");
    EXPECT_EQ(s->GetNode(n.ID)->Reason, "");

    // A blank version is ignored without an error, and the old 1.0 is kept.
    EXPECT_FALSE(s->SetNodeVersion(n.ID, "  \t"));
    EXPECT_EQ(s->GetNode(n.ID)->Version, "1.0");
    // The value is trimmed, then cut from 40 to 32 characters.
    EXPECT_FALSE(s->SetNodeVersion(n.ID, " " + std::string(40, 'v') + " "));
    EXPECT_EQ(s->GetNode(n.ID)->Version, std::string(32, 'v'));
    // An unknown node gives no error here, unlike SetNodeState.
    EXPECT_FALSE(s->SetNodeVersion("0000000000000000", "2.0"));

    // LastSeen takes the value of clock when TouchNode runs.
    clock = 1'800'000'000;
    s->TouchNode(n.ID, "203.0.113.9");
    // Traffic adds up: rx 100 + 0 + 1 = 101 and tx 7 + 0 + 2 = 9; the zero call changes nothing.
    s->AddTraffic(n.ID, 100, 7);
    s->AddTraffic(n.ID, 0, 0);
    s->AddTraffic(n.ID, 1, 2);
    s->TouchNode("0000000000000000", "x");  // failures are swallowed
    auto got = s->GetNode(n.ID);
    EXPECT_EQ(got->LastSeen, 1'800'000'000);
    EXPECT_EQ(got->LastIP, "203.0.113.9");
    EXPECT_EQ(got->RxBytes, 101);
    EXPECT_EQ(got->TxBytes, 9);

    ASSERT_FALSE(s->DeleteNode(n.ID));
    // A second delete of the same node finds nothing.
    EXPECT_TRUE(s->DeleteNode(n.ID).is(ErrNotFound()));
}

TEST_F(Nodes, SetNodeMAC) {
    auto seg = segment("10.77.0.0/16");
    auto other_seg = segment("10.78.0.0/16");
    auto a = enroll(seg, "a").node;
    auto b = enroll(seg, "b").node;
    auto c = enroll(other_seg, "c").node;
    // c, in another segment, takes a MAC that a later case gives to a, to show that uniqueness
    // holds only within a segment.
    ASSERT_FALSE(s->SetNodeMAC(c.ID, "0a:00:00:00:00:0c"));

    struct Case {
        std::string id, mac, err, stored;
    };
    const std::string notMAC = " is not a 48-bit MAC address";
    // Cases run in order against a's current MAC, and a rejected change leaves the previous stored
    // value, ending in :03; messages quote the input trimmed and lowercased.
    const std::vector<Case> cases = {
        {a.ID, " 0A-00-00-00-00-01 ", "", "0a:00:00:00:00:01"},
        {a.ID, "0a00.0000.0002", "", "0a:00:00:00:00:02"},
        {a.ID, "0A:00:00:00:00:03", "", "0a:00:00:00:00:03"},
        {a.ID, "01:00:5e:00:00:01", "store: a node's MAC address must be a unicast address", "0a:00:00:00:00:03"},
        {a.ID, "0a:00:00:00:00:00:00:01", "store: \"0a:00:00:00:00:00:00:01\"" + notMAC, "0a:00:00:00:00:03"},
        {a.ID, " Not A MAC ", "store: \"not a mac\"" + notMAC, "0a:00:00:00:00:03"},
        {a.ID, "", "store: \"\"" + notMAC, "0a:00:00:00:00:03"},
        // b's MAC in any notation is b's MAC.
        {a.ID, b.MAC, "store: MAC address " + b.MAC + " is already used by another node in this segment",
         "0a:00:00:00:00:03"},
        {a.ID, "0a-00-00-00-00-0c", "", "0a:00:00:00:00:0c"},  // c is in another segment
        {"0000000000000000", "0a:00:00:00:00:09", "store: not found", ""},
    };
    for (const auto& k : cases) {
        const Error e = s->SetNodeMAC(k.id, k.mac);
        EXPECT_EQ(e.text(), k.err) << k.mac;
        // The unknown-node case has no stored MAC to check.
        if (!k.stored.empty()) {
            EXPECT_EQ(s->GetNode(k.id)->MAC, k.stored) << k.mac;
        }
    }
    // b's MAC written with dashes still clashes, and the message names it in colon form.
    std::string dashed = b.MAC;
    std::replace(dashed.begin(), dashed.end(), ':', '-');
    EXPECT_EQ(s->SetNodeMAC(a.ID, dashed).text(),
              "store: MAC address " + b.MAC + " is already used by another node in this segment");
    EXPECT_TRUE(s->SetNodeMAC("0000000000000000", "0a:00:00:00:00:09").is(ErrNotFound()));

    // The MAC it already has, in any notation, is accepted without a write.
    rawScript("CREATE TRIGGER no_mac_write BEFORE UPDATE OF mac ON nodes BEGIN SELECT RAISE(ABORT, 'written'); END");
    // The dotted uppercase form equals a's current MAC, ending in :0c, once normalised, so no
    // UPDATE runs and no error comes back.
    EXPECT_FALSE(s->SetNodeMAC(a.ID, "0A00.0000.000C"));
    EXPECT_FALSE(s->SetNodeMAC(a.ID, "0a:00:00:00:00:0c"));
    // A different MAC does reach the UPDATE, and the trigger's message comes back as the error
    // text.
    EXPECT_EQ(s->SetNodeMAC(a.ID, "0a:00:00:00:00:0d").text(), "written");
}

TEST_F(Nodes, SetNodeMACComparesOlderNotations) {
    // A row written by an older version in another notation still counts.
    auto seg = segment("10.77.0.0/16");
    auto a = enroll(seg, "a").node;
    auto b = enroll(seg, "b").node;
    // Stores b's MAC in dotted form directly, without normalising; the colon form requested for a
    // must still clash with it.
    raw("UPDATE nodes SET mac = '0a00.0000.0077' WHERE id = ?", {b.ID});
    EXPECT_EQ(s->SetNodeMAC(a.ID, "0a:00:00:00:00:77").text(),
              "store: MAC address 0a:00:00:00:00:77 is already used by another node in this segment");
}

TEST_F(Nodes, MoveNode) {
    auto from = segment("10.77.0.0/16", "u1");
    auto to = segment("10.78.0.0/16", "u1");
    // Owned by a different user, so moves into it are refused.
    auto foreign = segment("10.79.0.0/16", "u2");
    auto n = enroll(from, "web", "hw");
    ASSERT_FALSE(s->SetNodeState(n.node.ID, "approved", ""));
    ASSERT_FALSE(s->SetNodeColor(n.node.ID, "#abcdef"));
    ASSERT_FALSE(s->SetNodeMAC(n.node.ID, "0a:00:00:00:00:01"));
    enroll(to, "WEB");
    auto gone = enroll(to, "tmp");
    enroll(to, "keep");
    ASSERT_FALSE(s->DeleteNode(gone.node.ID));  // frees .2

    // Each refusal is checked in turn: same segment, other owner, unknown target and unknown node.
    EXPECT_TRUE(s->MoveNode(n.node.ID, from.ID).error().is(ErrSameSegment()));
    EXPECT_TRUE(s->MoveNode(n.node.ID, foreign.ID).error().is(ErrOtherOwner()));
    EXPECT_TRUE(s->MoveNode(n.node.ID, "0000000000000000").error().is(ErrNotFound()));
    EXPECT_TRUE(s->MoveNode("0000000000000000", to.ID).error().is(ErrNotFound()));

    auto moved = s->MoveNode(n.node.ID, to.ID);
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_EQ(moved->SegmentID, to.ID);
    // In the target, WEB holds .1, .2 was freed by deleting tmp and keep holds .3, so the node
    // takes .2.
    EXPECT_EQ(moved->Address, "10.78.0.2");
    // web clashes with WEB when case is ignored, so it becomes web-2.
    EXPECT_EQ(moved->Name, "web-2");
    auto got = s->GetNode(n.node.ID);
    EXPECT_EQ(got->SegmentID, to.ID);
    EXPECT_EQ(got->Address, "10.78.0.2");
    EXPECT_EQ(got->Name, "web-2");
    EXPECT_EQ(got->State, "approved");
    EXPECT_EQ(got->Color, "#abcdef");
    EXPECT_EQ(got->MAC, "0a:00:00:00:00:01");
    // The token still resolves, so a move issues no new credentials.
    EXPECT_EQ(s->NodeByToken(n.token)->ID, n.node.ID);

    // Moving into a full segment changes nothing.
    auto tiny = segment("10.80.0.0/30", "u1");
    enroll(tiny, "x");
    enroll(tiny, "y");
    // tiny is a /30 with only .1 and .2 for hosts, both taken by x and y.
    EXPECT_TRUE(s->MoveNode(n.node.ID, tiny.ID).error().is(ErrNoFreeAddress()));
    // The failed move leaves the node in its current segment.
    EXPECT_EQ(s->GetNode(n.node.ID)->SegmentID, to.ID);
}

TEST_F(Nodes, SimultaneousEnrolmentsGetDistinctAddressesAndNames) {
    auto seg = segment("10.77.0.0/16", "u1", true);
    auto inv = invite(seg);
    // 48 enrolments in all: 8 threads of 6 each.
    constexpr int kThreads = 8, kEach = 6;
    std::vector<std::thread> threads;
    std::vector<std::vector<Enrollment>> got(kThreads);
    std::atomic<bool> go{false};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kEach; ++i) {
                // Every machine asks for the same name.
                auto r = (i % 2 == 0) ? s->EnrollWithInvite(inv.Display, EnrollRequest{"pc"})
                                      : s->RejoinNode(seg.ID, EnrollRequest{"PC"});
                if (r) got[t].push_back(std::move(*r));
                else ADD_FAILURE() << r.error().text();
            }
        });
    }
    go = true;
    for (auto& th : threads) th.join();

    std::set<std::string> addrs, names, macs, ids, tokens;
    for (const auto& v : got) {
        for (const auto& e : v) {
            addrs.insert(e.node.Address);
            // Names are lowered before counting, so two names that differ only in case would
            // collapse and fail the size check.
            names.insert(str::lower(e.node.Name));
            macs.insert(e.node.MAC);
            ids.insert(e.node.ID);
            tokens.insert(e.token);
        }
    }
    constexpr size_t kAll = kThreads * kEach;
    EXPECT_EQ(addrs.size(), kAll);
    EXPECT_EQ(names.size(), kAll);
    EXPECT_EQ(macs.size(), kAll);
    EXPECT_EQ(ids.size(), kAll);
    EXPECT_EQ(tokens.size(), kAll);
    // And they are exactly the lowest addresses.
    for (size_t i = 1; i <= kAll; ++i) EXPECT_TRUE(addrs.count("10.77.0." + std::to_string(i))) << i;
    auto stored = s->ListNodes(seg.ID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), kAll);
    // Only even steps use the invite: i = 0, 2 and 4 give (6 + 1) / 2 = 3 per thread, 24 in all,
    // so each invite enrolment must count exactly one use.
    EXPECT_EQ(s->LookupInviteAny(inv.Code)->Uses, static_cast<int>(kThreads * ((kEach + 1) / 2)));
}

TEST_F(Nodes, JSONShape) {
    auto seg = segment("10.77.0.0/16");
    auto n = enroll(seg, "pc", "secret-hw").node;
    // SSHSecret is filled to check that it never reaches the JSON; hasSshSecret reports only that
    // it is present.
    n.SSHSecret = "sealed";
    n.HasSSHSecret = true;
    auto o = n.ToJSON();
    std::vector<std::string> keys;
    for (const auto& kv : o) keys.push_back(kv.key());
    // Exact key order for a node whose optional fields hold defaults: sshUser, reason,
    // connectedAt, rxRate, txRate and sys are absent.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "segmentId", "name", "note", "tag", "color", "notifyTelegram",
                                              "notifyMail", "hasSshSecret", "platform", "version", "state",
                                              "address", "mac", "createdAt", "lastSeen", "lastIp", "rxBytes",
                                              "txBytes", "online"}));
    const std::string text = json::Encode(o);
    // Neither the hardware ID nor the secret may appear anywhere in the encoded text.
    EXPECT_EQ(text.find("secret-hw"), std::string::npos);
    EXPECT_EQ(text.find("sealed"), std::string::npos);

    n.SSHUser = "root";
    n.Reason = "r";
    n.ConnectedAt = 5;
    n.RxRate = 6;
    n.TxRate = 7;
    n.Sys = boost::json::object{{"os", "linux"}};
    keys.clear();
    for (const auto& kv : n.ToJSON()) keys.push_back(kv.key());
    // Once set, the optional keys take fixed slots: sshUser before hasSshSecret, reason after
    // state, and the live fields at the end.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "segmentId", "name", "note", "tag", "color", "notifyTelegram",
                                              "notifyMail", "sshUser", "hasSshSecret", "platform", "version",
                                              "state", "reason", "address", "mac", "createdAt", "lastSeen",
                                              "lastIp", "rxBytes", "txBytes", "online", "connectedAt", "rxRate",
                                              "txRate", "sys"}));
}
