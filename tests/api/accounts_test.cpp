// Signing in, registering, confirming and resetting as a person does it:
// the real server on loopback, a real store, and a real SMTP server whose
// received letters the tests read and whose links they follow.

#include <gtest/gtest.h>

#include <regex>

#include "api/api_fixture.hpp"
#include "core/json.hpp"
#include "notify/peers.hpp"

namespace orblat::testing {
namespace {

namespace bhttp = boost::beast::http;
namespace bj = boost::json;
using orblat::testsupport::Eventually;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Drives the accounts API over real HTTP and points the server's stored SMTP settings at the local
// test mail server, so every letter the server sends can be read back with smtp.lettersTo.
class Accounts : public ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        // The stored settings need a real port; with port 0 every later wait for a letter would
        // only run out of time.
        ASSERT_GT(smtp.port(), 0);
        // Settings hands back a copy plus an error that is ignored here; the copy is edited and
        // written back. SaveSettings yields an empty error on success, hence ASSERT_FALSE.
        auto [s, err] = db->Settings();
        s.SMTP.Host = "127.0.0.1";
        s.SMTP.Port = smtp.port();
        s.SMTP.From = "lattice@example.org";
        s.SMTP.TLS = "none";
        ASSERT_FALSE(db->SaveSettings(s));
    }

    // Every call comes from its own client address (through the loopback
    // proxy's header), so the sign-in limiter only counts where a test means it to.
    Headers client(Headers h = {}) {
        h.emplace_back("X-Forwarded-For", "198.51.100." + std::to_string(++clients_ % 250));
        return h;
    }
    HttpResponse call(const std::string& method, const std::string& target, const std::string& body = {},
                      Headers h = {}) {
        // The rotating address is always appended, even when the caller already passed an
        // X-Forwarded-For. Tests that need one fixed address call Fetch directly instead.
        h = client(std::move(h));
        // Every non-GET request is labelled JSON, including bodiless ones such as logout.
        if (method != "GET") h.emplace_back("Content-Type", "application/json");
        return Fetch(port, method, target, h, body);
    }
    static Headers cookie(const std::string& token) { return {{"Cookie", "orblat_session=" + token}}; }

    // A body that does not parse, or that parses to something other than an object, becomes an
    // empty object. Callers therefore never throw on an HTML page or an empty 204; only at() on a
    // missing key throws.
    static bj::object obj(const HttpResponse& r) {
        auto v = json::Parse(r.body());
        return v && v->is_object() ? v->as_object() : bj::object{};
    }
    static std::string text(const HttpResponse& r, const char* key) { return notifytest::str(obj(r), key); }
    // The value the answer's Set-Cookie gives orblat_session, or nullopt without one.
    static std::optional<std::string> sessionCookie(const HttpResponse& r, std::string* whole = nullptr) {
        // Scans every header field, because an answer may carry several Set-Cookie lines and only
        // the one for orblat_session counts.
        for (const auto& f : r) {
            if (f.name() != bhttp::field::set_cookie) continue;
            const std::string c(f.value());
            // rfind at position 0 is a prefix test, so a cookie whose name merely contains
            // orblat_session is skipped.
            if (c.rfind("orblat_session=", 0) != 0) continue;
            if (whole) *whole = c;
            // The prefix is 15 characters long, so "orblat_session=abc; Path=/" has its ';' at 18
            // and yields "abc". A cleared cookie "orblat_session=;" yields an empty string, not
            // nullopt, which is why callers also check for emptiness. Without a ';', find gives
            // npos and the rest of the string is taken.
            return c.substr(15, c.find(';') - 15);
        }
        return std::nullopt;
    }

    // A confirmed account made behind the API.
    void account(const std::string& email, const std::string& password) {
        // Creates the account in the store and confirms it with the returned token directly, so no
        // confirmation link has to be followed.
        auto u = db->CreateUser(email, password);
        ASSERT_TRUE(u) << u.error().text();
        ASSERT_TRUE(db->ConfirmUserByToken(u->token));
    }
    HttpResponse login(const std::string& email, const std::string& password, Headers h = {}) {
        bj::object o;
        o["email"] = email;
        o["password"] = password;
        // The body is built with the JSON encoder, so addresses with spaces or odd characters are
        // escaped correctly.
        return call("POST", "/api/login", json::Encode(o), std::move(h));
    }
    bool signedIn(const std::string& token) {
        auto r = call("GET", "/api/session", {}, cookie(token));
        // at() throws if the answer lacks "authenticated", so this relies on /api/session
        // answering JSON even for a dead or malformed cookie.
        return obj(r).at("authenticated").as_bool();
    }

    // The one link (path after the host) in the newest letter to `to`.
    std::string linkIn(const std::string& to, size_t nth, const std::string& path) {
        std::string out;
        // nth is a 1-based count of letters to that address in arrival order. The wait succeeds
        // once at least nth have arrived, and the code then reads letter nth, not necessarily the
        // newest.
        EXPECT_TRUE(Eventually([&] { return smtp.lettersTo(to).size() >= nth; })) << "no letter " << nth << " to " << to;
        const auto letters = smtp.lettersTo(to);
        // Returns empty after a failed wait instead of indexing past the end.
        if (letters.size() < nth) return out;
        std::smatch m;
        // The pattern is anchored on the server's own loopback host and port, so a link to any
        // other host leaves out empty. Group 1 holds only path and query, for example
        // "/confirm?token=Ab_9&lang=de", which call() can use directly as a target. path is
        // spliced into the pattern as is, so it must contain no regex metacharacters.
        const std::regex re("http://127\\.0\\.0\\.1:" + std::to_string(port) + "(" + path + "\\?token=[A-Za-z0-9_-]+&lang=[a-z]+)");
        if (std::regex_search(letters[nth - 1].body, m, re)) out = m[1];
        EXPECT_FALSE(out.empty()) << letters[nth - 1].body;
        return out;
    }

    // As a member, the mail server is constructed before SetUp runs, so its port is known there.
    notifytest::SmtpServer smtp;
    int clients_ = 0;
};

// Walks one address through the whole account lifecycle in order: register, a refused early
// sign-in, confirmation by link, sign-in and its cookie, preferences, reset by letter, password
// change and sign-out. Each step relies on the state the step before it left.
TEST_F(Accounts, RegisterConfirmSignInAndResetByLetter) {
    // The address is padded and mixed-case; the answer is expected to give it trimmed and
    // lowercased. lang=de selects German for the letter and pages.
    auto reg = call("POST", "/api/register?lang=de", R"({"email":"  Ann@Example.ORG ","password":"first-secret"})");
    ASSERT_EQ(reg.result_int(), 200) << reg.body();
    EXPECT_EQ(text(reg, "email"), "ann@example.org");

    auto early = login("ann@example.org", "first-secret");
    // Until the address is confirmed, the right password is refused with 403 and a distinct code.
    EXPECT_EQ(early.result_int(), 403);
    EXPECT_EQ(text(early, "code"), "email.unconfirmed");

    // The confirmation letter is the first letter to this address.
    const auto confirm = linkIn("ann@example.org", 1, "/confirm");
    const auto letter = smtp.lettersTo("ann@example.org").at(0);
    EXPECT_EQ(letter.subject, "ORB-Lattice: Bestätigung Ihrer Adresse");
    // The letter names the server it came from by its own loopback address and port.
    EXPECT_NE(letter.body.find("Auf http://127.0.0.1:" + std::to_string(port) + " wurde"), std::string::npos);
    EXPECT_NE(confirm.find("&lang=de"), std::string::npos);

    auto page = call("GET", confirm);
    EXPECT_EQ(page.result_int(), 200);
    EXPECT_EQ(page[bhttp::field::content_type], "text/html; charset=utf-8");
    EXPECT_NE(page.body().find("Adresse bestätigt"), std::string::npos);
    EXPECT_NE(page.body().find("/css/app.css"), std::string::npos);
    // Opening the same link a second time fails, so a confirmation token works only once.
    auto again = call("GET", confirm);
    EXPECT_EQ(again.result_int(), 400);
    EXPECT_NE(again.body().find("Der Link hat nicht funktioniert"), std::string::npos);

    // Sign-in accepts the address in another letter case with a trailing space.
    auto in = login("ANN@example.org ", "first-secret");
    ASSERT_EQ(in.result_int(), 200) << in.body();
    EXPECT_EQ(text(in, "email"), "ann@example.org");
    std::string whole;
    const auto token = sessionCookie(in, &whole);
    ASSERT_TRUE(token && !token->empty());
    EXPECT_NE(whole.find("Path=/"), std::string::npos);
    // 43200 seconds is 12 hours of session lifetime.
    EXPECT_NE(whole.find("Max-Age=43200"), std::string::npos);
    EXPECT_NE(whole.find("HttpOnly"), std::string::npos);
    EXPECT_NE(whole.find("SameSite=Lax"), std::string::npos);
    // Over plain loopback the cookie must lack Secure.
    EXPECT_EQ(whole.find("Secure"), std::string::npos);
    // An uppercase "HTTPS" in the proxy header is expected to be enough to add Secure.
    auto secure = login("ann@example.org", "first-secret", {{"X-Forwarded-Proto", "HTTPS"}});
    ASSERT_TRUE(sessionCookie(secure, &whole));
    EXPECT_NE(whole.find("; Secure"), std::string::npos);

    auto st = obj(call("GET", "/api/session", {}, cookie(*token)));
    EXPECT_TRUE(st.at("authenticated").as_bool());
    EXPECT_EQ(st.at("email").as_string(), "ann@example.org");
    EXPECT_TRUE(st.at("mailConfigured").as_bool());
    // showPutty starts out true here; the next PUT flips it only by leaving it out.
    EXPECT_TRUE(st.at("showPutty").as_bool());

    // A key that is missing is stored as false.
    auto prefs = call("PUT", "/api/preferences", R"({"showSys":true,"showTag":false})", cookie(*token));
    EXPECT_EQ(prefs.result_int(), 204) << prefs.body();
    st = obj(call("GET", "/api/session", {}, cookie(*token)));
    EXPECT_TRUE(st.at("showSys").as_bool());
    EXPECT_FALSE(st.at("showPutty").as_bool());
    EXPECT_FALSE(st.at("showTerminal").as_bool());
    // A non-boolean value is refused as a whole with 400.
    EXPECT_EQ(call("PUT", "/api/preferences", R"({"showSys":"yes"})", cookie(*token)).result_int(), 400);

    // Forgotten password: the letter's link opens the server's own form page.
    EXPECT_EQ(call("POST", "/api/forgot?lang=en", R"({"email":"Ann@example.org"})").result_int(), 204);
    // The reset letter is the second letter to this address, after the confirmation.
    const auto reset = linkIn("ann@example.org", 2, "/reset");
    EXPECT_EQ(smtp.lettersTo("ann@example.org").at(1).subject, "ORB-Lattice: changing your password");
    auto form = call("GET", reset);
    EXPECT_EQ(form.result_int(), 200);
    EXPECT_EQ(form[bhttp::field::cache_control], "no-store");
    EXPECT_NE(form.body().find("A new password"), std::string::npos);
    // Takes the text between "token=" and the first '&'. For "/reset?token=Ab9&lang=en", "token="
    // is at 7, so the token starts at 13, '&' is at 16 and the length is 3, giving "Ab9". This
    // works because linkIn's pattern guarantees that token comes before lang.
    const std::string reset_token = reset.substr(reset.find("token=") + 6, reset.find('&') - reset.find("token=") - 6);
    // The form page carries the token as a quoted string.
    EXPECT_NE(form.body().find("\"" + reset_token + "\""), std::string::npos);

    auto shortpw = call("POST", "/api/reset", R"({"token":")" + reset_token + R"(","password":"short"})");
    EXPECT_EQ(shortpw.result_int(), 400);
    EXPECT_EQ(text(shortpw, "code"), "password.short");
    auto done = call("POST", "/api/reset", R"({"token":")" + reset_token + R"(","password":"second-secret"})");
    EXPECT_EQ(done.result_int(), 204) << done.body();
    EXPECT_FALSE(signedIn(*token));  // signed out everywhere
    // The German error text comes from lang=de in the query string.
    auto used = call("POST", "/api/reset?lang=de", R"({"token":")" + reset_token + R"(","password":"third-secret"})");
    EXPECT_EQ(used.result_int(), 403);
    EXPECT_EQ(text(used, "code"), "link.dead");
    EXPECT_EQ(text(used, "error"), "dieser Link wurde bereits verwendet oder ist abgelaufen");
    // The password from before the reset no longer works.
    EXPECT_EQ(login("ann@example.org", "first-secret").result_int(), 401);
    auto fresh = login("ann@example.org", "second-secret");
    ASSERT_EQ(fresh.result_int(), 200);

    // Changing the password: a wrong current one is refused, the right one signs out.
    const auto t2 = *sessionCookie(fresh);
    auto wrong = call("POST", "/api/password", R"({"current":"not-it-at-all","new":"fourth-secret"})", cookie(t2));
    EXPECT_EQ(wrong.result_int(), 403);
    EXPECT_EQ(text(wrong, "error"), "the current password is wrong");
    // Seven characters is one below the minimum of eight.
    auto tiny = call("POST", "/api/password", R"({"current":"second-secret","new":"1234567"})", cookie(t2));
    EXPECT_EQ(tiny.result_int(), 400);
    auto changed = call("POST", "/api/password", R"({"current":"second-secret","new":"fourth-secret"})", cookie(t2));
    EXPECT_EQ(changed.result_int(), 204) << changed.body();
    // A successful change answers with a clearing cookie that has an empty value and Max-Age=0.
    ASSERT_TRUE(sessionCookie(changed, &whole));
    EXPECT_NE(whole.find("orblat_session=;"), std::string::npos);
    EXPECT_NE(whole.find("Max-Age=0"), std::string::npos);
    EXPECT_FALSE(signedIn(t2));
    EXPECT_EQ(login("ann@example.org", "fourth-secret").result_int(), 200);

    // Signing out with a cookie that is already dead still answers 204, and so does signing out
    // with no cookie at all.
    auto out = call("POST", "/api/logout", {}, cookie(t2));
    EXPECT_EQ(out.result_int(), 204);
    EXPECT_EQ(call("POST", "/api/logout").result_int(), 204);
}

TEST_F(Accounts, ResendReplacesTheLinkAndTheFirstConfirmationAdoptsOwnerlessSegments) {
    // An empty owner makes the segment ownerless before any account exists.
    ASSERT_TRUE(db->CreateSegment("", "old", "10.77.0.0/24", 1400, false));
    ASSERT_EQ(call("POST", "/api/register", R"({"email":"bo@example.org","password":"bo-secret-1"})").result_int(), 200);
    const auto first = linkIn("bo@example.org", 1, "/confirm");
    // A resend given the address in another letter case still reaches the unconfirmed account.
    EXPECT_EQ(call("POST", "/api/resend", R"({"email":"BO@example.org"})").result_int(), 204);
    const auto second = linkIn("bo@example.org", 2, "/confirm");
    // The resend makes the first link dead, so only the second one confirms.
    EXPECT_EQ(call("GET", first).result_int(), 400);
    EXPECT_EQ(call("GET", second).result_int(), 200);
    auto mine = db->ListSegments(db->UserByEmail("bo@example.org")->ID);
    ASSERT_TRUE(mine);
    // Exactly one segment shows that the first confirmation took over the ownerless one.
    EXPECT_EQ(mine->size(), 1u);

    ASSERT_EQ(call("POST", "/api/register", R"({"email":"cy@example.org","password":"cy-secret-1"})").result_int(), 200);
    EXPECT_EQ(call("GET", linkIn("cy@example.org", 1, "/confirm")).result_int(), 200);
    // A later confirmation finds no ownerless segment left to take.
    EXPECT_TRUE(db->ListSegments(db->UserByEmail("cy@example.org")->ID)->empty());

    // Nobody and the confirmed get nothing; the answer is the same.
    EXPECT_EQ(call("POST", "/api/resend", R"({"email":"nobody@example.org"})").result_int(), 204);
    EXPECT_EQ(call("POST", "/api/forgot", R"({"email":"nobody@example.org"})").result_int(), 204);
    // cy is already confirmed, so resend sends nothing. The forgot request below does send a reset
    // letter, which becomes cy's second letter.
    EXPECT_EQ(call("POST", "/api/resend", R"({"email":"cy@example.org"})").result_int(), 204);
    EXPECT_EQ(call("POST", "/api/forgot", R"({"email":"cy@example.org"})").result_int(), 204);
    // Only the wait matters here; the returned link is discarded.
    linkIn("cy@example.org", 2, "/reset");
    EXPECT_TRUE(smtp.lettersTo("nobody@example.org").empty());
    // Two letters to cy, the confirmation and the reset, so the resend to a confirmed account
    // added none.
    EXPECT_EQ(smtp.lettersTo("cy@example.org").size(), 2u);
}

TEST_F(Accounts, RegistrationAnswers) {
    // An empty code means the answer is expected to carry no code, because text() gives "" for
    // both.
    struct Case {
        const char* name;
        std::string body;
        int status;
        const char* code;
        const char* error;
    };
    ASSERT_EQ(call("POST", "/api/register", R"({"email":"taken@example.org","password":"long-enough"})").result_int(),
              200);
    const Case cases[] = {
        {"seven bytes", R"({"email":"x@example.org","password":"1234567"})", 400, "password.short",
         "the password must be at least 8 characters"},
        {"taken in other letter case", R"({"email":" TAKEN@example.org","password":"long-enough"})", 409,
         "email.taken", "that address is already registered"},
        {"no at sign", R"({"email":"nobody","password":"long-enough"})", 400, "", "store: that is not an email address"},
        {"display name", R"({"email":"Ann <ann@example.org>","password":"long-enough"})", 400, "",
         "store: that is not an email address"},
        {"header in the address", R"({"email":"a@example.org\r\nBcc: b@example.org","password":"long-enough"})", 400,
         "", "store: that is not an email address"},
        {"ten thousand characters", R"({"email":")" + std::string(10000, 'a') + R"(@example.org","password":"long-enough"})",
         400, "", "store: that is not an email address"},
        {"wrong type", R"({"email":5,"password":"long-enough"})", 400, "", "the request body is not valid JSON"},
        {"not an object", R"(["a@b","long-enough"])", 400, "", "the request body is not valid JSON"},
        {"over the limit", R"({"email":")" + std::string(1 << 20, 'a') + R"("})", 400, "",
         "the request body is not valid JSON"},
    };
    // Every case is checked for status, code and error text, with the case name attached to any
    // failure.
    for (const auto& c : cases) {
        auto r = call("POST", "/api/register", c.body);
        EXPECT_EQ(r.result_int(), c.status) << c.name << ": " << r.body();
        EXPECT_EQ(text(r, "code"), c.code) << c.name;
        EXPECT_EQ(text(r, "error"), c.error) << c.name;
    }
    // None of the refused registrations sent a letter.
    EXPECT_EQ(smtp.letters().size(), 1u);

    // Without mail the password length still comes first; with registration
    // closed nothing is read at all.
    auto [s, err] = db->Settings();
    // An empty host is how the settings say that mail is not configured.
    s.SMTP.Host = "";
    ASSERT_FALSE(db->SaveSettings(s));
    // The length check still answers first, with 400 rather than 503.
    EXPECT_EQ(call("POST", "/api/register", R"({"email":"x@example.org","password":"1234567"})").result_int(), 400);
    auto nomail = call("POST", "/api/register", R"({"email":"x@example.org","password":"12345678"})");
    EXPECT_EQ(nomail.result_int(), 503);
    EXPECT_EQ(text(nomail, "error"), "this server cannot send mail yet, so registration is not possible");
    EXPECT_FALSE(obj(call("GET", "/api/session")).at("mailConfigured").as_bool());
    s.AllowRegistration = false;
    ASSERT_FALSE(db->SaveSettings(s));
    // The body is not JSON, yet the answer is the closed-registration refusal, not a parse error.
    auto closed = call("POST", "/api/register", "this is not JSON");
    EXPECT_EQ(closed.result_int(), 403);
    EXPECT_EQ(text(closed, "code"), "registration.closed");
}

TEST_F(Accounts, LettersNeverLinkToAHostTheRequesterChose) {
    // A Host header naming something other than the server's own address.
    const Headers foreign = {{"Host", "attacker.example"}};
    auto r = call("POST", "/api/register", R"({"email":"dee@example.org","password":"dee-secret"})", foreign);
    EXPECT_EQ(r.result_int(), 502);
    // rfind at 0 checks that the error text starts with this prefix; anything may follow it.
    EXPECT_EQ(text(r, "error").rfind("the confirmation letter could not be sent: mail: the server's public address", 0), 0u)
        << r.body();
    account("eve@example.org", "eve-secret-1");
    // Forgot answers 204 even when it sends no letter, the same answer as when it does.
    EXPECT_EQ(call("POST", "/api/forgot", R"({"email":"eve@example.org"})", foreign).result_int(), 204);
    // A name that only begins with the loopback address counts as a foreign host too.
    EXPECT_EQ(call("POST", "/api/forgot", R"({"email":"eve@example.org"})", {{"Host", "127.0.0.1.attacker.example"}})
                  .result_int(),
              204);
    // A letter asked for afterwards through the server's own name arrives; those before it never do.
    EXPECT_EQ(call("POST", "/api/resend", R"({"email":"dee@example.org"})").result_int(), 204);
    linkIn("dee@example.org", 1, "/confirm");
    // Neither forgot request above sent eve anything.
    EXPECT_TRUE(smtp.lettersTo("eve@example.org").empty());

    // With publicUrl set, links use it whatever the Host says.
    cfg.public_url = "https://lattice.example/";
    EXPECT_EQ(call("POST", "/api/forgot", R"({"email":"eve@example.org"})", foreign).result_int(), 204);
    ASSERT_TRUE(Eventually([&] { return smtp.lettersTo("eve@example.org").size() == 1; }));
    // The leading newline checks that the link starts a line of the body and uses the configured
    // base.
    EXPECT_NE(smtp.lettersTo("eve@example.org")[0].body.find("\nhttps://lattice.example/reset?token="),
              std::string::npos);
}

TEST_F(Accounts, LockoutAndLimiter) {
    account("fay@example.org", "fay-secret-1");
    for (int i = 1; i <= 5; ++i) {
        // Odd i uses the plain address and even i a padded uppercase form. All five failures still
        // count for one account.
        auto r = login(i % 2 ? "fay@example.org" : " FAY@example.org", "wrong-password");
        EXPECT_EQ(r.result_int(), 401) << i;
        EXPECT_EQ(text(r, "code"), "login.wrong");
    }
    // The sixth attempt is refused even with the right password.
    auto locked = login("fay@example.org", "fay-secret-1");
    EXPECT_EQ(locked.result_int(), 429);
    EXPECT_EQ(text(locked, "error"), "too many wrong passwords; try again in 30 minutes");
    EXPECT_EQ(text(locked, "code"), "");

    // Lifting the lock (a reset by letter, here by the store) frees the account at once.
    auto reset = db->NewResetToken("fay@example.org", std::chrono::hours(2));
    ASSERT_TRUE(reset);
    ASSERT_TRUE(db->ResetPasswordByToken(reset->token, "fay-secret-2"));
    EXPECT_EQ(login("fay@example.org", "fay-secret-2").result_int(), 200);

    // Unknown addresses lock too; with maxAttempts 0 nothing ever locks.
    for (int i = 0; i < 5; ++i) login("ghost@example.org", "whatever-1");
    EXPECT_EQ(login("ghost@example.org", "whatever-1").result_int(), 429);
    auto [s, err] = db->Settings();
    // With MaxAttempts 0 the same address, already over any limit, gets an ordinary 401.
    s.MaxAttempts = 0;
    ASSERT_FALSE(db->SaveSettings(s));
    EXPECT_EQ(login("ghost@example.org", "whatever-1").result_int(), 401);
    s.MaxAttempts = 2;
    // The failures already on record exceed 2, so this attempt locks at once, and LockoutMinutes 0
    // gives the message without a time limit.
    s.LockoutMinutes = 0;
    ASSERT_FALSE(db->SaveSettings(s));
    auto forever = login("ghost@example.org", "whatever-1");
    EXPECT_EQ(text(forever, "error"), "too many wrong passwords; this account is locked until an administrator unlocks it");

    // A wrong current password counts as a failure of the account's subject.
    s.MaxAttempts = 5;
    s.LockoutMinutes = 30;
    ASSERT_FALSE(db->SaveSettings(s));
    // fay's earlier failures were cleared by the reset, so this sign-in succeeds.
    const auto token = *sessionCookie(login("fay@example.org", "fay-secret-2"));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(call("POST", "/api/password", R"({"current":"nope-nope","new":"fay-secret-3"})", cookie(token))
                      .result_int(),
                  403);
    }
    EXPECT_EQ(call("POST", "/api/password", R"({"current":"fay-secret-2","new":"fay-secret-3"})", cookie(token))
                  .result_int(),
              429);
    EXPECT_EQ(login("fay@example.org", "fay-secret-2").result_int(), 429);

    // Seven attempts from one address within a minute: the seventh is throttled.
    const Headers same = {{"X-Forwarded-For", "203.0.113.9"}};
    // Calling Fetch directly adds no rotating address, so all seven requests share 203.0.113.9.
    // The limiter counts forgot and login requests together, so the seventh request, a login, is
    // throttled.
    for (int i = 0; i < 6; ++i) Fetch(port, "POST", "/api/forgot", same, R"({"email":"x@example.org"})");
    auto seventh = Fetch(port, "POST", "/api/login", same, R"({"email":"fay@example.org","password":"fay-secret-2"})");
    EXPECT_EQ(seventh.result_int(), 429);
    EXPECT_EQ(text(seventh, "code"), "throttled");
}

TEST_F(Accounts, SessionStatusAndOddCredentials) {
    auto out = obj(call("GET", "/api/session"));
    EXPECT_FALSE(out.at("authenticated").as_bool());
    EXPECT_EQ(out.at("email").as_string(), "");
    for (const char* k : {"showPutty", "showTerminal", "showUpdate", "showTag"}) EXPECT_TRUE(out.at(k).as_bool()) << k;
    for (const char* k : {"allowPasswordOut", "noteFirst", "showSys", "showMac"}) EXPECT_FALSE(out.at(k).as_bool()) << k;
    // With no public URL configured, the server reports its own loopback address.
    EXPECT_EQ(out.at("publicUrl").as_string(), "http://127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(out.at("allowRegistration").as_bool());
    EXPECT_FALSE(out.at("version").as_string().empty());

    // A session of kind "admin" with no user is not accepted as a user sign-in.
    auto admin = db->CreateSession("", "admin", std::chrono::hours(12));
    ASSERT_TRUE(admin);
    EXPECT_FALSE(signedIn(*admin));
    // A malformed cookie yields a plain unauthenticated answer, not an error.
    EXPECT_FALSE(signedIn("%%%not base64%%%"));
    EXPECT_EQ(call("POST", "/api/password", R"({"current":"a","new":"b"})", cookie("%%%")).result_int(), 401);

    account("gus@example.org", "gus-secret-1");
    auto u = db->UserByEmail("gus@example.org");
    // The reason is only spaces; the expected refusal carries no reason.
    ASSERT_FALSE(db->SetUserBlocked(u->ID, true, "  "));
    auto blocked = login("gus@example.org", "gus-secret-1");
    EXPECT_EQ(blocked.result_int(), 403);
    EXPECT_EQ(text(blocked, "error"), "this account is blocked: ask the administrator");
    // With a wrong password, a blocked account gets the ordinary 401, so the block is shown only
    // to someone who knows the password.
    EXPECT_EQ(login("gus@example.org", "not-his").result_int(), 401);

    // Only a username: it is the address.
    account("hal@example.org", "hal-secret-1");
    EXPECT_EQ(call("POST", "/api/login", R"({"username":"HAL@example.org","password":"hal-secret-1"})").result_int(), 200);
    // An address given as an array is refused with 400.
    EXPECT_EQ(call("POST", "/api/login", R"({"email":["x"],"password":"y"})").result_int(), 400);

    // Dead or odd tokens on the pages: the Part's answers, never a 5xx.
    auto nul = call("GET", "/confirm?token=%00&lang=zz", {}, {{"Accept-Language", "fr-CH, en;q=0.5"}});
    EXPECT_EQ(nul.result_int(), 400);
    EXPECT_NE(nul.body().find("Le lien n&#39;a pas fonctionné"), std::string::npos);
    auto page = call("GET", "/reset?token=%3C%2Fscript%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E&lang=ja");
    EXPECT_EQ(page.result_int(), 200);
    // The page still answers 200, but the script-like token must not appear in it unescaped.
    // lang=ja is reflected in the html element.
    EXPECT_EQ(page.body().find("</script><script>alert(1)"), std::string::npos);
    EXPECT_NE(page.body().find("<html lang=\"ja\">"), std::string::npos);
    auto dead = call("POST", "/api/reset", R"({"token":"</script>\u0000","password":"long-enough"})");
    EXPECT_EQ(dead.result_int(), 403);
    EXPECT_EQ(text(dead, "error"), "this link has been used already or has expired");
}

}  // namespace
}  // namespace orblat::testing
