// The administrator's way in over a real listener: the page and its address
// rule, sign-in with the lockout, status, sign-out, the password change that
// rewrites the configuration file, and the test letter to a real SMTP server.

#include <fstream>

#include "api/api_fixture.hpp"
#include "auth/password.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "notify/peers.hpp"

using namespace orblat;
using orblat::testing::ApiFixture;
using orblat::testing::Fetch;
using orblat::testing::HttpResponse;

namespace {

namespace bj = boost::json;
namespace bhttp = boost::beast::http;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A valid hash at the lowest accepted cost, so the tests stay quick.
std::string cheapHash(const std::string& password) {
    // A fixed 16-character salt keeps the hash the same on every run. The string holds four
    // '$'-separated fields: scheme, 1000 iterations, the salt, and a 32-byte derived key.
    const std::string salt = "0123456789abcdef";
    return "pbkdf2-sha256$1000$" + auth::Base64Std(salt, false) + "$" +
           auth::Base64Std(auth::Pbkdf2Sha256(password, salt, 1000, 32), false);
}

// Gives the administrator the name "Root" and a hash of "first-password", and writes that same
// password into initial-admin-password.txt. The sign-in answers report defaultPassword true with
// it and false after a change.
class AdminAccess : public ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        cfg.auth.username = "Root";
        cfg.auth.password_hash.set(cheapHash("first-password"));
        // The directory is created first because the ofstream on the next line creates no
        // directories.
        std::filesystem::create_directories(cfg.DataDirPath());
        std::ofstream(cfg.DataDirPath() + "/initial-admin-password.txt") << "first-password\n";
    }

    // Each call from an address of its own, so the shared sign-in limiter
    // only counts where a test means it to.
    HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                      Headers h = {}) {
        // A rotating address is added only when the caller gave none, so a test can pin one such
        // as 10.0.0.5.
        if (std::none_of(h.begin(), h.end(), [](auto& p) { return p.first == "X-Forwarded-For"; })) {
            h.emplace_back("X-Forwarded-For", "198.51.100." + std::to_string(++client_ % 250));
        }
        // The JSON label is sent only with a non-empty body.
        if (!body.empty()) h.emplace_back("Content-Type", "application/json");
        return Fetch(port, method, target, h, body);
    }
    HttpResponse login(const std::string& user, const std::string& password, Headers h = {}) {
        // The JSON is built by concatenation, so user and password must contain no quotes or
        // backslashes.
        return call("POST", "/api/admin/login", R"({"username":")" + user + R"(","password":")" + password + "\"}", h);
    }
    static std::string cookieOf(const HttpResponse& r) {
        const std::string set(r[bhttp::field::set_cookie]);
        // Keeps the first Set-Cookie up to its ';'. "orblat_admin=xyz; Path=/; HttpOnly" becomes
        // "orblat_admin=xyz", ready to send back as a Cookie header, and an answer without the
        // header gives "".
        return set.substr(0, set.find(';'));
    }
    // bj::parse throws on a non-JSON body, so this is used only where a JSON answer is expected.
    static bj::object obj(const HttpResponse& r) { return bj::parse(r.body()).as_object(); }

    int client_ = 0;
};

}  // namespace

TEST_F(AdminAccess, SignInLockoutStatusAndSignOut) {
    // The name counts letter case; the failure still counts for its subject.
    auto r = login("root", "first-password");
    EXPECT_EQ(r.result_int(), 401);
    EXPECT_EQ(obj(r).at("error"), "wrong user name or password");
    // The failure is counted under the lowercased name "admin:root" within a 15-minute window,
    // even though the name itself is compared with letter case.
    EXPECT_EQ(*db->CountLoginFailures("admin:root", std::chrono::minutes(15)), 1);

    r = login("Root", "first-password");
    ASSERT_EQ(r.result_int(), 200) << r.body();
    EXPECT_EQ(obj(r).at("username"), "Root");
    EXPECT_EQ(obj(r).at("defaultPassword"), true);
    const std::string cookie = cookieOf(r);
    EXPECT_EQ(cookie.rfind("orblat_admin=", 0), 0u);
    const std::string set(r[bhttp::field::set_cookie]);
    EXPECT_NE(set.find("HttpOnly"), std::string::npos);
    EXPECT_EQ(*db->CountLoginFailures("admin:root", std::chrono::minutes(15)), 0);  // cleared by success

    auto status = obj(call("GET", "/api/admin/session", "", {{"Cookie", cookie}}));
    EXPECT_EQ(status.at("authenticated"), true);
    EXPECT_EQ(status.at("allowed"), true);
    EXPECT_EQ(status.at("defaultPassword"), true);
    EXPECT_EQ(call("GET", "/api/admin/users", "", {{"Cookie", cookie}}).result_int(), 200);

    // Five wrong passwords lock the name, even against the right one.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(login("Root", "wrong").result_int(), 401);
    r = login("Root", "first-password");
    // Refused with 429 despite the right password, and with no code.
    EXPECT_EQ(r.result_int(), 429);
    const auto locked = obj(r);
    EXPECT_FALSE(locked.contains("code")) << r.body();
    EXPECT_EQ(locked.at("error"), "too many wrong passwords; try again in 30 minutes");

    // From an address outside the allow-list: refused sign-in, status says so.
    auto [s, err] = db->Settings();
    s.AdminIPsEnabled = true;
    s.AdminIPs = {"192.168.1.0/24"};
    ASSERT_FALSE(db->SaveSettings(s));
    r = login("Root", "first-password", {{"X-Forwarded-For", "10.0.0.5"}});
    EXPECT_EQ(r.result_int(), 403);
    EXPECT_EQ(obj(r).at("error"), "these pages are not open from this address");
    r = call("GET", "/api/admin/session", "", {{"X-Forwarded-For", "10.0.0.5"}});
    // The status call still answers 200 from outside and reports both flags as false.
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(obj(r).at("allowed"), false);
    EXPECT_EQ(obj(r).at("authenticated"), false);

    r = call("POST", "/api/admin/logout", "", {{"Cookie", cookie}});
    EXPECT_EQ(r.result_int(), 204);
    EXPECT_NE(std::string(r[bhttp::field::set_cookie]).find("Max-Age=0"), std::string::npos);
    // The token is the part after '='. An empty Kind means the store no longer knows that session.
    EXPECT_EQ(db->ValidSession(cookie.substr(cookie.find('=') + 1)).Kind, "");
    EXPECT_EQ(call("POST", "/api/admin/logout").result_int(), 204);  // without a cookie too
}

TEST_F(AdminAccess, ThePageFollowsTheAddressRule) {
    // The bare path, the trailing slash and deeper paths all serve the same page.
    for (const std::string path : {"/admin", "/admin/", "/admin/users/list"}) {
        auto r = call("GET", path);
        ASSERT_EQ(r.result_int(), 200) << path;
        EXPECT_EQ(r[bhttp::field::content_type], "text/html; charset=utf-8");
        EXPECT_EQ(r[bhttp::field::cache_control], "no-store");
        EXPECT_NE(r.body().find("<html"), std::string::npos);
    }
    auto [s, err] = db->Settings();
    s.AdminIPsEnabled = true;
    s.AdminIPs = {"192.168.1.0/24"};
    ASSERT_FALSE(db->SaveSettings(s));
    auto refused = call("GET", "/admin/", "", {{"X-Forwarded-For", "10.0.0.5"}});
    EXPECT_EQ(refused.result_int(), 404);
    // A refused address gets a plain 404 body, so the page's existence is not shown.
    EXPECT_EQ(refused.body(), "404 page not found\n");
    EXPECT_EQ(call("GET", "/admin", "", {{"X-Forwarded-For", "192.168.1.20"}}).result_int(), 200);
}

TEST_F(AdminAccess, PasswordChangeRewritesTheFileAndEndsOtherSessions) {
    const std::string mine = cookieOf(login("Root", "first-password"));
    // A second session for the same name, used to check that the change ends other sessions.
    const std::string other = cookieOf(login("Root", "first-password"));
    ASSERT_FALSE(mine.empty());
    auto change = [&](const std::string& current, const std::string& next) {
        return call("POST", "/api/admin/password", R"({"current":")" + current + R"(","new":")" + next + "\"}",
                    {{"Cookie", mine}});
    };
    auto r = change("nope", "a-new-password");
    EXPECT_EQ(r.result_int(), 403);
    EXPECT_EQ(obj(r).at("error"), "the current password is wrong");
    r = change("first-password", "short");
    EXPECT_EQ(r.result_int(), 400);
    EXPECT_EQ(obj(r).at("error"), "the new password must be at least 8 characters");

    ASSERT_EQ(change("first-password", "a-new-password").result_int(), 204);
    // Reloads the configuration file from the fixture's directory to check that the new hash was
    // written to it.
    auto loaded = config::Load((dir / "config.json").string());
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_TRUE(auth::VerifyPassword(loaded->config.auth.password_hash.get(), "a-new-password"));
    EXPECT_EQ(loaded->config.auth.username, "Root");

    EXPECT_EQ(login("Root", "first-password").result_int(), 401);
    auto fresh = login("Root", "a-new-password");
    ASSERT_EQ(fresh.result_int(), 200);
    EXPECT_EQ(obj(fresh).at("defaultPassword"), false);
    // The session that made the change stays valid, while the other one is ended.
    EXPECT_EQ(call("GET", "/api/admin/users", "", {{"Cookie", mine}}).result_int(), 200);
    EXPECT_EQ(call("GET", "/api/admin/users", "", {{"Cookie", other}}).result_int(), 401);
}

TEST_F(AdminAccess, TheTestLetterGoesOutWithTheStoredSettings) {
    notifytest::SmtpServer smtp;
    ASSERT_GT(smtp.port(), 0);
    const std::string cookie = cookieOf(login("Root", "first-password"));
    auto send = [&](const std::string& body) {
        return call("POST", "/api/admin/settings/test-mail?lang=en", body, {{"Cookie", cookie}});
    };
    auto r = send(R"({"to":"x@example.org"})");
    // The stored settings have no mail host yet, so sending fails with 502.
    EXPECT_EQ(r.result_int(), 502) << r.body();  // no mail server yet

    auto [s, err] = db->Settings();
    s.SMTP.Host = "127.0.0.1";
    s.SMTP.Port = smtp.port();
    s.SMTP.From = "lattice@example.org";
    s.SMTP.TLS = "none";
    ASSERT_FALSE(db->SaveSettings(s));
    // A blank recipient falls back to the From address.
    r = send(R"({"to":"  "})");
    ASSERT_EQ(r.result_int(), 200) << r.body();
    EXPECT_EQ(obj(r).at("sent"), "lattice@example.org");
    // The recipient is trimmed before sending.
    r = send(R"({"to":" ops@example.org "})");
    ASSERT_EQ(r.result_int(), 200) << r.body();
    EXPECT_EQ(obj(r).at("sent"), "ops@example.org");
    ASSERT_TRUE(testsupport::Eventually([&] { return smtp.lettersTo("ops@example.org").size() == 1; }));
    EXPECT_FALSE(smtp.lettersTo("ops@example.org")[0].subject.empty());
}
