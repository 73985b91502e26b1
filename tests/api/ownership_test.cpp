// The ownership rule: every route that names a segment, an invitation or a
// machine answers another account's object exactly as one that does not
// exist, and changes nothing.

#include <regex>

#include "console_fixture.hpp"
#include "store/errors.hpp"

using namespace orblat;
using orblat::testing::ConsoleFixture;
using orblat::testing::HttpResponse;
using orblat::testing::Fetch;

namespace {

// Two accounts from the base fixture, owner and other, each get a segment and a pending machine.
// Other also gets an invitation with note "theirs" and five uses, whose Display code routes
// receive.
class Ownership : public ConsoleFixture {
protected:
    void SetUp() override {
        ConsoleFixture::SetUp();
        // After a fatal failure in the base set-up the accounts are unusable, so nothing more is
        // built.
        if (HasFatalFailure()) return;
        auto mine = db->CreateSegment(owner.id, "mine", "10.10.0.0/16", 1400, false);
        auto theirs = db->CreateSegment(other.id, "theirs", "10.20.0.0/16", 1400, false);
        ASSERT_TRUE(mine && theirs);
        my_segment = mine->ID;
        their_segment = theirs->ID;
        my_node = enrol(my_segment, "mypc").ID;
        their_node = enrol(their_segment, "theirpc").ID;
        auto inv = db->CreateInvite(their_segment, "theirs", 5, 0);
        ASSERT_TRUE(inv);
        their_invite = inv->Display;
    }

    std::string my_segment, their_segment, my_node, their_node, their_invite;
};

// Replaces every occurrence of each key, taking keys in the map's sorted order. For example,
// "/api/nodes/{node}/move" with {"{node}", "abc"} becomes "/api/nodes/abc/move". "{seg}" is not a
// substring of "{my-seg}", so the keys do not clash.
std::string fill(std::string s, const std::map<std::string, std::string>& values) {
    for (const auto& [k, v] : values) {
        for (size_t at; (at = s.find(k)) != std::string::npos;) s.replace(at, k.size(), v);
    }
    return s;
}

}  // namespace

// Owner calls each route with four subjects. Every answer must be 404 with a body byte for byte
// equal to the first, so a foreign object cannot be told from a missing or malformed one; the
// store must also be unchanged afterwards.
TEST_F(Ownership, ForeignObjectsAnswerAsMissingOnes) {
    struct Route {
        std::string method, path, body;
    };
    // {seg}, {inv} and {node} are the object under test; {my-seg} and
    // {my-node} are the caller's own.
    const Route routes[] = {
        {"PUT", "/api/segments/{seg}", R"({"name":"taken over","mtu":1400})"},
        {"DELETE", "/api/segments/{seg}", ""},
        {"POST", "/api/segments/{seg}/subnet", ""},
        {"GET", "/api/segments/{seg}/invites", ""},
        {"POST", "/api/segments/{seg}/invites", R"({"note":"mine now"})"},
        {"GET", "/api/segments/{seg}/nodes", ""},
        {"POST", "/api/invites/{inv}/revoke", ""},
        {"DELETE", "/api/invites/{inv}", ""},
        {"GET", "/api/nodes/{node}/connections", ""},
        {"POST", "/api/nodes/{node}/approve", ""},
        {"POST", "/api/nodes/{node}/block", R"({"reason":"mine"})"},
        {"POST", "/api/nodes/{node}/rename", R"({"name":"stolen","note":"n","tag":"t"})"},
        {"POST", "/api/nodes/{node}/color", R"({"color":"#ff0000"})"},
        {"POST", "/api/nodes/{node}/notify", R"({"telegram":true,"mail":true})"},
        {"POST", "/api/nodes/{node}/move", R"({"segmentId":"{my-seg}"})"},
        {"DELETE", "/api/nodes/{node}", ""},
        // The caller's own machine into a segment that is not the caller's.
        {"POST", "/api/nodes/{my-node}/move", R"({"segmentId":" {seg} "})"},
    };
    // The owner's own revoke below succeeds with this lower-cased code, so a foreign invitation
    // must also answer as missing in that spelling.
    auto lower_invite = their_invite;
    // The cast through unsigned char keeps std::tolower defined for bytes above 127.
    for (auto& c : lower_invite) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Subject {
        std::string label;
        std::map<std::string, std::string> values;
    };
    const Subject foreign{"another account's",
                          {{"{seg}", their_segment}, {"{inv}", their_invite}, {"{node}", their_node}}};
    const Subject foreign_lower{"another account's, code in lower case",
                                {{"{seg}", their_segment}, {"{inv}", lower_invite}, {"{node}", their_node}}};
    // Values that match nothing: ids of 16 hex digits and an unused invitation code.
    const Subject missing{"unknown", {{"{seg}", "0123456789abcdef"}, {"{inv}", "ORB-AAAA-BBBB-CCCC"}, {"{node}", "fedcba9876543210"}}};
    // Percent escapes and a 300-character id must give that same 404 body too.
    const Subject malformed{"malformed", {{"{seg}", "no%20such"}, {"{inv}", "%27%3B--"}, {"{node}", std::string(300, 'z')}}};
    const std::map<std::string, std::string> own{{"{my-seg}", my_segment}, {"{my-node}", my_node}};

    for (const auto& r : routes) {
        std::vector<std::pair<std::string, HttpResponse>> answers;
        // The foreign subject comes first, so answers.front() is the foreign answer that every
        // other body is compared with.
        for (const auto* s : {&foreign, &foreign_lower, &missing, &malformed}) {
            const auto path = fill(fill(r.path, own), s->values);
            const auto body = fill(fill(r.body, own), s->values);
            answers.emplace_back(s->label, call(owner, r.method, path, body));
        }
        for (const auto& [label, a] : answers) {
            EXPECT_EQ(a.result_int(), 404) << r.method << " " << r.path << " (" << label << "): " << a.body();
            EXPECT_EQ(a.body(), answers.front().second.body()) << r.method << " " << r.path << " (" << label << ")";
        }
        // One text check covers all four answers, since every body equals the first.
        EXPECT_EQ(errorOf(answers.front().second), "not found") << r.method << " " << r.path;
    }

    // Nothing of the other account changed, and the caller's machine stayed home.
    auto seg = db->GetSegment(their_segment);
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg->Name, "theirs");
    EXPECT_EQ(seg->CIDR, "10.20.0.0/16");
    auto invites = db->ListInvites(their_segment);
    ASSERT_TRUE(invites);
    ASSERT_EQ(invites->size(), 2u);  // the machine's own and the one above
    for (const auto& inv : *invites) EXPECT_FALSE(inv.Revoked);
    auto node = db->GetNode(their_node);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->Name, "theirpc");
    EXPECT_EQ(node->State, "pending");
    EXPECT_EQ(node->Color, "");
    EXPECT_FALSE(node->NotifyTelegram || node->NotifyMail);
    EXPECT_EQ(node->SegmentID, their_segment);
    // Moving the caller's machine into the foreign segment changed nothing either.
    auto mine = db->GetNode(my_node);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->SegmentID, my_segment);

    // The owner itself reaches every one of them.
    EXPECT_EQ(call(other, "GET", "/api/segments/" + their_segment + "/nodes").result_int(), 200);
    EXPECT_EQ(call(other, "POST", "/api/invites/" + lower_invite + "/revoke").result_int(), 204);
    EXPECT_EQ(call(other, "GET", "/api/nodes/" + their_node + "/connections").result_int(), 200);
}

// Owner sees just its own segment, without the owning user's id. Other's overview counts one
// segment and one machine, still pending.
TEST_F(Ownership, ListsShowOnlyTheAccountsOwn) {
    auto list = json(call(owner, "GET", "/api/segments")).as_array();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].at("id"), my_segment.c_str());
    EXPECT_FALSE(list[0].as_object().contains("userId"));
    auto overview = json(call(other, "GET", "/api/overview")).as_object();
    EXPECT_EQ(overview.at("segments"), 1);
    EXPECT_EQ(overview.at("nodes"), 1);
    EXPECT_EQ(overview.at("pending"), 1);

    // Reordering with the other account's ids moves nothing of theirs.
    auto zeta = db->CreateSegment(other.id, "zeta", "10.30.0.0/16", 1400, false);
    ASSERT_TRUE(zeta);
    // The request names other's segments and an unknown id and is accepted with 204, yet other's
    // order stays "theirs" before "zeta".
    auto r = call(owner, "PUT", "/api/segments/order",
                  R"({"ids":[")" + zeta->ID + R"(","ffffffffffffffff",")" + their_segment + R"("]})");
    EXPECT_EQ(r.result_int(), 204) << r.body();
    auto theirs = json(call(other, "GET", "/api/segments")).as_array();
    ASSERT_EQ(theirs.size(), 2u);
    EXPECT_EQ(theirs[0].at("name"), "theirs");
    EXPECT_EQ(theirs[1].at("name"), "zeta");
}

// Every route answers 401 "please sign in" even with an id of "x", so sign-in is checked before
// any lookup.
TEST_F(Ownership, WithoutSessionEveryRouteAsksToSignIn) {
    const std::pair<std::string, std::string> routes[] = {
        {"GET", "/api/overview"},
        {"GET", "/api/segments"},
        {"POST", "/api/segments"},
        {"GET", "/api/segments/" + std::string("x") + "/nodes"},
        {"POST", "/api/nodes/" + std::string("x") + "/approve"},
        {"DELETE", "/api/invites/ORB-AAAA-BBBB-CCCC"},
        {"GET", "/api/notifications"},
    };
    for (const auto& [method, path] : routes) {
        auto r = Fetch(port, method, path);
        EXPECT_EQ(r.result_int(), 401) << method << " " << path;
        EXPECT_EQ(errorOf(r), "please sign in") << method << " " << path;
    }
    // A session of another kind is no user session.
    auto admin = db->CreateSession("", "admin", std::chrono::hours(1));
    ASSERT_TRUE(admin);
    EXPECT_EQ(Fetch(port, "GET", "/api/segments", {{"Cookie", "orblat_session=" + *admin}}).result_int(), 401);
}
