// The owner's segments and invitations through the real server: defaults,
// conflicts, bad input (never a 5xx, nothing changed), ordering, new
// subnets, deletion, and the invitation codes' life.

#include <set>

#include "api/invite_endpoints.hpp"
#include "console_fixture.hpp"
#include "support/relay_client.hpp"

using namespace orblat;
using orblat::testing::ConsoleFixture;
using orblat::testing::HttpResponse;
using orblat::testing::RelayClient;

namespace {

// Fixture over the console server that adds two helpers: one creates a segment and checks the
// answer, the other reads back segment names in the order the API lists them.
class SegmentsApi : public ConsoleFixture {
protected:
    // Sends the body as `owner` unless another account is given, and expects 200. A non-object
    // answer becomes an empty object, so a failed create shows up through this EXPECT rather than
    // a throw inside a test.
    boost::json::object create(const std::string& body, const Account* who = nullptr) {
        auto r = call(who ? *who : owner, "POST", "/api/segments", body);
        EXPECT_EQ(r.result_int(), 200) << body << ": " << r.body();
        auto v = json(r);
        return v.is_object() ? v.as_object() : boost::json::object();
    }
    // Returns the names in the listing's order, so comparisons against a vector also check the
    // stored order.
    std::vector<std::string> names(const Account& who) {
        std::vector<std::string> out;
        const auto all = json(call(who, "GET", "/api/segments"));
        for (const auto& s : all.as_array()) {
            out.emplace_back(s.at("name").as_string());
        }
        return out;
    }
};

}  // namespace

// Starts from an empty server: every overview count is 0, and the public URL is the loopback
// address with the test's port.
TEST_F(SegmentsApi, CreateFillsDefaults) {
    auto empty = json(call("GET", "/api/overview")).as_object();
    EXPECT_EQ(empty.at("segments"), 0);
    EXPECT_EQ(empty.at("nodes"), 0);
    EXPECT_EQ(empty.at("pending"), 0);
    EXPECT_EQ(empty.at("online"), 0);
    EXPECT_EQ(empty.at("publicUrl"), ("http://127.0.0.1:" + std::to_string(port)).c_str());
    EXPECT_EQ(json(call("GET", "/api/segments")).as_array().size(), 0u);

    EXPECT_EQ(json(call("GET", "/api/segments/suggest-cidr")).at("cidr"), "10.77.0.0/16");
    // Blank or zero fields are filled in: the name loses its surrounding spaces, the empty cidr
    // takes the suggested subnet, and mtu 0 comes back as 1400.
    auto first = create(R"({"name":"  office  ","cidr":"","mtu":0})");
    EXPECT_EQ(first.at("name"), "office");
    EXPECT_EQ(first.at("cidr"), "10.77.0.0/16");
    EXPECT_EQ(first.at("mtu"), 1400);
    EXPECT_EQ(first.at("autoApprove"), false);
    EXPECT_FALSE(first.contains("userId"));
    EXPECT_EQ(json(call("GET", "/api/segments/suggest-cidr")).at("cidr"), "10.78.0.0/16");

    auto second = create(R"({"name":"lab","cidr":"192.168.5.77/24","mtu":9000,"autoApprove":true})");
    EXPECT_EQ(second.at("cidr"), "192.168.5.0/24");
    EXPECT_EQ(second.at("mtu"), 1400);
    EXPECT_EQ(second.at("autoApprove"), true);
    // Creation order is the listing order when no reordering has been done.
    EXPECT_EQ((names(owner)), (std::vector<std::string>{"office", "lab"}));
}

// Every refusal must give a 4xx with its exact error text and store nothing. The checks after the
// loop confirm that only `office` exists.
TEST_F(SegmentsApi, BadInputIsRefusedAndChangesNothing) {
    create(R"({"name":"office","cidr":"10.77.0.0/16"})");
    struct Case {
        std::string body;
        int status;
        std::string error;
    };
    const Case cases[] = {
        // Overlap with a segment of another account counts as well (below).
        {R"({"name":"x","cidr":"10.77.128.0/17"})", 409, "that subnet is already used by another segment on this server"},
        {R"({"name":"x","cidr":"10.0.0.0/8"})", 409, "that subnet is already used by another segment on this server"},
        {R"({"name":"   ","cidr":"10.1.0.0/16"})", 400, "store: the segment needs a name"},
        {R"({"cidr":"10.1.0.0/16"})", 400, "store: the segment needs a name"},
        {R"({"name":"x","cidr":"10.1.0.0"})", 400, "store: \"10.1.0.0\" is not a subnet in CIDR form, such as 10.77.0.0/16"},
        {R"({"name":"x","cidr":"banana"})", 400, "store: \"banana\" is not a subnet in CIDR form, such as 10.77.0.0/16"},
        {R"({"name":"x","cidr":"10.1.0.0/31"})", 400, "store: the segment subnet must be between /8 and /30"},
        {R"({"name":"x","cidr":"10.1.0.0/7"})", 400, "store: the segment subnet must be between /8 and /30"},
        {R"({"name":"x","mtu":"big"})", 400, "the request body is not valid JSON"},
        {R"(["name"])", 400, "the request body is not valid JSON"},
        {"{", 400, "the request body is not valid JSON"},
        {"", 400, "the request body is not valid JSON"},
    };
    // Each case goes through the owner's own session, so the 409s come from the owner's own
    // segment.
    for (const auto& c : cases) {
        auto r = call("POST", "/api/segments", c.body);
        EXPECT_EQ(r.result_int(), c.status) << c.body << ": " << r.body();
        EXPECT_EQ(errorOf(r), c.error) << c.body;
    }
    auto taken = call(other, "POST", "/api/segments", R"({"name":"theirs","cidr":"10.77.3.0/24"})");
    EXPECT_EQ(taken.result_int(), 409);
    EXPECT_EQ(json(taken).at("code"), "cidr.taken");
    EXPECT_EQ((names(owner)), (std::vector<std::string>{"office"}));
    EXPECT_TRUE(names(other).empty());

    // Names with control characters or of 10,000 bytes are texts like any
    // other: stored as given, shown escaped.
    const std::string long_name(10000, 'n');
    // A 10,000-byte name goes in and comes back unchanged.
    auto big = create(R"({"name":")" + long_name + R"(","cidr":"10.2.0.0/16"})");
    EXPECT_EQ(big.at("name"), long_name.c_str());
    auto ctl = create(R"({"name":"a\u0001b\u007f<c>","cidr":"10.3.0.0/16"})");
    EXPECT_EQ(ctl.at("name"), "a\x01" "b\x7f<c>");
}

// Covers updates checked directly in the database, the effect of different id lists on the listing
// order, and deletion, which answers 404 the second time.
TEST_F(SegmentsApi, UpdateOrderAndDelete) {
    auto a = create(R"({"name":"a","cidr":"10.1.0.0/16"})");
    auto b = create(R"({"name":"b","cidr":"10.2.0.0/16"})");
    auto c = create(R"({"name":"c","cidr":"10.3.0.0/16"})");
    const std::string ida(a.at("id").as_string()), idb(b.at("id").as_string()), idc(c.at("id").as_string());

    // An update answers 204 with no body, so the result is read straight from `db`. As on create,
    // mtu 9000 is stored as 1400.
    auto up = call("PUT", "/api/segments/" + idb, R"({"name":"bee","mtu":9000,"autoApprove":true})");
    EXPECT_EQ(up.result_int(), 204) << up.body();
    auto seg = db->GetSegment(idb);
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg->Name, "bee");
    EXPECT_EQ(seg->MTU, 1400);
    EXPECT_TRUE(seg->AutoApprove);
    EXPECT_EQ(call("PUT", "/api/segments/" + idb, R"({"name":"","mtu":1500})").result_int(), 400);
    // The body is read before the segment: a bad body answers 400 even for an unknown id.
    EXPECT_EQ(call("PUT", "/api/segments/ffffffffffffffff", "nope").result_int(), 400);
    EXPECT_EQ(db->GetSegment(idb)->Name, "bee");

    // Reordering: full, partial (the rest keep their places), repeated, foreign.
    struct Case {
        std::string ids;
        std::vector<std::string> after;
    };
    // Each case starts from the order the previous case left behind. Duplicate ids are accepted.
    // An unknown id does not fail the request, and `a` still moves to the front. An empty list
    // answers 204 and changes nothing.
    const Case cases[] = {
        {"\"" + idc + "\",\"" + idb + "\",\"" + ida + "\"", {"c", "bee", "a"}},
        {"\"" + ida + "\"", {"a", "c", "bee"}},  // a gets 1 beside c's 1: the names break the tie
        {"\"" + idb + "\",\"" + idb + "\",\"" + ida + "\",\"" + idc + "\"", {"bee", "a", "c"}},
        {"\"0123456789abcdef\",\"" + ida + "\"", {"a", "bee", "c"}},
        {"", {"a", "bee", "c"}},
    };
    for (const auto& cs : cases) {
        auto r = call("PUT", "/api/segments/order", R"({"ids":[)" + cs.ids + "]}");
        EXPECT_EQ(r.result_int(), 204) << cs.ids;
        EXPECT_EQ(names(owner), cs.after) << cs.ids;
    }
    // The ids must be an array of strings: a string or an array of numbers is refused with 400.
    EXPECT_EQ(call("PUT", "/api/segments/order", R"({"ids":"x"})").result_int(), 400);
    EXPECT_EQ(call("PUT", "/api/segments/order", R"({"ids":[1,2]})").result_int(), 400);

    // A successful delete answers 204 with an empty body.
    auto del = call("DELETE", "/api/segments/" + ida);
    EXPECT_EQ(del.result_int(), 204);
    EXPECT_TRUE(del.body().empty());
    EXPECT_EQ(call("DELETE", "/api/segments/" + ida).result_int(), 404);
    EXPECT_EQ((names(owner)), (std::vector<std::string>{"bee", "c"}));
}

// Two auto-approved machines get live relay links. Re-addressing and then deleting the segment
// must each send every link a `bye` with its reason and close it.
TEST_F(SegmentsApi, DeletingAndReaddressingCutLiveMachinesOff) {
    // With autoApprove, enrolment gives the nodes their addresses at once, starting at 10.9.0.1.
    auto seg = create(R"({"name":"office","cidr":"10.9.0.0/24","autoApprove":true})");
    const std::string id(seg.at("id").as_string());
    std::string t1, t2;
    auto n1 = enrol(id, "one", &t1);
    auto n2 = enrol(id, "two", &t2);
    EXPECT_EQ(n1.Address, "10.9.0.1");
    RelayClient c1, c2;
    ASSERT_TRUE(c1.Connect(port, t1)) << c1.refusal().body();
    ASSERT_TRUE(c2.Connect(port, t2)) << c2.refusal().body();
    // Waiting for `hello` on both links makes sure the server has counted them before the online
    // figures are read.
    ASSERT_TRUE(c1.ReadControl("hello"));
    ASSERT_TRUE(c2.ReadControl("hello"));
    auto overview = json(call("GET", "/api/overview")).as_object();
    EXPECT_EQ(overview.at("online"), 2);
    EXPECT_EQ(json(call("GET", "/api/segments")).as_array()[0].at("onlineCount"), 2);

    // A new subnet: every machine is told and its link closes.
    auto re = call("POST", "/api/segments/" + id + "/subnet");
    // This call takes no body; the server picks the new subnet and returns it.
    ASSERT_EQ(re.result_int(), 200) << re.body();
    const std::string cidr(json(re).at("cidr").as_string());
    EXPECT_NE(cidr, "10.9.0.0/24");
    for (auto* c : {&c1, &c2}) {
        auto bye = c->ReadControl("bye");
        ASSERT_TRUE(bye);
        EXPECT_EQ(bye->Reason, "this network was given a different subnet");
        EXPECT_TRUE(c->WaitClosed());
    }
    // The machines took the new subnet's first addresses.
    const std::string net = cidr.substr(0, cidr.rfind('.'));
    std::set<std::string> addresses{db->GetNode(n1.ID)->Address, db->GetNode(n2.ID)->Address};
    EXPECT_EQ(addresses, (std::set<std::string>{net + ".1", net + ".2"}));

    // The same tokens connect again after re-addressing, so node tokens survive a new subnet.
    RelayClient d1, d2;
    ASSERT_TRUE(d1.Connect(port, t1));
    ASSERT_TRUE(d2.Connect(port, t2));
    ASSERT_TRUE(d1.ReadControl("hello"));
    ASSERT_TRUE(d2.ReadControl("hello"));
    EXPECT_EQ(call("DELETE", "/api/segments/" + id).result_int(), 204);
    for (auto* c : {&d1, &d2}) {
        auto bye = c->ReadControl("bye");
        ASSERT_TRUE(bye);
        EXPECT_EQ(bye->Reason, "the segment was deleted");
        EXPECT_TRUE(c->WaitClosed());
    }
    // Deleting the segment also removes its nodes, both from the overview counts and from `db`.
    auto after = json(call("GET", "/api/overview")).as_object();
    EXPECT_EQ(after.at("segments"), 0);
    EXPECT_EQ(after.at("nodes"), 0);
    EXPECT_EQ(after.at("online"), 0);
    EXPECT_FALSE(db->GetNode(n2.ID));
}

// Covers an invitation's defaults, expiry in days, list order, revocation through loosely written
// codes, and deletion.
TEST_F(SegmentsApi, InvitationLife) {
    const std::string id(create(R"({"name":"office","cidr":"10.9.0.0/24"})").at("id").as_string());
    const std::string base = "/api/segments/" + id + "/invites";
    // The note is trimmed. A maxUses of 0 and expiresDays of 0 come back as 0 in `maxUses` and
    // `expiresAt`.
    auto plain = call("POST", base, R"({"note":"  for the printer ","maxUses":0,"expiresDays":0})");
    ASSERT_EQ(plain.result_int(), 200) << plain.body();
    auto p = json(plain).as_object();
    EXPECT_EQ(p.at("note"), "for the printer");
    EXPECT_EQ(p.at("maxUses"), 0);
    EXPECT_EQ(p.at("expiresAt"), 0);
    EXPECT_EQ(p.at("segmentId"), id.c_str());
    EXPECT_EQ(p.at("revoked"), false);
    const std::string code(p.at("code").as_string());
    // 18 is the length of a display form such as ORB-ABCD-EFGH-2345: the prefix, three groups of
    // four, and two dashes (4 + 12 + 2).
    EXPECT_EQ(code.size(), 18u);
    EXPECT_EQ(code.substr(0, 4), "ORB-");

    // A negative day count gives the same `expiresAt` of 0 as zero days.
    EXPECT_EQ(json(call("POST", base, R"({"expiresDays":-3})")).at("expiresAt"), 0);
    auto dated = json(call("POST", base, R"({"maxUses":2,"expiresDays":7})")).as_object();
    const int64_t expires = dated.at("expiresAt").as_int64();
    // Seven calendar days: 7 × 24 hours, give or take a change of summer time.
    EXPECT_NEAR(static_cast<double>(expires - dated.at("createdAt").as_int64()), 7 * 86400.0, 3600.0);
    EXPECT_EQ(dated.at("maxUses"), 2);
    // A wrong field type and a non-object body are both refused, and neither adds an invitation.
    // That is why the list holds 3.
    EXPECT_EQ(call("POST", base, R"({"maxUses":"many"})").result_int(), 400);
    EXPECT_EQ(call("POST", base, "[]").result_int(), 400);

    // The three invitations are `plain`, the -3 day one, and `dated`. Newest first puts `plain`
    // last.
    auto list = json(call("GET", base)).as_array();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].at("code"), code.c_str());  // newest first
    for (const auto& inv : list) EXPECT_FALSE(inv.as_object().contains("Code"));

    // Revoke in any form that normalises to the code; again; then delete.
    std::string loose;
    // A lower-case copy of the whole code, prefix included, still finds the invitation.
    for (char c : code) loose.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    EXPECT_EQ(call("POST", "/api/invites/" + loose + "/revoke").result_int(), 204);
    EXPECT_TRUE(db->LookupInviteAny(code)->Revoked);
    // Revoking an invitation that is already revoked answers 204 again.
    EXPECT_EQ(call("POST", "/api/invites/" + code + "/revoke").result_int(), 204);
    // Without its `ORB-` prefix the code still finds the invitation. The DELETE that follows gets
    // 404 because it is gone.
    EXPECT_EQ(call("DELETE", "/api/invites/" + code.substr(4)).result_int(), 204);
    EXPECT_EQ(call("DELETE", "/api/invites/" + code).result_int(), 404);
    EXPECT_EQ(json(call("GET", base)).as_array().size(), 2u);
}

// Checks `inviteExpiry` directly against a fixed starting time.
TEST(InviteExpiry, CalendarDays) {
    // Zero or negative day counts give 0, the value the API returns for an invitation that never
    // expires.
    EXPECT_EQ(api::inviteExpiry(1'700'000'000, 0), 0);
    EXPECT_EQ(api::inviteExpiry(1'700'000'000, -5), 0);
    EXPECT_NEAR(static_cast<double>(api::inviteExpiry(1'700'000'000, 30) - 1'700'000'000), 30 * 86400.0, 3600.0);
    // Absurd day counts neither overflow nor wrap into the past.
    EXPECT_GT(api::inviteExpiry(1'700'000'000, INT64_MAX), 1'700'000'000);
    EXPECT_GT(api::inviteExpiry(1'700'000'000, 2'147'483'647), 1'700'000'000);
}
