// The administrator's API over a real listener: the address rule on every
// route, accounts (with their machines' live links), the settings, and the
// export file's bad inputs.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "api/admin_transfer_endpoints.hpp"
#include "api_fixture.hpp"
#include "auth/password.hpp"
#include "core/json.hpp"
#include "support/relay_client.hpp"

using namespace orblat;
using orblat::testing::ApiFixture;
using orblat::testing::Fetch;
using orblat::testing::HttpResponse;
using orblat::testing::RelayClient;

namespace {

namespace bj = boost::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Signs in as administrator once per test with a session made straight in the store, then calls
// routes over the fixture's loopback listener with that cookie; the helpers build accounts with
// live machines and write the address rule directly.
class AdminApi : public ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        // The session has an empty user ID and the kind admin; its token becomes the orblat_admin
        // cookie that call attaches to every request.
        auto session = db->CreateSession("", "admin", std::chrono::hours(12));
        ASSERT_TRUE(session) << session.error().text();
        admin_cookie = "orblat_admin=" + *session;
    }

    // Adds the admin cookie after the caller's headers, and a JSON content type only when there is
    // a body, so an empty-body call sends none.
    HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                      Headers headers = {}) {
        headers.emplace_back("Cookie", admin_cookie);
        if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
        return Fetch(port, method, target, headers, body);
    }
    // boost::json throws on a body that is not JSON or not an object, which fails the test at that
    // point.
    static bj::object obj(const HttpResponse& r) { return bj::parse(r.body()).as_object(); }

    // An account with a segment whose machine is on its relay link.
    struct Owner {
        // Filled by ownerWithLiveMachine: the account's ID, the machine token the enroll route
        // returned, and the open relay link that later receives the server's bye.
        std::string id;
        std::string token;
        std::unique_ptr<RelayClient> link;
    };
    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions
    // returning void; a failure is recorded and the test carries on.
    Owner ownerWithLiveMachine(const std::string& email, const std::string& cidr) {
        Owner o;
        auto u = db->CreateUser(email, "secret-password");
        EXPECT_TRUE(u) << u.error().text();
        o.id = u->user.ID;
        // The callers give each owner a different /24, so the segments do not overlap.
        auto seg = db->CreateSegment(o.id, "net", cidr, 1400, true);
        EXPECT_TRUE(seg) << seg.error().text();
        auto inv = db->CreateInvite(seg->ID, "", 0, 0);
        // Enrolls through the public route so the reply carries nodeToken; the hwid embeds the
        // email, giving each owner's machine a different one.
        auto r = post("/api/v1/enroll", R"({"protocol":1,"invite":")" + inv->Display +
                                            R"(","name":"pc","platform":"linux","version":"1.0.0","hwid":"hw-)" +
                                            email + "\"}");
        EXPECT_EQ(r.result_int(), 200) << r.body();
        o.token = std::string(obj(r).at("nodeToken").as_string());
        o.link = std::make_unique<RelayClient>();
        // Connect opens the link with the node token and ReadControl waits for hello, so on return
        // the machine counts as online.
        EXPECT_TRUE(o.link->Connect(port, o.token));
        EXPECT_TRUE(o.link->ReadControl("hello"));
        return o;
    }

    // Writes the allow list straight to the store, past the settings route's checks, which is why
    // an unparsable entry can be stored here.
    void allowOnly(const std::vector<std::string>& entries) {
        auto [s, err] = db->Settings();
        ASSERT_FALSE(err);
        s.AdminIPsEnabled = true;
        s.AdminIPs = entries;
        ASSERT_FALSE(db->SaveSettings(s));
    }

    std::string admin_cookie;
};

// Every administrator route, with a body where it takes one.
const std::vector<std::tuple<std::string, std::string, std::string>> kRoutes = {
    {"GET", "/api/admin/overview", ""},
    {"GET", "/api/admin/users", ""},
    {"DELETE", "/api/admin/users/USER", ""},
    {"POST", "/api/admin/users/USER/block", R"({"blocked":true,"reason":"x"})"},
    {"POST", "/api/admin/users/USER/unlock", ""},
    {"POST", "/api/admin/users/purge-unconfirmed", ""},
    {"GET", "/api/admin/settings", ""},
    {"PUT", "/api/admin/settings", R"({"maxAttempts":1})"},
    {"POST", "/api/admin/settings/test-mail", R"({"to":"x@example.com"})"},
    {"GET", "/api/admin/export", ""},
    {"POST", "/api/admin/import", R"({"kind":"orblat-export","users":[{"email":"new@example.com"}]})"},
};

// Replaces the first USER placeholder with the ID; /api/admin/users/USER/block with ID abc gives
// /api/admin/users/abc/block, and targets without the placeholder come back unchanged.
std::string withUser(std::string target, const std::string& id) {
    if (auto p = target.find("USER"); p != std::string::npos) target.replace(p, 4, id);
    return target;
}

}  // namespace

TEST_F(AdminApi, AForeignAddressReachesNoRouteAndChangesNothing) {
    // Unconfirmed and long past its grace: a purge that got through would take it.
    ASSERT_FALSE(db->ImportUser("old@example.com", "pbkdf2-sha256$1000$MDEyMzQ1Njc4OWFiY2RlZg$g4BiOBrcHGnGTAdCcoA+WrLOFA69L2c9HA5vVpt2o7A", 1000, 0, false, ""));
    // Every route, sent with the admin cookie from an address outside the list, is refused with
    // 403; the checks after the loop show none of the block, purge, import or settings requests
    // took effect.
    auto u = db->UserByEmail("old@example.com");
    ASSERT_TRUE(u);
    // A subnet with blanks around it, an entry that parses as nothing, and one IPv6 address; the
    // unparsable entry must not stop the other two from matching.
    allowOnly({" 192.168.1.0/24 ", "not an address", "2001:db8::7"});

    for (const auto& [method, target, body] : kRoutes) {
        SCOPED_TRACE(method + " " + target);
        auto r = call(method, withUser(target, u->ID), body, {{"X-Forwarded-For", "10.0.0.5"}});
        EXPECT_EQ(r.result_int(), 403) << r.body();
        EXPECT_EQ(obj(r).at("error"), "these pages are not open from this address");
        // Without a session an allowed address is asked to sign in.
        auto anon = Fetch(port, method, withUser(target, u->ID), {{"X-Forwarded-For", "192.168.1.20"}}, body);
        // With the 403 above, this shows the address is checked even for a valid admin session,
        // and an allowed address still needs a session.
        EXPECT_EQ(anon.result_int(), 401) << anon.body();
    }
    // The user still existing shows neither the delete nor the purge ran; Blocked being false
    // shows the block was refused.
    auto still = db->GetUser(u->ID);
    ASSERT_TRUE(still);
    EXPECT_FALSE(still->Blocked);
    EXPECT_FALSE(db->UserByEmail("new@example.com"));
    // Still 5, so the PUT carrying maxAttempts 1 was not stored.
    EXPECT_EQ(db->Settings().first.MaxAttempts, 5);

    // Inside the subnet, at the listed IPv6 address, or from the proxy's own view of loopback.
    EXPECT_EQ(call("GET", "/api/admin/users", "", {{"X-Forwarded-For", "192.168.1.20"}}).result_int(), 200);
    // The listed 2001:db8::7 written with an extra zero group, so matching compares addresses, not
    // text.
    EXPECT_EQ(call("GET", "/api/admin/users", "", {{"X-Forwarded-For", "2001:db8:0::7"}}).result_int(), 200);
    EXPECT_EQ(call("GET", "/api/admin/users", "", {{"X-Forwarded-For", "::ffff:192.168.1.9"}}).result_int(), 200);
    EXPECT_EQ(call("GET", "/api/admin/users").result_int(), 403);  // 127.0.0.1 is not listed
}

TEST_F(AdminApi, SettingsKeepTheirSecretsAndRefuseBadValues) {
    // Secrets go in once through a full PUT, never come back in GET, survive a save of the blanked
    // form, and every refused value leaves the store as it was.
    auto put = [&](const std::string& body) { return call("PUT", "/api/admin/settings", body); };
    bj::object s = obj(call("GET", "/api/admin/settings")).at("settings").as_object();
    // Starts from the settings as read, so the PUT carries every other key at its current value.
    s["smtp"].as_object()["password"] = "mail-secret";
    s["smtp"].as_object()["host"] = "mail.example.com";
    s["telegramProxy"].as_object()["pass"] = "proxy-secret";
    ASSERT_EQ(put(json::Encode(s)).result_int(), 204);

    auto shown = obj(call("GET", "/api/admin/settings"));
    EXPECT_EQ(shown.at("smtpPasswordSet"), true);
    EXPECT_EQ(shown.at("proxyPasswordSet"), true);
    EXPECT_EQ(shown.at("defaultsRestored"), false);
    // The stored password comes back as an empty string; only the two PasswordSet flags tell that
    // one exists.
    EXPECT_EQ(shown.at("settings").at("smtp").at("password"), "");
    // Both secrets contain the word secret, so this single search checks that neither appears
    // anywhere in the reply.
    EXPECT_EQ(call("GET", "/api/admin/settings").body().find("secret"), std::string::npos);

    // Saved back exactly as read: the stored passwords stay.
    ASSERT_EQ(put(json::Encode(shown.at("settings"))).result_int(), 204);
    // The form just read carried empty passwords; saving it keeps the stored values rather than
    // clearing them.
    EXPECT_EQ(db->Settings().first.SMTP.Password, "mail-secret");
    EXPECT_EQ(db->Settings().first.TelegramProxy.Pass, "proxy-secret");

    // Keys left out store false, "" and 0, not the current values.
    ASSERT_EQ(put(R"({"smtp":{"host":"mx.example.com"}})").result_int(), 204);
    const auto stored = db->Settings().first;
    EXPECT_EQ(stored.MaxAttempts, 0);
    EXPECT_EQ(stored.SMTP.Port, 0);
    EXPECT_FALSE(stored.AllowRegistration);
    // The password was left out too, yet it keeps its stored value, unlike the other omitted keys.
    EXPECT_EQ(stored.SMTP.Password, "mail-secret");

    // Ports outside 1 to 65535, counters outside 0 to 1000000, an allow-list entry that is neither
    // an address nor a subnet (a prefix of 33 on an IPv4 address included), a proxy port with a
    // letter, a string where a number goes and a top-level array; the last two are reported as
    // invalid JSON.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {R"({"smtp":{"port":70000}})", "the mail server's port must be from 1 to 65535"},
        {R"({"smtp":{"port":-1}})", "the mail server's port must be from 1 to 65535"},
        {R"({"maxAttempts":-3})", "maxAttempts must be from 0 to 1000000"},
        {R"({"lockoutMinutes":-1})", "lockoutMinutes must be from 0 to 1000000"},
        {R"({"unconfirmedGraceHours":2147483647})", "unconfirmedGraceHours must be from 0 to 1000000"},
        {R"({"adminIps":["10.0.0.1","office"]})", "\"office\" is neither an IP address nor a subnet"},
        {R"({"adminIps":["10.0.0.0/33"]})", "\"10.0.0.0/33\" is neither an IP address nor a subnet"},
        {R"({"telegramProxy":{"port":"80a"}})", "the proxy's port must be a number from 1 to 65535"},
        {R"({"maxAttempts":"five"})", "the request body is not valid JSON"},
        {R"([1,2])", "the request body is not valid JSON"},
    };
    for (const auto& [body, message] : bad) {
        auto r = put(body);
        EXPECT_EQ(r.result_int(), 400) << body;
        EXPECT_EQ(obj(r).at("error"), message.c_str()) << body;
    }
    // The host from the last accepted PUT is still stored, so none of the refused bodies changed
    // anything.
    EXPECT_EQ(db->Settings().first.SMTP.Host, "mx.example.com");
}

TEST_F(AdminApi, RemovingAndBlockingCloseTheMachinesLinksFirst) {
    // Deleting an account sends its machine a bye and removes the node; blocking sends a bye and
    // ends sessions but keeps the node; unblocking and unlocking reset failure counts without
    // touching links.
    auto gone = ownerWithLiveMachine("gone@example.com", "10.41.0.0/24");
    auto kept = ownerWithLiveMachine("kept@example.com", "10.42.0.0/24");
    auto blocked = ownerWithLiveMachine("blocked@example.com", "10.43.0.0/24");
    auto overview = obj(call("GET", "/api/admin/overview"));
    // Each helper call left one machine online and one segment, hence three of each and three
    // users.
    EXPECT_EQ(overview.at("totals").at("online"), 3);
    EXPECT_EQ(overview.at("totals").at("segments"), 3);
    EXPECT_EQ(overview.at("users").at("total"), 3);

    ASSERT_EQ(call("DELETE", "/api/admin/users/" + gone.id).result_int(), 204);
    auto bye = gone.link->ReadControl("bye");
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->Reason, "the account was removed");
    EXPECT_FALSE(db->GetUser(gone.id));
    // The node token no longer resolves, so the account's machine went with it.
    EXPECT_FALSE(db->NodeByToken(gone.token));

    // Blocking: links closed, every console session ended; the machine stays.
    auto session = db->CreateSession(blocked.id, "user", std::chrono::hours(12));
    ASSERT_TRUE(session);
    // Three failures are recorded so the listing below can show a count of 3 for this account.
    for (int i = 0; i < 3; ++i) db->RecordLoginFailure("blocked@example.com", "192.0.2.1");
    ASSERT_EQ(call("POST", "/api/admin/users/" + blocked.id + "/block", R"({"blocked":true,"reason":"spam"})").result_int(),
              204);
    bye = blocked.link->ReadControl("bye");
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->Reason, "the account was blocked");
    // An empty Kind from ValidSession is how a session that no longer counts shows up here.
    EXPECT_EQ(db->ValidSession(*session).Kind, "");
    // Blocking keeps the machine's record: its token still resolves.
    EXPECT_TRUE(db->NodeByToken(blocked.token));

    auto users = obj(call("GET", "/api/admin/users"));
    EXPECT_EQ(users.at("maxAttempts"), 5);
    // gone@ was deleted, leaving two accounts; the index relies on the listing putting blocked@
    // second.
    ASSERT_EQ(users.at("users").as_array().size(), 2u);
    const auto& b = users.at("users").as_array()[1].as_object();
    EXPECT_EQ(b.at("email"), "blocked@example.com");
    EXPECT_EQ(b.at("blocked"), true);
    EXPECT_EQ(b.at("reason"), "spam");
    EXPECT_EQ(b.at("failures"), 3);
    // The listing never carries the password hash.
    EXPECT_FALSE(b.contains("passwordHash"));

    // Unblocking clears the wrong-password count; so does unlocking.
    ASSERT_EQ(call("POST", "/api/admin/users/" + blocked.id + "/block", R"({"blocked":false})").result_int(), 204);
    EXPECT_FALSE(db->GetUser(blocked.id)->Blocked);
    // The count over the last 15 minutes drops to 0 after unblocking.
    EXPECT_EQ(*db->CountLoginFailures("blocked@example.com", std::chrono::minutes(15)), 0);
    db->RecordLoginFailure("kept@example.com", "192.0.2.1");
    ASSERT_EQ(call("POST", "/api/admin/users/" + kept.id + "/unlock").result_int(), 204);
    EXPECT_EQ(*db->CountLoginFailures("kept@example.com", std::chrono::minutes(15)), 0);
    // Unlocking only clears failures: kept's link gets no bye within 100 ms.
    EXPECT_FALSE(kept.link->ReadControl("bye", std::chrono::milliseconds(100)));

    // Every route with a user in its path answers 404 for an ID that names no account.
    for (const auto& [method, target, body] : kRoutes) {
        if (target.find("USER") == std::string::npos) continue;
        auto r = call(method, withUser(target, "0123456789abcdef"), body);
        EXPECT_EQ(r.result_int(), 404) << target;
        EXPECT_EQ(obj(r).at("error"), "not found");
    }
}

TEST_F(AdminApi, PurgeRemovesOnlyUnconfirmedAccountsPastTheGrace) {
    std::atomic<int64_t> now{1'700'000'000};
    // The store reads the time from this lambda, so raising now ages every account without
    // waiting; an atomic, since the listener's threads may read it.
    db->SetClock([&] { return now.load(); });
    auto unconfirmed = ownerWithLiveMachine("late@example.com", "10.51.0.0/24");
    auto fresh = db->CreateUser("fresh@example.com", "secret-password");
    ASSERT_TRUE(fresh);
    auto confirmed = db->CreateUser("ok@example.com", "secret-password");
    ASSERT_TRUE(confirmed);
    ASSERT_TRUE(db->ConfirmUserByToken(confirmed->token));
    auto [s, err] = db->Settings();
    s.UnconfirmedGraceHours = 0;  // one hour
    ASSERT_FALSE(db->SaveSettings(s));

    now += 3000;
    auto late_only = db->CreateUser("later@example.com", "secret-password");  // too young
    ASSERT_TRUE(late_only);
    now += 700;  // the first three are past one hour now
    auto r = call("POST", "/api/admin/users/purge-unconfirmed");
    ASSERT_EQ(r.result_int(), 200) << r.body();
    // late@ and fresh@ are unconfirmed and 3700 s old, past the 3600 s hour; ok@ is confirmed and
    // later@ is only 700 s old, so 2 are removed.
    EXPECT_EQ(obj(r).at("removed"), 2);
    // late@ had a live machine, so the purge sends it the same bye as a deletion.
    auto bye = unconfirmed.link->ReadControl("bye");
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->Reason, "the account was removed");
    EXPECT_FALSE(db->GetUser(fresh->user.ID));
    EXPECT_TRUE(db->GetUser(confirmed->user.ID));
    EXPECT_TRUE(db->GetUser(late_only->user.ID));
}

TEST_F(AdminApi, ExportNamesItsFileFromKnownWordsOnly) {
    // Export file names come from a fixed set of words; any other value of what falls back to the
    // generic word, and nothing from the query reaches the headers.
    auto u = db->CreateUser("a@example.com", "secret-password");
    ASSERT_TRUE(u);
    auto seg = db->CreateSegment(u->user.ID, "Lab", "10.60.0.0/24", 1400, false);
    ASSERT_TRUE(seg);
    db->SetClock([] { return int64_t{1'765'700'000}; });  // 2025-12-14

    auto all = call("GET", "/api/admin/export");
    ASSERT_EQ(all.result_int(), 200) << all.body();
    // With no what parameter the name uses all and the day from the store's clock.
    EXPECT_EQ(all[boost::beast::http::field::content_disposition],
              "attachment; filename=\"orblat-all-2025-12-14.json\"");
    auto o = obj(all);
    EXPECT_EQ(o.at("kind"), "orblat-export");
    EXPECT_EQ(o.at("users").as_array().size(), 1u);
    EXPECT_EQ(o.at("segments").as_array().size(), 1u);
    // The SMTP password is blanked in the export as in the settings reply.
    EXPECT_EQ(o.at("settings").at("smtp").at("password"), "");
    EXPECT_FALSE(o.contains("note"));

    // users and segments name their files; a value carrying a quote and a line break, and one with
    // path separators, both fall back to export.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"users", "orblat-users-2025-12-14.json"},
        {"segments", "orblat-segments-2025-12-14.json"},
        {"%22%0d%0aSet-Cookie:%20x=1", "orblat-export-2025-12-14.json"},
        {"..%2F..%2Fetc", "orblat-export-2025-12-14.json"},
    };
    for (const auto& [what, file] : names) {
        auto r = call("GET", "/api/admin/export?what=" + what);
        ASSERT_EQ(r.result_int(), 200) << what;
        EXPECT_EQ(r[boost::beast::http::field::content_disposition], "attachment; filename=\"" + file + "\"");
        // No Set-Cookie header appears, so the line break in the query did not add a header.
        EXPECT_EQ(r.find(boost::beast::http::field::set_cookie), r.end());
    }
    auto users_only = obj(call("GET", "/api/admin/export?what=users"));
    // A users-only export leaves the other sections out rather than sending them empty.
    EXPECT_FALSE(users_only.contains("segments"));
    EXPECT_FALSE(users_only.contains("settings"));
}

TEST_F(AdminApi, ABadImportFileIsRefusedAndChangesNothing) {
    // Each malformed import is refused with 400 and a precise message and nothing is imported;
    // oversized bodies get 413 after a bounded amount has been sent.
    const std::string user = R"({"email":"x@example.com","passwordHash":"pbkdf2-sha256$1000$MDEyMzQ1Njc4OWFiY2RlZg$g4BiOBrcHGnGTAdCcoA+WrLOFA69L2c9HA5vVpt2o7A"})";
    std::string deep = R"({"kind":"orblat-export","users":[)" + user + R"(],"segments":[)";
    // The body is otherwise well-formed, with a valid kind and user, so only its 100 levels of
    // nesting can cause the refusal.
    for (int i = 0; i < 100; ++i) deep += "[";
    for (int i = 0; i < 100; ++i) deep += "]";
    deep += "]}";
    const std::string good = R"({"kind":"orblat-export","users":[)" + user + "]}";
    std::string bad_utf8 = good;
    // Replaces the x of x@ with the byte 0xff, which never appears in UTF-8 text.
    bad_utf8.replace(bad_utf8.find("x@"), 1, "\xff");

    // Covers JSON syntax and encoding, nesting depth, the kind field, the shapes of users and
    // segments, and settings checked with the settings route's own message behind a prefix.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"empty", "", "the request body is not valid JSON"},
        {"one byte", "{", "the request body is not valid JSON"},
        {"truncated", good.substr(0, good.size() - 5), "the request body is not valid JSON"},
        {"two documents", good + good, "the request body is not valid JSON"},
        {"not UTF-8", bad_utf8, "the request body is not valid JSON"},
        {"nested too deep", deep, "the file nests too deep to be an export from this program"},
        {"a list", "[" + good + "]", "this file is not an export from this program"},
        {"another kind", R"({"kind":"orblat-backup","users":[)" + user + "]}",
         "this file is not an export from this program"},
        {"no kind", R"({"users":[)" + user + "]}", "this file is not an export from this program"},
        {"users not a list", R"({"kind":"orblat-export","users":{"a":1}})", "the file's users are not a list"},
        {"segments not a list", R"({"kind":"orblat-export","users":[)" + user + R"(],"segments":7})",
         "the file's segments are not a list"},
        {"bad settings", R"({"kind":"orblat-export","users":[)" + user + R"(],"settings":{"smtp":{"port":70000}}})",
         "the file's settings cannot be used: the mail server's port must be from 1 to 65535"},
    };
    for (const auto& [what, body, message] : cases) {
        // The content type is given even for the empty body, where call adds none.
        auto r = call("POST", "/api/admin/import", body, {{"Content-Type", "application/json"}});
        EXPECT_EQ(r.result_int(), 400) << what << ": " << r.body();
        EXPECT_EQ(obj(r).at("error"), message.c_str()) << what;
    }
    // The bad settings case carried a valid user list, so x@ being absent shows a refused file
    // adds nothing at all.
    EXPECT_FALSE(db->UserByEmail("x@example.com"));

    // 1 GiB, announced or streamed in chunks: refused once the limit is
    // passed, long before the whole body could arrive.
    namespace net = boost::asio;
    // A raw socket lets the headers go first and the body follow piece by piece before the
    // response is read.
    const std::string common = "POST /api/admin/import HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + admin_cookie +
                               "\r\nContent-Type: application/json\r\n";
    for (const std::string framing : {"Content-Length: 1073741824\r\n\r\n", "Transfer-Encoding: chunked\r\n\r\n"}) {
        SCOPED_TRACE(framing);
        // The chunked framing is the one starting with T.
        const bool chunked = framing[0] == 'T';
        net::io_context io;
        net::ip::tcp::socket sock(io);
        sock.connect({net::ip::make_address("127.0.0.1"), port});
        net::write(sock, net::buffer(common + framing));
        // Sent until the server stops reading; a chunk is 1 MiB of blanks.
        const std::string mib(1 << 20, ' ');
        char size_line[32];
        // The chunk size line gives the length in hex: 1048576 bytes is 100000.
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", mib.size());
        boost::system::error_code ec;
        size_t sent = 0;
        // Up to 1024 pieces of 1 MiB, 1 GiB in all; the loop stops at the first write error, once
        // the server stops reading and closes.
        for (; sent < 1024 && !ec; ++sent) {
            if (chunked) net::write(sock, net::buffer(std::string(size_line)), ec);
            if (!ec) net::write(sock, net::buffer(mib), ec);
            if (!ec && chunked) net::write(sock, net::buffer(std::string("\r\n")), ec);
        }
        // Fewer than 100 MiB went out, so the refusal came well before the whole body.
        EXPECT_LT(sent, 100u) << "the server read far past its limit";
        boost::beast::flat_buffer buf;
        HttpResponse res;
        // The 413 is still readable after the failed writes; ec is reused and must be clear after
        // this read.
        boost::beast::http::read(sock, buf, res, ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(res.result_int(), 413);
        EXPECT_EQ(obj(res).at("error"), "the file is too large: an import takes at most 24 MiB");
    }
    // Neither oversized request imported anything.
    EXPECT_FALSE(db->UserByEmail("x@example.com"));
}

TEST_F(AdminApi, ImportAddsWhatIsMissingAndCountsTheRest) {
    // Import adds only entries that are missing and valid, counts the rest, merges settings
    // without clearing the stored SMTP password, and a second run adds nothing.
    auto existing = db->CreateUser("here@example.com", "secret-password");
    ASSERT_TRUE(existing);
    auto [s, err] = db->Settings();
    s.SMTP.Password = "kept-secret";
    ASSERT_FALSE(db->SaveSettings(s));
    const std::string hash = "pbkdf2-sha256$1000$MDEyMzQ1Njc4OWFiY2RlZg$g4BiOBrcHGnGTAdCcoA+WrLOFA69L2c9HA5vVpt2o7A";
    // Only New@ is added, trimmed and lower-cased to new@; here@ already exists, plain@'s hash is
    // a bare word, one email is empty and one entry is a string.
    const std::string body = R"({"kind":"orblat-export","version":"0.1","exportedAt":1,"users":[
        {"email":" New@Example.com ","passwordHash":")" + hash + R"(","createdAt":5,"confirmedAt":6},
        {"email":"here@example.com","passwordHash":")" + hash + R"("},
        {"email":"plain@example.com","passwordHash":"hunter2"},
        {"email":"","passwordHash":")" + hash + R"("},
        "nonsense"],
      "segments":[
        {"ownerEmail":"new@example.com","name":"Lab","cidr":"10.70.0.0/24","mtu":1400,"createdAt":9,
         "nodes":[{"name":"a","tokenHash":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","state":"approved",
                   "address":"10.70.0.2","mac":"02:00:00:00:00:02","createdAt":9},
                  {"name":"b","tokenHash":"short","state":"approved","address":"10.70.0.3","mac":"02:00:00:00:00:03"}],
         "invites":[{"code":"AAAABBBBCCCC","display":"ORB-AAAA-BBBB-CCCC","maxUses":0,"uses":0,"expiresAt":0,
                     "createdAt":9,"revoked":false}]},
        {"ownerEmail":"stranger@example.com","name":"Far","cidr":"10.71.0.0/24","nodes":[{"name":"z"}]},
        17],
      "settings":{"smtp":{"host":"mail.example.com","port":587,"password":""},"maxAttempts":7}})";
    auto r = call("POST", "/api/admin/import", body);
    ASSERT_EQ(r.result_int(), 200) << r.body();
    // Lab is added with one of its nodes, a or b, and its invite; stranger@ has no account and 17
    // is no object, giving segmentsSkipped 2. Comparing the re-encoded body fixes the keys, their
    // order and that nothing else is returned.
    EXPECT_EQ(json::Encode(bj::parse(r.body())),
              R"({"added":1,"skipped":3,"segments":{"segments":1,"segmentsSkipped":2,"nodes":1,"nodesSkipped":1,)"
              R"("invites":1,"invitesSkipped":0}})");
    auto added = db->UserByEmail("new@example.com");
    ASSERT_TRUE(added);
    // confirmedAt from the file is kept, so the added account arrives confirmed.
    EXPECT_EQ(added->ConfirmedAt, 6);
    EXPECT_FALSE(db->UserByEmail("plain@example.com"));
    const auto stored = db->Settings().first;
    EXPECT_EQ(stored.MaxAttempts, 7);
    EXPECT_EQ(stored.SMTP.Host, "mail.example.com");
    // The file's empty password does not overwrite the stored one, while host and maxAttempts do
    // apply.
    EXPECT_EQ(stored.SMTP.Password, "kept-secret");

    // Again: nothing added twice.
    r = call("POST", "/api/admin/import", body);
    ASSERT_EQ(r.result_int(), 200);
    EXPECT_EQ(obj(r).at("added"), 0);
    // new@ now exists and counts as skipped, raising 3 to 4; Lab likewise raises segmentsSkipped
    // from 2 to 3.
    EXPECT_EQ(obj(r).at("skipped"), 4);
    EXPECT_EQ(obj(r).at("segments").at("segmentsSkipped"), 3);
}

TEST_F(AdminApi, TenThousandMachinesWithEveryFieldFilledFitTheImportLimit) {
    // Every text at the longest the rules let a machine keep.
    const std::string note(120, 'n'), tag(24, 't'), version(32, 'v'), hwid(64, 'h'), reason(120, 'r');
    const std::string sealed(120, 's'), platform = "linux/amd64", user(32, 'u');
    bj::array segments;
    int serial = 0;
    for (int s = 0; s < 40; ++s) {
        bj::object seg;
        seg["ownerEmail"] = "big@example.com";
        seg["name"] = "segment-" + std::to_string(s);
        // A /23 has 512 addresses, room for the 250 machines of each segment.
        seg["cidr"] = "10." + std::to_string(100 + s) + ".0.0/23";
        seg["mtu"] = 1400;
        seg["createdAt"] = 1'700'000'000;
        bj::array nodes;
        for (int n = 0; n < 250; ++n, ++serial) {
            char mac[18];
            // The MAC holds s, the high and low bytes of n and a fixed 7, so all 10000 differ; s 3
            // and n 249 give 02:e1:03:00:f9:07.
            std::snprintf(mac, sizeof mac, "02:e1:%02x:%02x:%02x:%02x", s, n >> 8, n & 0xff, 7);
            bj::object node;
            // 58 m's plus a serial from 10000 to 19999 make 63-character names, each different.
            node["name"] = std::string(58, 'm') + std::to_string(10000 + serial);
            node["note"] = note;
            node["tag"] = tag;
            node["color"] = "#a0b1c2";
            node["notifyTelegram"] = true;
            // Each token hash comes from a distinct string, so no two machines share one.
            node["tokenHash"] = auth::HashToken("token-" + std::to_string(serial));
            node["hwid"] = hwid;
            node["platform"] = platform;
            node["version"] = version;
            node["state"] = "approved";
            node["reason"] = reason;
            // n 0 to 199 take x.0.1 to x.0.200 and n 200 to 249 take x.1.1 to x.1.50, all inside
            // the /23.
            node["address"] = "10." + std::to_string(100 + s) + "." + std::to_string(n / 200) + "." +
                              std::to_string(n % 200 + 1);
            node["mac"] = mac;
            node["createdAt"] = 1'700'000'000;
            node["lastSeen"] = 1'765'700'000;
            // 2 to the 40th in both counters, a value that needs 64 bits.
            node["rxBytes"] = int64_t{1} << 40;
            node["txBytes"] = int64_t{1} << 40;
            node["sshUser"] = user;
            node["sshSecretSealed"] = sealed;
            nodes.emplace_back(std::move(node));
        }
        seg["nodes"] = std::move(nodes);
        segments.emplace_back(std::move(seg));
    }
    bj::object file;
    file["kind"] = "orblat-export";
    file["users"] = bj::array{bj::object{{"email", "big@example.com"},
                                         {"passwordHash", "pbkdf2-sha256$1000$MDEyMzQ1Njc4OWFiY2RlZg$g4BiOBrcHGnGTAdCcoA+WrLOFA69L2c9HA5vVpt2o7A"}}};
    file["segments"] = std::move(segments);
    const std::string body = json::Encode(file);
    auto r = call("POST", "/api/admin/import", body);
    ASSERT_EQ(r.result_int(), 200) << r.body();
    // All 10000 nodes counted as added shows the body passed the limit and every node was
    // accepted.
    EXPECT_EQ(obj(r).at("segments").at("nodes"), 10000) << r.body();

    auto exported = call("GET", "/api/admin/export");
    ASSERT_EQ(exported.result_int(), 200);
    // Records the export's size as a property in the gtest output.
    RecordProperty("export_bytes", static_cast<int>(exported.body().size()));
    // Twice the export size must still be below kImportBodyLimit, so this data's file fills under
    // half of what an import accepts.
    EXPECT_LT(exported.body().size() * 2, api::kImportBodyLimit) << exported.body().size();
}
