#include <gtest/gtest.h>

#include <string>

#include "accounts_fixture.hpp"
#include "core/json.hpp"

using namespace orblat;
using namespace orblat::store;

namespace {

class SettingsTest : public orblat::store::testing::AccountsTest {
protected:
    void store(const std::string& value) {
        sql("INSERT INTO settings (key, value) VALUES ('server', ?) "
            "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
            {value});
    }
};

const char* const kDefaultsJSON =
    R"({"smtp":{"host":"","port":465,"username":"","password":"","from":"","fromName":"ORB-Lattice","tls":"ssl"},)"
    R"("allowRegistration":true,"geoLookup":true,"adminIpsEnabled":false,"adminIps":null,"maxAttempts":5,)"
    R"("attemptWindowMinutes":15,"lockoutMinutes":30,"unconfirmedGraceHours":24,)"
    R"("telegramProxy":{"enabled":false,"scheme":"","host":"","port":"","user":"","pass":""}})";

TEST_F(SettingsTest, NewServerReadsDefaults) {
    auto [s, err] = st().Settings();
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(s.SMTP.Port, 465);
    EXPECT_EQ(s.SMTP.TLS, "ssl");
    EXPECT_EQ(s.SMTP.FromName, "ORB-Lattice");
    EXPECT_TRUE(s.AllowRegistration);
    EXPECT_TRUE(s.GeoLookup);
    EXPECT_EQ(s.MaxAttempts, 5);
    EXPECT_EQ(s.AttemptWindow, 15);
    EXPECT_EQ(s.LockoutMinutes, 30);
    EXPECT_EQ(s.UnconfirmedGraceHours, 24);
    EXPECT_FALSE(s.AdminIPsEnabled);
    EXPECT_TRUE(s.AdminIPs.empty());
    EXPECT_FALSE(s.TelegramProxy.Enabled);
    EXPECT_EQ(s.TelegramProxy.URL(), "");
    EXPECT_EQ(json::Encode(s.ToJSON()), kDefaultsJSON);
}

TEST_F(SettingsTest, SaveAndReadBack) {
    Settings s;
    s.SMTP = {"mail.example.com", 587, "robot", "p@ss", "robot@example.com", "Robot", "starttls"};
    s.AllowRegistration = false;
    s.GeoLookup = false;
    s.AdminIPsEnabled = true;
    s.AdminIPs = {"192.0.2.0/24", "2001:db8::1"};
    s.MaxAttempts = 3;
    s.AttemptWindow = 10;
    s.LockoutMinutes = 60;
    s.UnconfirmedGraceHours = 48;
    s.TelegramProxy = {true, "socks5", "proxy.example.com", "1080", "u", "p"};
    ASSERT_FALSE(st().SaveSettings(s));
    auto [back, err] = st().Settings();
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(json::Encode(back.ToJSON()), json::Encode(s.ToJSON()));

    // Saving again replaces the one row.
    ASSERT_FALSE(st().SaveSettings(Settings{}));
    EXPECT_EQ(count("SELECT count(*) FROM settings"), 1);
    EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'server'"), kDefaultsJSON);
}

TEST_F(SettingsTest, StoredDocumentsReadOverDefaults) {
    struct Case {
        const char* stored;
        const char* why;
        int max_attempts;
        bool proxy_on;
        bool readable;
    };
    const Case cases[] = {
        {R"({"maxAttempts":3})", "one key", 3, false, true},
        {R"({"MaxAttempts":4,"smtp":{"host":"h"}})", "keys in another case, a partial record", 4, false, true},
        {R"({"telegramProxy":{"host":"proxy.example.com","port":"3128"}})", "proxy from before the switch", 5,
         true, true},
        {R"({"telegramProxy":{"host":"proxy.example.com","enabled":false}})", "proxy switched off", 5, false,
         true},
        {R"({"telegramProxy":{"host":"  "}})", "blank host, no switch", 5, false, true},
        {R"({"telegramProxy":{"host":"p","enabled":true}})", "proxy switched on", 5, true, true},
        {"null", "null document", 5, false, true},
        {"{not json", "not JSON", 5, false, false},
        {"", "empty text", 5, false, false},
        {"[]", "not an object", 5, false, false},
        {R"({"maxAttempts":3,"lockoutMinutes":"long"})", "a wrong type", 5, false, false},
        {R"({"maxAttempts":3,"smtp":{"port":"25"}})", "a wrong type inside", 5, false, false},
        {R"({"maxAttempts":3} trailing)", "trailing text", 5, false, false},
    };
    for (const auto& c : cases) {
        store(c.stored);
        auto [s, err] = st().Settings();
        EXPECT_EQ(s.MaxAttempts, c.max_attempts) << c.why;
        EXPECT_EQ(s.TelegramProxy.Enabled, c.proxy_on) << c.why;
        if (c.readable) {
            EXPECT_FALSE(err) << c.why << ": " << err.text();
        } else {
            ASSERT_TRUE(err) << c.why;
            EXPECT_EQ(err.text().rfind("store: the stored settings are not readable: ", 0), 0u) << err.text();
            // Defaults in full, nothing half-read.
            EXPECT_EQ(json::Encode(s.ToJSON()), kDefaultsJSON) << c.why;
        }
        if (c.readable) {
            EXPECT_EQ(s.SMTP.Port, 465) << c.why;
            EXPECT_EQ(s.LockoutMinutes, 30) << c.why;
        }
    }
}

TEST(ProxyURL, Forms) {
    struct Case {
        ProxySettings p;
        const char* want;
    };
    const Case cases[] = {
        {{true, "SOCKS5 ", "proxy.example.com", "1080", "bob", "pa ss"}, "socks5://bob:pa%20ss@proxy.example.com:1080"},
        {{true, "", "proxy.example.com", "", "", ""}, "http://proxy.example.com"},
        {{true, "https", " 2001:db8::1 ", " 8443 ", "", ""}, "https://[2001:db8::1]:8443"},
        {{true, "http", "2001:db8::1", "", "", ""}, "http://2001:db8::1"},
        {{true, "http", "10.0.0.1", "3128", " alice ", ""}, "http://alice@10.0.0.1:3128"},
        {{true, "http", "h", "1", "", "secret"}, "http://h:1"},  // a password needs a user
        {{true, "http", "h", "1", "a@b:c/d?", " x:@/?#% "}, "http://a%40b%3Ac%2Fd%3F:%20x%3A%40%2F%3F%23%25%20@h:1"},
        {{true, "http", "h", "", "u$&+,;=", "p!*'()"}, "http://u$&+,;=:p%21%2A%27%28%29@h"},
        {{false, "http", "proxy.example.com", "1080", "u", "p"}, ""},
        {{true, "http", "   ", "1080", "u", "p"}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.p.URL(), c.want) << c.p.Host << " " << c.p.User;
}

}  // namespace
