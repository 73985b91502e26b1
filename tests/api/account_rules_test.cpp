// The account side's pure rules: the lock arithmetic, the text table of the
// letters and pages, the script and HTML escapes, whose Host may steer a
// letter's links, and the place of a client address.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "api/letters.hpp"
#include "api/links.hpp"
#include "api/lockout.hpp"
#include "api/pages.hpp"
#include "api/place.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace orblat::api {
namespace {

// A fixed base instant in Unix seconds; every case gives its times as minutes after it.
constexpr int64_t kT0 = 1'700'000'000;
constexpr int64_t kMin = 60;

// The three lock knobs: failures that lock, the window in minutes and the lock length in minutes,
// as the cases' numbers bear out.
store::Settings lockSettings(int max, int window, int lock) {
    store::Settings s;
    s.MaxAttempts = max;
    s.AttemptWindow = window;
    s.LockoutMinutes = lock;
    return s;
}

TEST(Lockout, LocksFromTheFailureThatReachedTheThreshold) {
    struct Case {
        const char* name;
        store::Settings s;
        std::vector<int64_t> failures;  // minutes after kT0
        int64_t now;                    // minutes after kT0
        bool locked;
        int64_t until;  // minutes after kT0; -1: until an administrator unlocks
    };
    // A lock runs LockoutMinutes from the failure that brought the count within AttemptWindow up
    // to MaxAttempts. In "later burst counts", failures 10, 16 and 20 lie within 15 minutes, so
    // the lock ends at 20 + 30 = 50. Failures 0, 10 and 15 span a full 15 minutes and do not lock.
    // In "window 0 means 15", the third failure at 14 locks until 44.
    const Case cases[] = {
        {"four of five", lockSettings(5, 15, 30), {0, 1, 2, 3}, 4, false, 0},
        {"fifth locks at once", lockSettings(5, 15, 30), {0, 1, 2, 3, 4}, 4, true, 34},
        {"lock outlasts the window", lockSettings(5, 15, 30), {0, 1, 2, 3, 4}, 33, true, 34},
        {"lock ends as announced", lockSettings(5, 15, 30), {0, 1, 2, 3, 4}, 34, false, 0},
        {"spread wider than the window", lockSettings(3, 15, 30), {0, 10, 15}, 16, false, 0},
        {"later burst counts", lockSettings(3, 15, 30), {0, 10, 16, 20}, 21, true, 50},
        {"window 0 means 15", lockSettings(3, 0, 30), {0, 14, 14}, 15, true, 44},
        {"off with max 0", lockSettings(0, 15, 30), {0, 0, 0, 0, 0, 0}, 1, false, 0},
        {"until unlocked", lockSettings(2, 15, 0), {0, 1}, 100000, true, -1},
        {"until unlocked, never reached", lockSettings(2, 15, 0), {0, 20}, 21, false, 0},
        {"short lock, refused no longer than it says", lockSettings(3, 15, 5), {0, 1, 2}, 7, false, 0},
    };
    for (const auto& c : cases) {
        std::vector<int64_t> times;
        for (auto m : c.failures) times.push_back(kT0 + m * kMin);
        // lockFrom takes only the failure times, the present and the settings, so these cases need
        // no store.
        const Lock l = lockFrom(times, kT0 + c.now * kMin, c.s);
        EXPECT_EQ(l.locked, c.locked) << c.name;
        if (c.locked) {
            // A lock that waits for an administrator reports until as 0.
            EXPECT_EQ(l.until, c.until < 0 ? 0 : kT0 + c.until * kMin) << c.name;
        }
    }
}

TEST(Lockout, Messages) {
    EXPECT_EQ(lockedMessage(0, kT0), "too many wrong passwords; this account is locked until an administrator unlocks it");
    EXPECT_EQ(lockedMessage(kT0 + 30 * kMin, kT0), "too many wrong passwords; try again in 30 minutes");
    // The remaining time rounds up to whole minutes: 1799 seconds left still shows 30, 1739 shows
    // 29, and a single second shows 1.
    EXPECT_EQ(lockedMessage(kT0 + 30 * kMin, kT0 + 1), "too many wrong passwords; try again in 30 minutes");
    EXPECT_EQ(lockedMessage(kT0 + 30 * kMin, kT0 + 61), "too many wrong passwords; try again in 29 minutes");
    EXPECT_EQ(lockedMessage(kT0 + 1, kT0), "too many wrong passwords; try again in 1 minutes");
}

class LockoutStore : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets a fresh database file in its own temporary directory. The store's clock
        // is tied to now_, so failures can be placed at chosen minutes.
        auto s = store::Store::Open(dir_.file("lattice.db"));
        ASSERT_TRUE(s) << s.error().text();
        st_ = std::move(*s);
        st_->SetClock([this] { return now_; });
    }
    void failAt(const std::string& who, int64_t minute) {
        now_ = kT0 + minute * kMin;
        st_->RecordLoginFailure(who, "192.0.2.1");
    }
    int64_t rows(const std::string& who) {
        // A year-long look-back counts every record still kept; -1 marks a count that failed.
        auto n = st_->CountLoginFailures(who, std::chrono::hours(24 * 365));
        return n ? *n : -1;
    }

    testsupport::TempDir dir_;
    std::unique_ptr<store::Store> st_;
    int64_t now_ = kT0;
};

TEST_F(LockoutStore, PruningKeepsEveryRecordThatCanStillLock) {
    const auto s = lockSettings(3, 15, 30);
    // Recorded in mixed case and counted in lower case: the test expects the store to match
    // addresses without regard to case.
    for (int m : {0, 1, 2}) failAt("Locked@Example.org", m);  // a lock until minute 32
    failAt("once@example.org", 0);
    now_ = kT0 + 44 * kMin;  // 44 minutes: older than window + lock would be 45
    // Records are kept until window plus lock, 45 minutes, has passed since them. So at minute 44
    // even the lone failure stays, though the lock itself ended at 32.
    pruneLoginFailures(*st_, s);
    EXPECT_EQ(rows("locked@example.org"), 3);
    EXPECT_EQ(rows("once@example.org"), 1);
    // Not locked although the records remain: the lock ended at minute 32.
    EXPECT_FALSE(lockedOut(*st_, "locked@example.org", s).locked);

    now_ = kT0 + 48 * kMin;  // every record older than window + lock
    pruneLoginFailures(*st_, s);
    EXPECT_EQ(rows("locked@example.org"), 0);
    EXPECT_EQ(rows("once@example.org"), 0);
}

TEST_F(LockoutStore, PruningKeepsLocksThatWaitForAnAdministrator) {
    // Lock length 0 keeps a lock until it is cleared. Pruning must therefore keep the records that
    // hold such a lock, while a lone failure that can never lock is dropped.
    const auto s = lockSettings(2, 15, 0);
    failAt("held@example.org", 0);
    failAt("held@example.org", 1);
    failAt("free@example.org", 0);
    now_ = kT0 + 1000 * kMin;
    pruneLoginFailures(*st_, s);
    EXPECT_EQ(rows("held@example.org"), 2);
    EXPECT_EQ(rows("free@example.org"), 0);
    // Upper case again finds the records kept under lower case.
    const Lock l = lockedOut(*st_, "HELD@example.org", s);
    EXPECT_TRUE(l.locked);
    EXPECT_EQ(l.until, 0);
    st_->ClearLoginFailures("held@example.org");  // the administrator's unlock
    EXPECT_FALSE(lockedOut(*st_, "held@example.org", s).locked);
}

TEST(Letters, EveryLanguageCarriesEveryText) {
    // The counts are pinned, so adding a key or a language fails here until the test is changed
    // with it.
    ASSERT_EQ(letterKeys().size(), 21u);
    ASSERT_EQ(letterLanguages().size(), 9u);
    // Counts "%s" marks. Every translation must have as many as the English text, so that
    // fillMarks fills each one.
    const auto marks = [](std::string_view t) {
        size_t n = 0;
        for (size_t p = 0; (p = t.find("%s", p)) != std::string_view::npos; p += 2) ++n;
        return n;
    };
    for (auto lang : letterLanguages()) {
        for (auto key : letterKeys()) {
            const auto own = ownLetterText(lang, key);
            EXPECT_FALSE(own.empty()) << lang << " " << key;
            EXPECT_EQ(marks(own), marks(ownLetterText("en", key))) << lang << " " << key;
            if (key.ends_with(".subject")) {
                EXPECT_TRUE(own.starts_with("ORB-Lattice: ")) << lang << " " << key;
            }
            // Every body ends with a newline except the two named here.
            if (key.ends_with(".body") && key != "confirmed.body" && key != "linkdead.body") {
                EXPECT_TRUE(own.ends_with("\n")) << lang << " " << key;
            }
        }
    }
    // An unknown language falls back to English; an unknown key gives empty text.
    EXPECT_EQ(letterText("xx", "reset.save"), "Save");
    EXPECT_EQ(letterText("de", "reset.save"), "Speichern");
    EXPECT_EQ(letterText("de", "no.such.key"), "");
}

TEST(Letters, ComposedLetters) {
    const auto l = confirmLetter("en", "https://lattice.example", "https://lattice.example/confirm?token=T&lang=en");
    EXPECT_EQ(l.subject, "ORB-Lattice: confirming your address");
    EXPECT_EQ(l.body,
              "Hello!\n\nAn account with this address was created at https://lattice.example.\nTo use it, confirm the "
              "address — open this link:\n\nhttps://lattice.example/confirm?token=T&lang=en\n\nIf you created "
              "nothing, simply do not open it: without confirmation the\naccount does not work and is deleted in "
              "time.\n");
    const auto r = resetLetter("ru", "S", "L");
    EXPECT_NE(r.body.find("S"), std::string::npos);
    EXPECT_NE(r.body.find("\nL\n"), std::string::npos);
    EXPECT_EQ(mailTestLetter("en").subject, "ORB-Lattice: mail check");
    // Marks are filled left to right, and a mark beyond the given values stays as written. A lone
    // % without s is not a mark.
    EXPECT_EQ(fillMarks("%s and %s and %s", {"a", "b"}), "a and b and %s");
    EXPECT_EQ(fillMarks("100%", {"a"}), "100%");
}

TEST(Pages, ScriptLiteralsCannotLeaveTheScript) {
    EXPECT_EQ(scriptString("plain"), "\"plain\"");
    EXPECT_EQ(scriptString("</script><b>&'\"\\"), R"("\u003c/script\u003e\u003cb\u003e\u0026\u0027\"\\")");
    EXPECT_EQ(scriptString("a\r\nb\t"), R"("a\r\nb\u0009")");
    // Built with an explicit length so the NUL byte stays inside the string.
    EXPECT_EQ(scriptString(std::string("x\0y", 3)), R"("x\u0000y")");
    // The line and paragraph separators are escaped too.
    EXPECT_EQ(scriptString("\u2028\u2029"), R"("\u2028\u2029")");
    // A byte that is not valid UTF-8 becomes U+FFFD.
    EXPECT_EQ(scriptString("\xff"), R"("\ufffd")");
    // Valid non-ASCII text passes through unescaped.
    EXPECT_EQ(scriptString("Пароль"), "\"Пароль\"");
    EXPECT_EQ(htmlEscape("<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;");

    // The token reaches the page only as an escaped script string, so its closing tag never
    // appears raw.
    const auto page = resetPageHTML("de", "</script><script>alert(1)</script>");
    EXPECT_EQ(page.find("</script><script>alert"), std::string::npos);
    EXPECT_NE(page.find("\\u003c/script\\u003e\\u003cscript\\u003ealert(1)"), std::string::npos);
    EXPECT_NE(page.find("<html lang=\"de\">"), std::string::npos);
    EXPECT_NE(page.find("href=\"/css/app.css\""), std::string::npos);
    EXPECT_NE(page.find("Ein neues Passwort"), std::string::npos);
}

TEST(Links, OnlyTheServersOwnNamesSteerLinks) {
    namespace ip = boost::asio::ip;
    // The listening endpoint: a Host that names this address must also carry this very port.
    const http::tcp::endpoint local(ip::make_address("192.0.2.10"), 8080);
    const std::vector<std::string> hosts = {"lattice.example", "127.0.0.1", "::1"};
    struct Case {
        const char* host;
        bool ok;
    };
    const Case cases[] = {
        {"lattice.example", true},       {"LATTICE.example:8443", true},   {"192.0.2.10:8080", true},
        {"192.0.2.10", false},           {"192.0.2.10:9999", false},       {"evil.example", false},
        {"evil.example:8080", false},    {"lattice.example.evil", false},  {"", false},
        {"[::1]:8080", true},            {"a@lattice.example", false},     {"lattice.example/x", false},
        {"lattice.example:99999", false}, {"lattice.example:", false},     {"[::ffff:192.0.2.10]:8080", true},
    };
    // Configured names match without regard to case and with any port. The raw local address,
    // including its IPv4-mapped IPv6 form, matches only with the listening port. A Host without a
    // port counts as the last argument, 80. Userinfo, a path, an empty host, an empty port or a
    // port above 65535 are refused.
    for (const auto& c : cases) EXPECT_EQ(hostNamesServer(c.host, hosts, local, 80), c.ok) << c.host;
    // With the endpoint itself on port 80, the bare address matches even with no names configured.
    EXPECT_TRUE(hostNamesServer("192.0.2.10", {}, http::tcp::endpoint(ip::make_address("192.0.2.10"), 80), 80));
    EXPECT_EQ(letterLink("https://x", "/reset", "T", "de"), "https://x/reset?token=T&lang=de");
}

TEST(Place, LocalAddresses) {
    for (const char* a : {"127.0.0.1", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1", "::1", "fd00::1",
                          "fc00::1", "::ffff:10.0.0.1"}) {
        // Private IPv4 ranges, loopback, IPv6 unique-local addresses and IPv4-mapped private
        // addresses all count as LAN.
        EXPECT_EQ(localOnly(a), "LAN") << a;
    }
    for (const char* a : {"172.32.0.1", "8.8.8.8", "2001:db8::1", "fe80::1", "not an address", ""}) {
        EXPECT_EQ(localOnly(a), "") << a;
    }
}

TEST(Addresses, OnePlainAddress) {
    // Non-ASCII local parts and domains are accepted.
    for (const char* a : {"a@b", "ann.smith+x@example.org", "почта@пример.рф"}) EXPECT_TRUE(store::PlainAddress(a)) << a;
    // Refused: display names, spaces, CR LF that could add a mail header, commas, quoted local
    // parts, an embedded NUL and a 255-character address.
    for (const std::string& a : std::vector<std::string>{"", "a", "@b", "a@", "a@b@c", "Ann <a@b>", "a b@c", "a@b\r\nBcc: x@y", "a,b@c", "\"a\"@b",
                          std::string("a\0@b", 4), std::string(250, 'a') + "@b.cd"}) {
        EXPECT_FALSE(store::PlainAddress(a)) << a;
    }
}

}  // namespace
}  // namespace orblat::api
