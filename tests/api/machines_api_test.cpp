// The owner's decisions about machines through the real server, and what a
// live machine learns of them at once over its relay link.

#include <thread>

#include "console_fixture.hpp"
#include "store/connection.hpp"
#include "support/relay_client.hpp"

using namespace orblat;
using orblat::testing::ConsoleFixture;
using orblat::testing::HttpResponse;
using orblat::testing::RelayClient;

namespace {

class MachinesApi : public ConsoleFixture {
protected:
    void SetUp() override {
        ConsoleFixture::SetUp();
        if (HasFatalFailure()) return;
        auto seg = db->CreateSegment(owner.id, "office", "10.5.0.0/24", 1400, false);
        ASSERT_TRUE(seg);
        office = seg->ID;
    }

    HttpResponse act(const std::string& node_id, const std::string& action, const std::string& body = "") {
        return call("POST", "/api/nodes/" + node_id + "/" + action, body);
    }
    // A non-array response (an error object) becomes an empty array. as_array would throw on it,
    // and an empty array lets size checks fail plainly instead.
    boost::json::array list(const std::string& segment_id) {
        auto v = json(call("GET", "/api/segments/" + segment_id + "/nodes"));
        return v.is_array() ? v.as_array() : boost::json::array();
    }
    // An approved machine with its link open and its greeting read.
    store::Node live(const std::string& segment_id, const std::string& name, RelayClient& client) {
        // The machine is approved directly in the store; SetNodeState returns no error on success,
        // hence EXPECT_FALSE. The link uses the token issued at enrolment. The greeting is
        // consumed so that the caller's next ReadControl sees "peers" or "bye".
        std::string token;
        auto n = enrol(segment_id, name, &token);
        EXPECT_FALSE(db->SetNodeState(n.ID, "approved", ""));
        EXPECT_TRUE(client.Connect(port, token)) << client.refusal().body();
        EXPECT_TRUE(client.ReadControl("hello"));
        return n;
    }
    // Peer names in the next "peers" message.
    std::vector<std::string> nextPeers(RelayClient& c) {
        // An absent message yields an empty vector, and the EXPECT_TRUE above records the failure.
        std::vector<std::string> out;
        auto m = c.ReadControl("peers");
        EXPECT_TRUE(m);
        if (m) {
            for (const auto& p : m->Peers) out.push_back(p.Name);
        }
        return out;
    }

    std::string office;
};

}  // namespace

TEST_F(MachinesApi, ListShowsLiveFigures) {
    enrol(office, "Zeta");
    enrol(office, "alpha");
    RelayClient link;
    auto beta = live(office, "beta", link);

    auto nodes = list(office);
    ASSERT_EQ(nodes.size(), 3u);
    // Names sort without regard to case: alpha, beta, Zeta.
    EXPECT_EQ(nodes[0].at("name"), "alpha");  // by name, letter case aside
    EXPECT_EQ(nodes[1].at("name"), "beta");
    EXPECT_EQ(nodes[2].at("name"), "Zeta");
    for (const auto& n : nodes) {
        const auto& o = n.as_object();
        const bool is_beta = o.at("id") == beta.ID.c_str();
        EXPECT_EQ(o.at("online").as_bool(), is_beta);
        // Only the connected machine is online and has connectedAt. Hardware id, SSH secret and
        // token never appear in the list. Offline rows carry no rates or system report.
        EXPECT_EQ(o.contains("connectedAt"), is_beta);
        EXPECT_FALSE(o.contains("hwid") || o.contains("sshSecret") || o.contains("token"));
        if (!is_beta) {
            EXPECT_FALSE(o.contains("rxRate") || o.contains("txRate") || o.contains("sys"));
        }
    }

    // The machine's system report reaches the list.
    ASSERT_TRUE(link.SendText(R"({"t":"sysinfo","sys":{"osName":"Debian 12","memTotal":1000,"memUsed":500,"cpuPct":3.5,"at":1}})"));
    boost::json::object beta_row;
    // The report arrives over the link asynchronously, so the list is polled up to 200 times at 10
    // ms intervals, about 2 s.
    for (int i = 0; i < 200; ++i) {
        for (const auto& n : list(office)) {
            if (n.at("id") == beta.ID.c_str()) beta_row = n.as_object();
        }
        if (beta_row.contains("sys")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(beta_row.contains("sys")) << boost::json::serialize(beta_row);
    EXPECT_EQ(beta_row.at("sys").at("memTotal"), 1000);

    link.Close();
    ASSERT_TRUE(link.WaitClosed());
    // Index 1 is beta by the name order above. The poll waits until the server has noticed the
    // closed link.
    for (int i = 0; i < 200 && list(office)[1].at("online").as_bool(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(list(office)[1].at("online").as_bool());

    auto log = json(call("GET", "/api/nodes/" + beta.ID + "/connections")).as_object();
    EXPECT_EQ(log.at("node"), "beta");
    EXPECT_EQ(log.at("address"), beta.Address.c_str());
    ASSERT_EQ(log.at("connections").as_array().size(), 1u);
    EXPECT_EQ(log.at("connections").as_array()[0].at("nodeId"), beta.ID.c_str());
}

// The injected clock starts at 1000 and ticks once per connection, so the 205 connections open at
// 1000..1204. Keeping the newest 200, newest first, leaves 1204 down to 1005. An empty close
// reason is omitted from the row.
TEST_F(MachinesApi, ConnectionLogKeepsTheNewest200) {
    auto n = enrol(office, "busy");
    int64_t t = 1000;
    db->SetClock([&t] { return t; });
    for (int i = 0; i < 205; ++i, ++t) {
        auto id = db->OpenConnection(n.ID, "192.0.2.1");
        ASSERT_TRUE(id);
        db->CloseConnection(*id, 1, 2, "");
    }
    auto log = json(call("GET", "/api/nodes/" + n.ID + "/connections")).as_object();
    const auto& rows = log.at("connections").as_array();
    ASSERT_EQ(rows.size(), 200u);
    EXPECT_EQ(rows[0].at("connectedAt"), 1204);  // newest first
    EXPECT_EQ(rows[199].at("connectedAt"), 1005);
    EXPECT_FALSE(rows[0].as_object().contains("reason"));
}

TEST_F(MachinesApi, ApproveLetsTheMachineInAndPeersLearnAtOnce) {
    RelayClient first;
    live(office, "first", first);
    // The first machine is alone, so its initial peers list is empty.
    EXPECT_EQ(nextPeers(first), std::vector<std::string>{});
    std::string token;
    auto waiting = enrol(office, "second", &token);
    RelayClient second;
    // A machine still awaiting approval is refused at connect with a 403.
    EXPECT_FALSE(second.Connect(port, token));
    EXPECT_EQ(second.refusal().result_int(), 403);

    auto r = act(waiting.ID, "approve");
    EXPECT_EQ(r.result_int(), 204) << r.body();
    EXPECT_TRUE(r.body().empty());
    // Approval immediately pushes a peers message naming the new machine to the live one.
    EXPECT_EQ(nextPeers(first), std::vector<std::string>{"second"});
    EXPECT_EQ(db->GetNode(waiting.ID)->State, "approved");
    ASSERT_TRUE(second.Connect(port, token)) << second.refusal().body();
    EXPECT_TRUE(second.ReadControl("hello"));
}

TEST_F(MachinesApi, BlockClosesTheLinkWithItsReason) {
    struct Case {
        std::string body, reason;
    };
    // An empty body, an unparseable body and an empty reason all fall back to the default reason.
    // A given reason is sent in "bye" before the link closes and is stored with the blocked state.
    const Case cases[] = {
        {"", "blocked by the administrator"},
        {"not json", "blocked by the administrator"},
        {R"({"reason":""})", "blocked by the administrator"},
        {R"({"reason":"lost laptop"})", "lost laptop"},
    };
    int i = 0;
    for (const auto& c : cases) {
        RelayClient link;
        // Each case uses a fresh machine, m0..m3, with its own link.
        auto n = live(office, "m" + std::to_string(i++), link);
        auto r = act(n.ID, "block", c.body);
        EXPECT_EQ(r.result_int(), 204) << c.body << ": " << r.body();
        auto bye = link.ReadControl("bye", std::chrono::seconds(2));
        ASSERT_TRUE(bye) << c.body;
        EXPECT_EQ(bye->Reason, c.reason);
        EXPECT_TRUE(link.WaitClosed(std::chrono::seconds(2)));
        auto stored = db->GetNode(n.ID);
        EXPECT_EQ(stored->State, "blocked");
        EXPECT_EQ(stored->Reason, c.reason);
    }
    // Approving again clears the reason.
    auto blocked = db->ListNodes(office)->front();
    EXPECT_EQ(act(blocked.ID, "approve").result_int(), 204);
    EXPECT_EQ(db->GetNode(blocked.ID)->Reason, "");
}

TEST_F(MachinesApi, RenameColourAndNotices) {
    RelayClient watcher;
    live(office, "watcher", watcher);
    // The pending peers message is read and discarded so that the rename's message is the next
    // one.
    EXPECT_TRUE(watcher.ReadControl("peers"));
    auto n = enrol(office, "pc");
    ASSERT_FALSE(db->SetNodeState(n.ID, "approved", ""));

    // The note is trimmed and its tab and newline become single spaces: "  by the\tdoor \n" gives
    // "by the door".
    auto r = act(n.ID, "rename", R"({"name":"printer","note":"  by the\tdoor \n","tag":"office"})");
    EXPECT_EQ(r.result_int(), 204) << r.body();
    EXPECT_EQ(nextPeers(watcher), std::vector<std::string>{"printer"});
    auto stored = db->GetNode(n.ID);
    EXPECT_EQ(stored->Name, "printer");
    EXPECT_EQ(stored->Note, "by the door");
    EXPECT_EQ(stored->Tag, "office");
    // Another machine's name is made unique rather than refused.
    EXPECT_EQ(act(n.ID, "rename", R"({"name":"watcher"})").result_int(), 204);
    EXPECT_NE(db->GetNode(n.ID)->Name, "watcher");

    struct Bad {
        std::string body;
        std::string error;
    };
    // Each bad name is refused with a 400 and its message. A number where a string is expected is
    // reported as invalid JSON. The stored name is unchanged afterwards.
    const Bad bad[] = {
        {R"({"name":""})", "the computer needs a name"},
        {R"({"name":"a\u0007b"})", "the name may hold only Latin letters, digits, hyphen, underscore and dot — \"\\a\" cannot be used"},
        {R"({"name":")" + std::string(10000, 'x') + R"("})", "the name is too long: 63 characters at most"},
        {R"({"name":7})", "the request body is not valid JSON"},
    };
    const std::string before = db->GetNode(n.ID)->Name;
    for (const auto& b : bad) {
        auto a = act(n.ID, "rename", b.body);
        EXPECT_EQ(a.result_int(), 400) << b.body.substr(0, 40);
        EXPECT_EQ(errorOf(a), b.error) << b.body.substr(0, 40);
    }
    EXPECT_EQ(db->GetNode(n.ID)->Name, before);
    // A note of 10,000 bytes with control characters is cleaned, not refused.
    EXPECT_EQ(act(n.ID, "rename", R"({"name":"printer","note":")" + std::string(10000, 'y') + R"(\u0000"})").result_int(), 204);
    EXPECT_LE(db->GetNode(n.ID)->Note.size(), 120u);

    // A colour is stored in lowercase. "red" is refused with the store's message and the old
    // colour kept. An empty string clears the colour.
    EXPECT_EQ(act(n.ID, "color", R"({"color":"#FF8800"})").result_int(), 204);
    EXPECT_EQ(db->GetNode(n.ID)->Color, "#ff8800");
    auto red = act(n.ID, "color", R"({"color":"red"})");
    EXPECT_EQ(red.result_int(), 400);
    EXPECT_EQ(errorOf(red), "store: a colour is #rrggbb, or nothing at all");
    EXPECT_EQ(db->GetNode(n.ID)->Color, "#ff8800");
    EXPECT_EQ(act(n.ID, "color", R"({"color":""})").result_int(), 204);
    EXPECT_EQ(db->GetNode(n.ID)->Color, "");

    EXPECT_EQ(act(n.ID, "notify", R"({"telegram":true,"mail":false})").result_int(), 204);
    EXPECT_TRUE(db->GetNode(n.ID)->NotifyTelegram);
    EXPECT_FALSE(db->GetNode(n.ID)->NotifyMail);
    // A field missing from the body is stored as false, which is why telegram goes back off. A
    // non-boolean value gets a 400.
    EXPECT_EQ(act(n.ID, "notify", R"({"mail":true})").result_int(), 204);
    EXPECT_FALSE(db->GetNode(n.ID)->NotifyTelegram);
    EXPECT_TRUE(db->GetNode(n.ID)->NotifyMail);
    EXPECT_EQ(act(n.ID, "notify", R"({"mail":"yes"})").result_int(), 400);
}

TEST_F(MachinesApi, MoveKeepsTheIdAndTakesANewAddress) {
    // lab already has a "pc", and tiny's /30 already holds two machines, so it is full.
    auto lab = db->CreateSegment(owner.id, "lab", "10.6.0.0/24", 1400, false);
    auto tiny = db->CreateSegment(owner.id, "tiny", "10.7.0.0/30", 1400, false);
    ASSERT_TRUE(lab && tiny);
    enrol(lab->ID, "pc");  // its name is taken in the target
    enrol(tiny->ID, "t1");
    enrol(tiny->ID, "t2");  // a /30 holds two machines: full

    RelayClient link;
    auto n = live(office, "pc", link);

    // The refusals are 409 with code "move.same" for the current segment, 400 for a full segment,
    // 404 for an empty id and 400 for malformed JSON. None of them changes the segment.
    auto same = act(n.ID, "move", R"({"segmentId":")" + office + R"("})");
    EXPECT_EQ(same.result_int(), 409);
    EXPECT_EQ(json(same).at("code"), "move.same");
    EXPECT_EQ(errorOf(same), "the machine is already in that segment");
    auto full = act(n.ID, "move", R"({"segmentId":")" + tiny->ID + R"("})");
    EXPECT_EQ(full.result_int(), 400);
    EXPECT_EQ(errorOf(full), "store: no free address in the segment");
    EXPECT_EQ(act(n.ID, "move", R"({"segmentId":""})").result_int(), 404);
    EXPECT_EQ(act(n.ID, "move", "{").result_int(), 400);
    EXPECT_EQ(db->GetNode(n.ID)->SegmentID, office);
    // None of the refusals touched the live link.
    EXPECT_FALSE(link.ReadControl("bye", std::chrono::milliseconds(100)));

    // Spaces around the segment id are trimmed. The move keeps the id and MAC but takes a new
    // 10.6.0.x address. The name changes because "pc" is taken in lab. The live link is told why
    // with "bye", and lab now holds both machines while office is empty.
    auto moved = act(n.ID, "move", R"({"segmentId":"  )" + lab->ID + R"(  "})");
    ASSERT_EQ(moved.result_int(), 200) << moved.body();
    auto m = json(moved).as_object();
    EXPECT_EQ(m.at("id"), n.ID.c_str());
    EXPECT_EQ(m.at("segmentId"), lab->ID.c_str());
    EXPECT_EQ(std::string(m.at("address").as_string()).substr(0, 7), "10.6.0.");
    EXPECT_NE(m.at("name"), "pc");
    EXPECT_EQ(m.at("mac"), n.MAC.c_str());
    auto bye = link.ReadControl("bye", std::chrono::seconds(2));
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->Reason, "the machine was moved to another segment");
    EXPECT_EQ(list(lab->ID).size(), 2u);
    EXPECT_EQ(list(office).size(), 0u);
}

// Deleting sends "bye" with its reason, closes the link and removes the node. A second delete and
// the connection log both give a 404, and the node's stored connection rows are gone as well.
TEST_F(MachinesApi, DeleteEndsTheLink) {
    RelayClient link;
    auto n = live(office, "gone", link);
    ASSERT_TRUE(db->OpenConnection(n.ID, "192.0.2.9"));
    auto r = call("DELETE", "/api/nodes/" + n.ID);
    EXPECT_EQ(r.result_int(), 204) << r.body();
    auto bye = link.ReadControl("bye", std::chrono::seconds(2));
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->Reason, "the node was removed from the segment");
    EXPECT_TRUE(link.WaitClosed(std::chrono::seconds(2)));
    EXPECT_FALSE(db->GetNode(n.ID));
    EXPECT_EQ(call("DELETE", "/api/nodes/" + n.ID).result_int(), 404);
    EXPECT_EQ(call("GET", "/api/nodes/" + n.ID + "/connections").result_int(), 404);
    auto rows = db->ListConnections(n.ID, 200);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
}
