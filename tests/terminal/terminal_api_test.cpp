// The remote-access endpoints against the real server on loopback, with
// test clients in the roles of the machine (relay link and forwarded
// connection) and of the browser. The SSH server's side is in ssh_test.cpp.

#include <boost/json.hpp>

#include "api/api_fixture.hpp"
#include "auth/vault.hpp"
#include "proto/messages.hpp"
#include "support/relay_client.hpp"

using namespace orblat;
using orblat::testing::ApiFixture;
using orblat::testing::HttpResponse;
using orblat::testing::RelayClient;
using namespace std::chrono_literals;

namespace {

// Holds two accounts, each with its own segment, and three enrolled machines: alpha and beta in
// the owner's segment, foreign in the other account's. Having two owners lets each test show that
// a machine which exists but belongs to someone else gets the same answer as one that does not
// exist.
class TerminalApi : public ApiFixture {
protected:
    // The base SetUp runs first because it provides db, cfg and port, which every later step uses.
    void SetUp() override {
        ApiFixture::SetUp();
        // The vault keeps its key in the data directory, which start-up makes.
        std::filesystem::create_directories(cfg.DataDirPath());
        auto owner = db->CreateUser("owner@example.org", "owner-password-1");
        ASSERT_TRUE(owner) << owner.error().text();
        owner_id = owner->user.ID;
        auto other = db->CreateUser("other@example.org", "other-password-1");
        ASSERT_TRUE(other);
        // The two segments get separate address ranges so that both can exist side by side.
        auto seg = db->CreateSegment(owner_id, "office", "10.77.0.0/16", 1400, true);
        ASSERT_TRUE(seg) << seg.error().text();
        segment = seg->ID;
        auto other_seg = db->CreateSegment(other->user.ID, "home", "10.78.0.0/16", 1400, true);
        ASSERT_TRUE(other_seg);
        alpha = enrol(segment, "alpha", "hw-a");
        beta = enrol(segment, "beta", "hw-b");
        foreign = enrol(other_seg->ID, "theirs", "hw-c");
        owner_cookie = cookieFor(owner_id);
        other_cookie = cookieFor(other->user.ID);
    }

    // EXPECT is used rather than ASSERT because gtest's ASSERT only works in functions returning
    // void. Calling this again with a machine's name and hardware id enrols that same machine
    // again with a new token, as the host-key test does.
    store::Enrollment enrol(const std::string& seg, const std::string& name, const std::string& hwid) {
        auto inv = db->CreateInvite(seg, "", 0, 0);
        EXPECT_TRUE(inv);
        auto e = db->EnrollWithInvite(inv->Display, store::EnrollRequest{name, "linux", "1.0.0", hwid, ""});
        EXPECT_TRUE(e) << e.error().text();
        return *e;
    }
    // Gives the value of a Cookie header for a fresh 12-hour session, e.g. "orblat_session=<id>".
    std::string cookieFor(const std::string& user_id) {
        auto s = db->CreateSession(user_id, "user", std::chrono::hours(12));
        EXPECT_TRUE(s) << s.error().text();
        return "orblat_session=" + *s;
    }
    // A machine's relay link, up and greeted.
    void linkUp(RelayClient& link, const store::Enrollment& e) {
        // Reading the "hello" first means a later ReadControl("forward") sees the next control
        // message. A failed ASSERT here only leaves this helper, not the calling test.
        ASSERT_TRUE(link.Connect(port, e.token)) << link.error();
        ASSERT_TRUE(link.ReadControl("hello"));
    }
    // The browser side connects with no token and relies only on the cookie, which is added after
    // any extra headers. A false result means the server refused the upgrade, and refusal() then
    // holds its HTTP response.
    bool openTerminal(RelayClient& browser, const std::string& node_id, const std::string& cookie,
                      RelayClient::Headers extra = {}) {
        RelayClient::Options o;
        o.path = "/api/nodes/" + node_id + "/terminal";
        o.headers = std::move(extra);
        o.headers.emplace_back("Cookie", cookie);
        return browser.Connect(port, "", o);
    }
    // The machine side authenticates with its enrolment token. An empty session still sends
    // "?session=", which the server refuses before the upgrade.
    bool openForward(RelayClient& fwd, const std::string& token, const std::string& session) {
        RelayClient::Options o;
        o.path = "/api/v1/forward?session=" + session;
        return fwd.Connect(port, token, o);
    }
    // The note the browser reads, then the normal close.
    static std::string noteOf(RelayClient& browser, std::chrono::milliseconds wait = 5s) {
        auto m = browser.Read(wait);
        if (!m || m->binary) return "<no note>";
        auto v = boost::json::parse(m->data).as_object();
        EXPECT_EQ(v.at("type"), "error");
        EXPECT_TRUE(browser.WaitClosed(5s));
        EXPECT_EQ(browser.closeCode(), 1000);
        return std::string(v.at("error").as_string());
    }
    // An empty cookie means the owner's, so only the other-account calls need to pass one.
    HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                      const std::string& cookie = "") {
        return orblat::testing::Fetch(port, method, target,
                                      {{"Cookie", cookie.empty() ? owner_cookie : cookie},
                                       {"Content-Type", "application/json"}},
                                      body);
    }
    static boost::json::object obj(const HttpResponse& r) { return boost::json::parse(r.body()).as_object(); }

    std::string owner_id, segment, owner_cookie, other_cookie;
    store::Enrollment alpha, beta, foreign;
};

// Alpha is linked up before the cases run, so the two Origin cases would otherwise succeed; their
// 403 comes from the origin check alone.
TEST_F(TerminalApi, RefusedBeforeTheUpgrade) {
    RelayClient alpha_link;
    linkUp(alpha_link, alpha);
    // These store calls return an error value, so a falsy result means success.
    ASSERT_FALSE(db->SetNodeState(beta.node.ID, "pending", ""));
    struct Case {
        std::string node, cookie;
        RelayClient::Headers headers;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {beta.node.ID, owner_cookie, {}, 400, "this machine is not a member yet"},
        {foreign.node.ID, owner_cookie, {}, 404, "not found"},
        {alpha.node.ID, other_cookie, {}, 404, "not found"},
        {"ffffffffffffffff", owner_cookie, {}, 404, "not found"},
        {alpha.node.ID, owner_cookie, {{"Origin", "https://evil.example"}}, 403, ""},
        {alpha.node.ID, owner_cookie, {{"Origin", "http://127.0.0.1:1"}}, 403, ""},
    };
    // Each case needs its own client because a refused upgrade leaves the client unusable for a
    // second attempt.
    for (const auto& c : cases) {
        RelayClient browser;
        EXPECT_FALSE(openTerminal(browser, c.node, c.cookie, c.headers));
        EXPECT_EQ(browser.refusal().result_int(), c.status) << c.node;
        if (!c.error.empty()) {
            EXPECT_EQ(obj(browser.refusal()).at("error"), c.error.c_str());
        }
    }
    // Offline: the machine has no relay link.
    ASSERT_FALSE(db->SetNodeState(beta.node.ID, "approved", ""));
    RelayClient browser;
    EXPECT_FALSE(openTerminal(browser, beta.node.ID, owner_cookie));
    EXPECT_EQ(browser.refusal().result_int(), 503);
    EXPECT_EQ(obj(browser.refusal()).at("error"), "this machine is not connected");
    // The page's own origin is fine.
    RelayClient own;
    EXPECT_TRUE(openTerminal(own, alpha.node.ID, owner_cookie, {{"Origin", "http://127.0.0.1:" + std::to_string(port)}}));
}

// Beta is linked too, so a forward request sent to the wrong machine would appear on the wrong
// link. The browser's hello makes the server ask alpha to forward port 22 under a 24-character
// session id.
TEST_F(TerminalApi, TheHandOverGoesToTheMachineAskedAndOnlyOnce) {
    RelayClient alpha_link, beta_link;
    linkUp(alpha_link, alpha);
    linkUp(beta_link, beta);
    RelayClient browser;
    ASSERT_TRUE(openTerminal(browser, alpha.node.ID, owner_cookie));
    ASSERT_TRUE(browser.SendText(R"({"type":"hello","user":"pi","password":"pw","cols":80,"rows":24})"));
    auto c = alpha_link.ReadControl("forward");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Port, 22);
    EXPECT_EQ(c->Session.size(), 24u);

    struct Case {
        std::string token, session;
    };
    const Case refused[] = {
        {beta.token, c->Session},        // another machine's token
        {alpha.token, "never-issued"},  // an id nobody waits for
    };
    // These forwards are upgraded first and then closed with 1008 "no such session". Only a
    // missing session parameter is refused before the upgrade, with 400.
    for (const auto& r : refused) {
        RelayClient fwd;
        ASSERT_TRUE(openForward(fwd, r.token, r.session)) << fwd.error();
        EXPECT_TRUE(fwd.WaitClosed(5s));
        EXPECT_EQ(fwd.closeCode(), 1008);
        EXPECT_EQ(fwd.closeReason(), "no such session");
    }
    RelayClient no_session;
    EXPECT_FALSE(openForward(no_session, alpha.token, ""));
    EXPECT_EQ(no_session.refusal().result_int(), 400);
    EXPECT_EQ(obj(no_session.refusal()).at("error"), "no session");

    // The wait went on: the machine asked takes it, and SSH starts talking.
    RelayClient fwd;
    ASSERT_TRUE(openForward(fwd, alpha.token, c->Session));
    auto banner = fwd.Read(5s);
    ASSERT_TRUE(banner);
    EXPECT_TRUE(banner->binary);
    EXPECT_EQ(banner->data.rfind("SSH-2.0-", 0), 0u) << banner->data;
    // A second claim on the same id is closed, because a session is handed over only once.
    RelayClient second;
    ASSERT_TRUE(openForward(second, alpha.token, c->Session));
    EXPECT_TRUE(second.WaitClosed(5s));
    EXPECT_EQ(second.closeCode(), 1008);

    // A text message on the byte stream is a protocol error; the browser
    // hears that no session could be opened.
    ASSERT_TRUE(fwd.SendText("hello?"));
    EXPECT_TRUE(fwd.WaitClosed(5s));
    EXPECT_EQ(fwd.closeCode(), 1002);
    // The longer wait allows for the server to give up on the SSH handshake after the forwarded
    // stream was closed.
    const std::string note = noteOf(browser, 25s);
    EXPECT_EQ(note.rfind("could not open a session: ", 0), 0u) << note;
}

// The forward wait is cut to 300ms so the timeout path runs quickly. A hello with no "type" field
// is still taken as a hello, since it triggers the forward request.
TEST_F(TerminalApi, AMachineThatNeverConnectsBack) {
    api->setForwardWait(300ms);
    RelayClient alpha_link;
    linkUp(alpha_link, alpha);
    RelayClient browser;
    ASSERT_TRUE(openTerminal(browser, alpha.node.ID, owner_cookie));
    ASSERT_TRUE(browser.SendText(R"({"user":"pi","password":"pw"})"));
    auto c = alpha_link.ReadControl("forward");
    ASSERT_TRUE(c);
    EXPECT_EQ(noteOf(browser), "the machine did not answer");
    // The id is gone with the wait.
    RelayClient late;
    // Once the wait has timed out, the session id is unknown, so the late connection gets the same
    // 1008 close as a never-issued id.
    ASSERT_TRUE(openForward(late, alpha.token, c->Session));
    EXPECT_TRUE(late.WaitClosed(5s));
    EXPECT_EQ(late.closeCode(), 1008);
}

// The terminal is off and updating is on, so each note shows which check ran first. A missing or
// empty user is reported before the settings are consulted, and both "shell" and no action count
// as using the terminal.
TEST_F(TerminalApi, TheHelloIsCheckedBeforeAnythingIsAsked) {
    RelayClient alpha_link;
    linkUp(alpha_link, alpha);
    store::Preferences prefs;
    prefs.ShowTerminal = false;
    prefs.ShowUpdate = true;
    ASSERT_FALSE(db->SetUserPreferences(owner_id, prefs));
    struct Case {
        std::string hello, note;
    };
    const Case cases[] = {
        {"not json", "a user name is needed"},
        {R"({"user":"","password":"x","action":"update"})", "a user name is needed"},
        {R"({"user":"pi","action":"shell"})", "the terminal is switched off in your settings"},
        {R"({"user":"pi"})", "the terminal is switched off in your settings"},
    };
    for (const auto& c : cases) {
        RelayClient browser;
        ASSERT_TRUE(openTerminal(browser, alpha.node.ID, owner_cookie));
        ASSERT_TRUE(browser.SendText(c.hello));
        EXPECT_EQ(noteOf(browser), c.note) << c.hello;
    }
    // With the settings reversed, the same kind of hello with action "update" is now the one
    // refused.
    prefs.ShowTerminal = true;
    prefs.ShowUpdate = false;
    ASSERT_FALSE(db->SetUserPreferences(owner_id, prefs));
    RelayClient browser;
    ASSERT_TRUE(openTerminal(browser, alpha.node.ID, owner_cookie));
    ASSERT_TRUE(browser.SendText(R"({"user":"pi","action":"update"})"));
    EXPECT_EQ(noteOf(browser), "updating from the dashboard is switched off in your settings");
    // Nothing was asked of the machine.
    EXPECT_FALSE(alpha_link.ReadControl("forward", 200ms));
}

// The flow is: save a login, confirm the password is stored sealed, build the PuTTY command with
// and without the password, export logins behind the account password, then forget them.
TEST_F(TerminalApi, SavedLoginsCommandAndExport) {
    const std::string creds = "/api/nodes/" + alpha.node.ID + "/credentials";
    const std::string command = "/api/nodes/" + alpha.node.ID + "/ssh-command";
    EXPECT_EQ(obj(call("GET", command)).at("needsLogin"), true);
    // The user name is trimmed, so " admin " is stored as "admin". The password's quotes are used
    // again below to check the escaping.
    ASSERT_EQ(call("PUT", creds, R"({"user":" admin ","password":"two \"words\""})").result_int(), 204);
    auto n = db->GetNode(alpha.node.ID);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->SSHUser, "admin");
    // The stored secret must be non-blank and must not contain the plain password.
    EXPECT_NE(n->SSHSecret.find_first_not_of(' '), std::string::npos);
    EXPECT_EQ(n->SSHSecret.find("words"), std::string::npos) << "stored sealed";
    // An empty password keeps the saved one.
    ASSERT_EQ(call("PUT", creds, R"({"user":"admin","password":""})").result_int(), 204);
    EXPECT_EQ(db->GetNode(alpha.node.ID)->SSHSecret, n->SSHSecret);
    EXPECT_EQ(call("PUT", creds, R"({"user":"x"})", other_cookie).result_int(), 404);

    // Passwords stay in by default.
    auto cmd = obj(call("GET", command));
    // With password export off, which is the default, the command leaves out -pw and reports
    // withheld true; the segment export is refused with 403 "passwordout.off".
    EXPECT_EQ(cmd.at("command"), ("putty -ssh admin@" + alpha.node.Address + " -P 22").c_str());
    EXPECT_EQ(cmd.at("withheld"), true);
    EXPECT_EQ(cmd.at("address"), alpha.node.Address.c_str());
    const std::string export_path = "/api/segments/" + segment + "/export/logins";
    auto refused = call("POST", export_path, R"({"password":"owner-password-1"})");
    EXPECT_EQ(refused.result_int(), 403);
    EXPECT_EQ(obj(refused).at("code"), "passwordout.off");

    store::Preferences prefs;
    prefs.AllowPasswordOut = true;
    ASSERT_FALSE(db->SetUserPreferences(owner_id, prefs));
    cmd = obj(call("GET", command));
    // Inside the -pw argument, each quote is doubled and the whole value is wrapped in quotes, so
    // two "words" becomes "two ""words""".
    EXPECT_EQ(cmd.at("command"),
              ("putty -ssh admin@" + alpha.node.Address + " -pw \"two \"\"words\"\"\" -P 22").c_str());
    EXPECT_EQ(cmd.at("withheld"), false);

    auto wrong = call("POST", export_path, R"({"password":"not it"})");
    EXPECT_EQ(wrong.result_int(), 403);
    EXPECT_EQ(obj(wrong).at("code"), "password.wrong");
    auto good = obj(call("POST", export_path, R"({"password":"owner-password-1"})"));
    const auto& logins = good.at("logins").as_array();
    // Only machines with a saved login are exported, so beta is absent at this point.
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].at("id"), alpha.node.ID.c_str());
    EXPECT_EQ(logins[0].at("user"), "admin");
    EXPECT_EQ(logins[0].at("password"), "two \"words\"");
    EXPECT_FALSE(logins[0].as_object().contains("unreadable"));

    // A sealed password the vault cannot open is marked, never fatal.
    ASSERT_FALSE(db->SetNodeCredentials(beta.node.ID, "root", "AAAAnot-a-sealed-value"));
    good = obj(call("POST", export_path, R"({"password":"owner-password-1"})"));
    ASSERT_EQ(good.at("logins").as_array().size(), 2u);
    for (const auto& l : good.at("logins").as_array()) {
        if (l.at("id") == beta.node.ID.c_str()) {
            EXPECT_EQ(l.at("unreadable"), true);
            EXPECT_EQ(l.at("password"), "");
        }
    }
    // Beta's command is withheld even though export is allowed, because its password cannot be
    // read.
    auto beta_cmd = obj(call("GET", "/api/nodes/" + beta.node.ID + "/ssh-command"));
    EXPECT_EQ(beta_cmd.at("withheld"), true);
    EXPECT_EQ(beta_cmd.at("command"), ("putty -ssh root@" + beta.node.Address + " -P 22").c_str());

    // Forgetting: every login of the account, then none left.
    auto cleared = call("DELETE", "/api/credentials");
    ASSERT_EQ(cleared.result_int(), 200) << cleared.body();
    EXPECT_EQ(obj(cleared).at("cleared"), 2);
    EXPECT_EQ(obj(call("DELETE", "/api/credentials")).at("cleared"), 0);
    EXPECT_EQ(obj(call("POST", export_path, R"({"password":"owner-password-1"})")).at("logins").as_array().size(), 0u);
    // An empty user forgets a machine's login.
    ASSERT_EQ(call("PUT", creds, R"({"user":"admin","password":"pw"})").result_int(), 204);
    // A user made only of whitespace trims to empty, which removes both the user and the secret.
    ASSERT_EQ(call("PUT", creds, R"({"user":"  "})").result_int(), 204);
    EXPECT_EQ(db->GetNode(alpha.node.ID)->SSHUser, "");
    EXPECT_EQ(db->GetNode(alpha.node.ID)->SSHSecret, "");
}

// Password export is switched on so that each request gets past the setting check and reaches the
// password check.
TEST_F(TerminalApi, TheLoginExportIsThrottled) {
    store::Preferences prefs;
    prefs.AllowPasswordOut = true;
    ASSERT_FALSE(db->SetUserPreferences(owner_id, prefs));
    const std::string export_path = "/api/segments/" + segment + "/export/logins";
    int last = 0;
    // Wrong passwords are sent until the server answers 429, giving up after 10 tries.
    for (int i = 0; i < 10 && last != 429; ++i) last = call("POST", export_path, R"({"password":"wrong"})").result_int();
    EXPECT_EQ(last, 429);
    // Once throttled, even the right password is refused, so the throttle is checked before the
    // password.
    auto r = call("POST", export_path, R"({"password":"owner-password-1"})");
    EXPECT_EQ(r.result_int(), 429);
    EXPECT_EQ(obj(r).at("code"), "throttled");
}

// Pinning is first-wins: the second PinNodeHostKey leaves "SHA256:first" in place.
TEST_F(TerminalApi, TheHostKeyPinIsClearedOnRequestAndOnEnrolment) {
    ASSERT_FALSE(db->PinNodeHostKey(alpha.node.ID, "SHA256:first"));
    ASSERT_FALSE(db->PinNodeHostKey(alpha.node.ID, "SHA256:second"));
    EXPECT_EQ(*db->NodeHostKey(alpha.node.ID), "SHA256:first") << "the first login's key stays";
    EXPECT_EQ(call("DELETE", "/api/nodes/" + alpha.node.ID + "/host-key", "", other_cookie).result_int(), 404);
    EXPECT_EQ(call("DELETE", "/api/nodes/" + alpha.node.ID + "/host-key").result_int(), 204);
    EXPECT_EQ(*db->NodeHostKey(alpha.node.ID), "");

    ASSERT_FALSE(db->PinNodeHostKey(beta.node.ID, "SHA256:old"));
    // Enrolling again with the same name and hardware id keeps the node id and clears its pinned
    // key.
    auto again = enrol(segment, "beta", "hw-b");  // the same machine with a new token
    EXPECT_EQ(again.node.ID, beta.node.ID);
    EXPECT_EQ(*db->NodeHostKey(beta.node.ID), "");
}

}  // namespace
