// Segment export and import between two real database files.

#include <gtest/gtest.h>

#include "accounts_fixture.hpp"
#include "core/json.hpp"

namespace orblat::store::testing {
namespace {

class TransferTest : public AccountsTest {
protected:
    void SetUp() override {
        AccountsTest::SetUp();
        auto b = Store::Open(dir_.file("b/lattice.db"));
        ASSERT_TRUE(b) << b.error().text();
        other_ = std::move(*b);
        other_->SetClock([this] { return clock_; });
    }
    void TearDown() override {
        if (other_) other_->Close();
    }

    Enrollment enroll(const Segment& seg, const std::string& name) {
        Invite inv;
        inv.SegmentID = seg.ID;
        EnrollRequest req;
        req.Name = name;
        req.Platform = "linux";
        req.Version = "1.2";
        req.HWID = "hw-" + name;
        auto e = st().EnrollNode(inv, req);
        EXPECT_TRUE(e) << e.error().text();
        return e ? *e : Enrollment{};
    }

    // A good machine of 10.9.0.0/24 to vary in table rows.
    static PortableNode goodNode(int n) {
        PortableNode p;
        p.Name = "m" + std::to_string(n);
        p.TokenHash = auth::HashToken("token-" + std::to_string(n));
        p.State = "approved";
        p.Address = "10.9.0." + std::to_string(10 + n);
        p.MAC = "02:aa:00:00:00:" + std::string(n < 10 ? "0" : "") + std::to_string(n);
        p.CreatedAt = kT0;
        return p;
    }
    static PortableSegment portable(const std::string& owner, const std::string& name = "Lab",
                                    const std::string& cidr = "10.9.0.0/24") {
        PortableSegment p;
        p.OwnerEmail = owner;
        p.Name = name;
        p.CIDR = cidr;
        p.MTU = 1400;
        p.CreatedAt = kT0 - 100;
        return p;
    }
    std::unique_ptr<Store> other_;
};

TEST_F(TransferTest, ExportCarriesNoIdsAndImportKeepsWhatMachinesAreKnownBy) {
    const std::string owner = quickUser("Owner@Example.com");
    auto seg = st().CreateSegment(owner, "Office", "10.20.0.0/24", 1300, true);
    ASSERT_TRUE(seg) << seg.error().text();
    const auto zeta = enroll(*seg, "zeta");
    const auto alpha = enroll(*seg, "alpha");
    ASSERT_FALSE(st().SetNodeState(zeta.node.ID, "blocked", "lost laptop"));
    ASSERT_FALSE(st().SetNodeCredentials(alpha.node.ID, "root", "sealed-secret-text"));
    auto inv = st().CreateInvite(seg->ID, "for the printer", 5, kT0 + 3600);
    ASSERT_TRUE(inv);
    quickUser("nobody@example.com");  // owns nothing: exports nothing

    auto out = st().ExportSegments("");
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_EQ(out->size(), 1u);
    const auto& p = (*out)[0];
    EXPECT_EQ(p.OwnerEmail, "owner@example.com");
    EXPECT_EQ(p.CIDR, "10.20.0.0/24");
    EXPECT_EQ(p.MTU, 1300);
    ASSERT_EQ(p.Nodes.size(), 2u);
    EXPECT_EQ(p.Nodes[0].Name, "alpha");  // by name
    EXPECT_EQ(p.Nodes[0].SSHSecret, "sealed-secret-text");
    ASSERT_EQ(p.Invites.size(), 1u);
    EXPECT_EQ(p.Invites[0].Display, inv->Display);

    const std::string text = json::Encode(p.ToJSON());
    for (const std::string& id : {seg->ID, owner, alpha.node.ID, zeta.node.ID}) {
        EXPECT_EQ(text.find(id), std::string::npos) << id << " in " << text;
    }
    EXPECT_NE(text.find("\"sshSecretSealed\":\"sealed-secret-text\""), std::string::npos);

    // Through the JSON form, into another server that has the owner.
    auto v = json::Parse(text);
    ASSERT_TRUE(v);
    PortableSegment back;
    ASSERT_FALSE(back.Decode(v->get_object()));
    ASSERT_FALSE(other_->ImportUser("owner@example.com", cheapHash("pw"), kT0, kT0, false, ""));
    auto count = other_->ImportSegment(back);
    ASSERT_TRUE(count) << count.error().text();
    EXPECT_EQ(json::Encode(count->ToJSON()),
              R"({"segments":1,"segmentsSkipped":0,"nodes":2,"nodesSkipped":0,"invites":1,"invitesSkipped":0})");

    for (const auto* e : {&alpha, &zeta}) {
        auto n = other_->NodeByToken(e->token);
        ASSERT_TRUE(n) << n.error().text();
        EXPECT_NE(n->ID, e->node.ID);
        EXPECT_EQ(n->Name, e->node.Name);
        EXPECT_EQ(n->Address, e->node.Address);
        EXPECT_EQ(n->MAC, e->node.MAC);
    }
    EXPECT_EQ(other_->NodeByToken(zeta.token)->State, "blocked");
    EXPECT_EQ(other_->NodeByToken(zeta.token)->Reason, "lost laptop");
    auto found = other_->LookupInvite(inv->Display);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->MaxUses, 5);
    auto segs = other_->ListSegments("");
    ASSERT_EQ(segs->size(), 1u);
    EXPECT_EQ((*segs)[0].CreatedAt, seg->CreatedAt);
    EXPECT_TRUE((*segs)[0].AutoApprove);

    // The same file again skips the segment and stores nothing twice.
    count = other_->ImportSegment(back);
    ASSERT_TRUE(count);
    EXPECT_EQ(count->SegmentsSkipped, 1);
    EXPECT_EQ(count->Nodes + count->NodesSkipped, 0);
}

TEST_F(TransferTest, SegmentLevelRefusals) {
    quickUser("a@example.com");
    ASSERT_TRUE(st().CreateSegment(st().UserByEmail("a@example.com")->ID, "Home", "10.9.0.0/24", 0, false));

    auto r = st().ImportSegment(portable(""));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "store: that segment names no owner");

    r = st().ImportSegment(portable(" Ghost@Example.com "));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "store: no account here owns ghost@example.com");

    auto same = portable("a@example.com", "hOME", "10.50.0.0/24");
    same.Nodes.push_back(goodNode(1));
    r = st().ImportSegment(same);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->SegmentsSkipped, 1);
    EXPECT_EQ(r->Nodes + r->NodesSkipped, 0);

    r = st().ImportSegment(portable("a@example.com", "Other", "10.9.0.128/25"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrSubnetTaken()));

    r = st().ImportSegment(portable("a@example.com", "  ", "10.60.0.0/24"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "store: the segment needs a name");
    EXPECT_EQ(count("SELECT count(*) FROM segments"), 1);
}

TEST_F(TransferTest, MachinesThatFailTheRulesAreSkippedWhole) {
    quickUser("a@example.com");
    ASSERT_FALSE(other_->ImportUser("x@example.com", cheapHash("pw"), kT0, kT0, false, ""));
    // A machine elsewhere on this server already holds this digest.
    auto elsewhere = st().CreateSegment(st().UserByEmail("a@example.com")->ID, "Else", "10.8.0.0/24", 0, false);
    ASSERT_TRUE(elsewhere);
    const auto held = enroll(*elsewhere, "held");

    struct Case {
        const char* what;
        std::function<void(PortableNode&)> spoil;
    };
    const std::vector<Case> cases = {
        {"no MAC", [](PortableNode& n) { n.MAC = ""; }},
        {"no token digest", [](PortableNode& n) { n.TokenHash = ""; }},
        {"a name of blanks", [](PortableNode& n) { n.Name = "   "; }},
        {"a name with a slash", [](PortableNode& n) { n.Name = "a/b"; }},
        {"a digest of the wrong shape", [](PortableNode& n) { n.TokenHash = "not-a-digest"; }},
        {"an address outside the subnet", [](PortableNode& n) { n.Address = "10.10.0.5"; }},
        {"the network address", [](PortableNode& n) { n.Address = "10.9.0.0"; }},
        {"the broadcast address", [](PortableNode& n) { n.Address = "10.9.0.255"; }},
        {"an address with leading zeros", [](PortableNode& n) { n.Address = "10.9.0.050"; }},
        {"a group MAC", [](PortableNode& n) { n.MAC = "01:00:5e:00:00:01"; }},
        {"a MAC that is no MAC", [](PortableNode& n) { n.MAC = "02:00:00:00:00"; }},
        {"an unknown state", [](PortableNode& n) { n.State = "root"; }},
        {"negative bytes", [](PortableNode& n) { n.RxBytes = -1; }},
        {"a digest held elsewhere on the server", [&](PortableNode& n) { n.TokenHash = auth::HashToken(held.token); }},
        {"the address of the first machine", [](PortableNode& n) { n.Address = "10.9.0.11"; }},
        {"the MAC of the first machine in capitals", [](PortableNode& n) { n.MAC = "02-AA-00-00-00-01"; }},
        {"the name of the first machine in capitals", [](PortableNode& n) { n.Name = "M1"; }},
        {"a platform over two lines", [](PortableNode& n) { n.Platform = "linux\nrm"; }},
        {"an unreadable record", [](PortableNode& n) { n.Unreadable = true; }},
    };
    auto seg = portable("a@example.com");
    seg.Nodes.push_back(goodNode(1));
    int n = 2;
    for (const auto& c : cases) {
        auto bad = goodNode(n++);
        c.spoil(bad);
        seg.Nodes.push_back(bad);
    }
    auto last = goodNode(n);
    last.State = "";
    last.Color = "red";  // not a colour: stored as none, as the API would
    last.Note = "two\nlines";
    last.MAC = "02:AA:00:00:00:77";
    seg.Nodes.push_back(last);

    auto r = st().ImportSegment(seg);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Nodes, 2);
    EXPECT_EQ(r->NodesSkipped, static_cast<int64_t>(cases.size()));
    auto stored = st().NodeByToken("token-" + std::to_string(n));
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->State, "pending");
    EXPECT_EQ(stored->Color, "");
    EXPECT_EQ(stored->Note, "two lines");
    EXPECT_EQ(stored->MAC, "02:aa:00:00:00:77");
}

TEST_F(TransferTest, InvitationsThatFailTheRulesAreSkipped) {
    quickUser("a@example.com");
    auto seg = portable("a@example.com");
    auto good = [](const std::string& display) {
        PortableInvite i;
        i.Display = display;
        i.Code = auth::NormalizeInvite(display);
        i.MaxUses = 3;
        return i;
    };
    seg.Invites.push_back(good("ORB-AAAA-BBBB-CCCC"));
    seg.Invites.push_back(good("ORB-AAAA-BBBB-CCCC"));  // the key twice
    auto mismatch = good("ORB-DDDD-EEEE-FFFF");
    mismatch.Code = "GGGGHHHHJJJJ";
    seg.Invites.push_back(mismatch);
    auto empty = good("ORB-KKKK-MMMM-NNNN");
    empty.Code = "";
    seg.Invites.push_back(empty);
    auto negative = good("ORB-PPPP-QQQQ-RRRR");
    negative.Uses = -4;
    seg.Invites.push_back(negative);
    PortableInvite unreadable;
    unreadable.Unreadable = true;
    seg.Invites.push_back(unreadable);

    auto r = st().ImportSegment(seg);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Invites, 1);
    EXPECT_EQ(r->InvitesSkipped, 5);
    EXPECT_TRUE(st().LookupInvite("orb aaaa bbbb cccc"));
}

TEST_F(TransferTest, AFailureInsideASegmentLeavesNoneOfItBehind) {
    quickUser("a@example.com");
    // The database itself refuses the third machine, for a reason that is no
    // rule of the import.
    sql("CREATE TRIGGER refuse AFTER INSERT ON nodes WHEN NEW.name = 'm3' BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
    auto seg = portable("a@example.com");
    for (int i = 1; i <= 4; ++i) seg.Nodes.push_back(goodNode(i));
    auto r = st().ImportSegment(seg);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("disk trouble"), std::string::npos) << r.error().text();
    EXPECT_EQ(count("SELECT count(*) FROM segments"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM nodes"), 0);

    sql("DROP TRIGGER refuse");
    r = st().ImportSegment(seg);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Nodes, 4);
}

TEST_F(TransferTest, RecordsThatCannotBeReadAreCountedNotFatal) {
    auto v = json::Parse(R"({"ownerEmail":"a@example.com","name":"Lab","cidr":"10.9.0.0/24","mtu":1400,
        "nodes":[7,{"name":5},{"name":"ok","tokenHash":")" + auth::HashToken("t") + R"(","state":"approved",
        "address":"10.9.0.2","mac":"02:00:00:00:00:02","createdAt":1}],"invites":["x"]})");
    ASSERT_TRUE(v) << v.error().text();
    PortableSegment p;
    ASSERT_FALSE(p.Decode(v->get_object()));
    ASSERT_EQ(p.Nodes.size(), 3u);
    EXPECT_TRUE(p.Nodes[0].Unreadable);
    EXPECT_TRUE(p.Nodes[1].Unreadable);
    EXPECT_FALSE(p.Nodes[2].Unreadable);

    quickUser("a@example.com");
    auto r = st().ImportSegment(p);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Nodes, 1);
    EXPECT_EQ(r->NodesSkipped, 2);
    EXPECT_EQ(r->InvitesSkipped, 1);

    // The segment's own fields of the wrong type fail the segment.
    auto bad = json::Parse(R"({"ownerEmail":"a@example.com","name":["Lab"],"nodes":"many"})");
    PortableSegment q;
    EXPECT_TRUE(q.Decode(bad->get_object()));
}

}  // namespace
}  // namespace orblat::store::testing
