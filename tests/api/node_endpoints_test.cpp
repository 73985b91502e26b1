// What a node meets: enrolment and rejoin, the configuration poll, the
// adapter report, leaving, and the refusals of the relay link.

#include "api_fixture.hpp"
#include "core/json.hpp"

using namespace orblat;
using orblat::testing::ApiFixture;
using orblat::testing::HttpResponse;

namespace {

class NodeApi : public ApiFixture {
protected:
    void SetUp() override {
        // The base set-up runs first because the store and server used below come from it.
        ApiFixture::SetUp();
        auto u = db->CreateUser("owner@example.org", "secret-password");
        ASSERT_TRUE(u) << u.error().text();
        user_id = u->user.ID;
        auto seg = db->CreateSegment(user_id, "office", "10.77.0.0/16", 1400, false);
        ASSERT_TRUE(seg) << seg.error().text();
        segment = *seg;
        // A use limit of 0 still lets EnrolPollApproveAdapterLeave enrol through this invitation
        // three times, whereas OneUseInvitationAndLimiter passes 1 to get a single use.
        auto inv = db->CreateInvite(segment.ID, "", 0, 0);
        ASSERT_TRUE(inv);
        invite = inv->Display;
    }

    HttpResponse enroll(const std::string& body) { return post("/api/v1/enroll", body); }
    // Always protocol 1 and platform linux. `extra` is pasted in unescaped just before the closing
    // brace, so it must begin with a comma: `,"segment":"ffffffffffffffff"` yields
    // `..."hwid":"hw-1","segment":"ffffffffffffffff"}`.
    std::string enrollBody(const std::string& code, const std::string& hwid, const std::string& extra = "") {
        return R"({"protocol":1,"invite":")" + code + R"(","name":"pc","platform":"linux","version":"1.0.0","hwid":")" +
               hwid + "\"" + extra + "}";
    }
    // boost::json throws when the body is not JSON or not an object, and that fails the test at
    // the call.
    static boost::json::object obj(const HttpResponse& r) { return boost::json::parse(r.body()).as_object(); }
    // The scheme goes out as "Bearer" in this case; a lower-case "bearer" is refused with 401
    // further down.
    HttpResponse config(const std::string& token) { return get("/api/v1/config", {{"Authorization", "Bearer " + token}}); }

    std::string user_id;
    store::Segment segment;
    std::string invite;
};

}  // namespace

// Each refusal is checked for status and exact error text. Protocol 2 with invite "x" gets 400,
// not 403, so the version is checked before the invitation. A body with a segment and no
// invitation is treated as a rejoin and refused.
TEST_F(NodeApi, EnrolmentRefusals) {
    struct Case { std::string body; int status; std::string error; };
    const Case cases[] = {
        {R"({"protocol":1,"invite":"","segment":""})", 403, "the invitation code is not valid"},
        {R"({"protocol":1,"invite":"ORB-AAAA-BBBB-CCCC"})", 403, "the invitation code is not valid"},
        {R"({"protocol":2,"invite":"x"})", 400, "this client speaks a different protocol version; update it"},
        {"not json", 400, "the request body is not valid JSON"},
        {R"({"protocol":1,"segment":"ffffffffffffffff"})", 403, "this machine cannot rejoin that segment"},
    };
    for (const auto& c : cases) {
        auto r = enroll(c.body);
        EXPECT_EQ(r.result_int(), c.status) << c.body;
        EXPECT_EQ(obj(r).at("error"), c.error.c_str()) << c.body;
    }
}

TEST_F(NodeApi, EnrolPollApproveAdapterLeave) {
    // The invitation wins over a "segment" sent beside it.
    auto first = enroll(enrollBody(invite, "hw-1", R"(,"segment":"ffffffffffffffff")"));
    ASSERT_EQ(first.result_int(), 200) << first.body();
    auto a = obj(first);
    EXPECT_EQ(a.at("segmentId"), segment.ID.c_str());
    EXPECT_EQ(a.at("segment"), "office");
    EXPECT_EQ(a.at("state"), "pending");
    const std::string id(a.at("nodeId").as_string()), token1(a.at("nodeToken").as_string());

    // The same machine again: same record, new token, the old one stops working.
    auto again = obj(enroll(enrollBody(invite, "hw-1")));
    // The same hwid on the same invitation gets the existing node id and a new token, and from
    // then on the first token gets 401.
    EXPECT_EQ(again.at("nodeId"), id.c_str());
    const std::string token(again.at("nodeToken").as_string());
    EXPECT_NE(token, token1);
    EXPECT_EQ(config(token1).result_int(), 401);
    EXPECT_EQ(obj(config(token1)).at("error"), "unknown node credentials");
    EXPECT_EQ(get("/api/v1/config", {{"Authorization", "bearer " + token}}).result_int(), 401);
    auto invites = db->ListInvites(segment.ID);
    ASSERT_TRUE(invites);
    // Both enrolments count as uses of the invitation, the rejoin included.
    EXPECT_EQ(invites->at(0).Uses, 2);

    auto pending = obj(config(token));
    // Until approval the poll answers with the state and a 5-second interval, and with no address.
    EXPECT_EQ(pending.at("pollSeconds"), 5);
    EXPECT_FALSE(pending.contains("address"));
    EXPECT_EQ(pending.at("state"), "pending");

    // The stream refuses a node that is not approved.
    auto refused = get("/api/v1/stream", {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(refused.result_int(), 403);
    EXPECT_EQ(obj(refused).at("error"), "this node has not been approved");

    // An empty result means success, so a returned error fails the assertion.
    ASSERT_FALSE(db->SetNodeState(id, "approved", ""));
    auto approved = obj(config(token));
    EXPECT_FALSE(approved.contains("pollSeconds"));
    // Prefix 16 and MTU 1400 come from the segment made in SetUp. Approval adds an address and a
    // MAC and drops pollSeconds.
    EXPECT_EQ(approved.at("segment").at("prefix"), 16);
    EXPECT_EQ(approved.at("mtu"), 1400);
    EXPECT_FALSE(approved.at("address").as_string().empty());
    EXPECT_FALSE(approved.at("mac").as_string().empty());

    // A second machine reports the first one's MAC: the store refuses it.
    auto other = obj(enroll(enrollBody(invite, "hw-2")));
    const std::string other_token(other.at("nodeToken").as_string());
    ASSERT_FALSE(db->SetNodeState(std::string(other.at("nodeId").as_string()), "approved", ""));
    // The first node's peers list holds just the second node, shown offline.
    auto peers = obj(config(token)).at("peers").as_array();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].at("online"), false);
    auto clash = post("/api/v1/adapter", R"({"mac":")" + std::string(approved.at("mac").as_string()) + R"("})",
                      {{"Authorization", "Bearer " + other_token}});
    // The MAC already belongs to the first node, hence 409. A fresh MAC with a version report then
    // succeeds with 204.
    EXPECT_EQ(clash.result_int(), 409);
    auto fine = post("/api/v1/adapter", R"({"mac":"02:11:22:33:44:55","version":"1.0.1"})",
                     {{"Authorization", "Bearer " + other_token}});
    EXPECT_EQ(fine.result_int(), 204) << fine.body();

    // Blocked: the poll still answers with the state and reason.
    ASSERT_FALSE(db->SetNodeState(id, "blocked", "lost laptop"));
    auto blocked = obj(config(token));
    EXPECT_EQ(blocked.at("state"), "blocked");
    EXPECT_EQ(blocked.at("reason"), "lost laptop");
    EXPECT_EQ(get("/api/v1/stream", {{"Authorization", "Bearer " + token}}).result_int(), 403);

    // Leaving takes an empty body, and the token is dead afterwards (401).
    auto left = post("/api/v1/leave", "", {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(left.result_int(), 204);
    EXPECT_EQ(config(token).result_int(), 401);
}

// Attempts 1 and 2 are the enrolments above, and the loop makes attempts 3 to 21. The last one,
// the 21st, over the 20 allowed, must be 429. The loop's bodies carry no invitation, so the
// limiter answers before an invitation refusal would.
TEST_F(NodeApi, OneUseInvitationAndLimiter) {
    auto inv = db->CreateInvite(segment.ID, "", 1, 0);
    ASSERT_TRUE(inv);
    EXPECT_EQ(enroll(enrollBody(inv->Display, "a")).result_int(), 200);
    auto second = enroll(enrollBody(inv->Display, "b"));
    EXPECT_EQ(second.result_int(), 403);
    // 20 attempts per address per minute; two were made above.
    int last = 0;
    for (int i = 0; i < 19; ++i) last = enroll(R"({"protocol":1})").result_int();
    EXPECT_EQ(last, 429);
    EXPECT_EQ(obj(enroll(R"({"protocol":1})")).at("error"), "too many attempts, try again shortly");
}
