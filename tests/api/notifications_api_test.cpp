// The owner's notification settings: the token never leaves the server,
// an empty token keeps the stored one, missing keys store false or "", and
// the test routes answer for each channel.

#include "console_fixture.hpp"

using namespace orblat;
using orblat::testing::ConsoleFixture;

namespace {

class NotificationsApi : public ConsoleFixture {
protected:
    boost::json::object read() {
        auto r = call("GET", "/api/notifications");
        EXPECT_EQ(r.result_int(), 200) << r.body();
        auto v = json(r);
        return v.is_object() ? v.as_object() : boost::json::object();
    }
};

}  // namespace

TEST_F(NotificationsApi, DefaultsUntilSaved) {
    auto a = read();
    EXPECT_EQ(a.at("tokenSet"), false);
    EXPECT_EQ(a.at("mailConfigured"), false);
    EXPECT_EQ(a.at("email"), "owner@example.org");
    EXPECT_EQ(boost::json::serialize(a.at("languages")), R"(["en","ru","de","fr","es","it","pt","ja","zh"])");
    const auto& n = a.at("notifications").as_object();
    EXPECT_EQ(n.at("lang"), "ru");
    EXPECT_EQ(n.at("nodeOnline"), true);
    EXPECT_EQ(n.at("telegramToken"), "");

    store::Settings s;
    s.SMTP.Host = "mail.example.org";
    s.SMTP.From = "lattice@example.org";
    ASSERT_FALSE(db->SaveSettings(s));
    EXPECT_EQ(read().at("mailConfigured"), true);
}

TEST_F(NotificationsApi, TokenIsKeptAndNeverShown) {
    auto saved = call("PUT", "/api/notifications",
                      R"({"telegramOn":true,"telegramToken":"123:secret","telegramChats":"42","lang":"de","tz":"UTC",)"
                      R"("nodeOffline":true})");
    EXPECT_EQ(saved.result_int(), 204) << saved.body();
    auto a = read();
    EXPECT_EQ(a.at("tokenSet"), true);
    const auto shown = a.at("notifications").as_object();
    EXPECT_EQ(shown.at("telegramToken"), "");
    // Keys the body left out are stored as false or empty.
    EXPECT_EQ(shown.at("telegramOn"), true);
    EXPECT_EQ(shown.at("nodeOffline"), true);
    EXPECT_EQ(shown.at("nodeOnline"), false);
    EXPECT_EQ(shown.at("loginFailed"), false);
    EXPECT_EQ(shown.at("mailTo"), "");
    EXPECT_EQ(shown.at("lang"), "de");

    // Saving the record as it was read (token "") keeps the stored token.
    EXPECT_EQ(call("PUT", "/api/notifications", boost::json::serialize(shown)).result_int(), 204);
    EXPECT_EQ(read().at("tokenSet"), true);
    EXPECT_EQ(db->Notifications(owner.id)->TelegramToken, "123:secret");
    // A new token replaces it.
    EXPECT_EQ(call("PUT", "/api/notifications", R"({"telegramToken":"456:other"})").result_int(), 204);
    EXPECT_EQ(db->Notifications(owner.id)->TelegramToken, "456:other");
    EXPECT_FALSE(db->Notifications(owner.id)->TelegramOn);

    // A bad body changes nothing; the other account's record is its own.
    EXPECT_EQ(call("PUT", "/api/notifications", R"({"telegramOn":"yes"})").result_int(), 400);
    EXPECT_EQ(call("PUT", "/api/notifications", "[1]").result_int(), 400);
    EXPECT_EQ(db->Notifications(owner.id)->TelegramToken, "456:other");
    auto theirs = json(call(other, "GET", "/api/notifications")).as_object();
    EXPECT_EQ(theirs.at("tokenSet"), false);
    EXPECT_EQ(theirs.at("email"), "other@example.org");
}

TEST_F(NotificationsApi, TestChannels) {
    for (const char* channel : {"sms", "MAIL", "x"}) {
        auto r = call("POST", std::string("/api/notifications/test/") + channel);
        EXPECT_EQ(r.result_int(), 400) << channel;
        EXPECT_EQ(errorOf(r), "unknown channel") << channel;
    }
    // This server runs without a notifier: sending fails, and says so.
    for (const char* channel : {"mail", "telegram"}) {
        auto r = call("POST", std::string("/api/notifications/test/") + channel);
        EXPECT_EQ(r.result_int(), 502) << channel;
        EXPECT_EQ(errorOf(r), "notify: this server has no notifier") << channel;
    }
}
