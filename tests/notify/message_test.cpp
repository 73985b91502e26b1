// Message layouts, HTML escaping and time stamps, without a store or a sender.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>

#include "notify/message.hpp"

namespace notify = orblat::notify;
namespace store = orblat::store;
using namespace std::chrono_literals;

namespace {

// 2024-07-01 09:30:00 UTC and 2024-01-15 09:30:00 UTC.
const auto kSummer = std::chrono::system_clock::time_point(1719826200s);
// The winter instant falls in standard time for the northern zones below and in daylight time for
// Adelaide.
const auto kWinter = std::chrono::system_clock::time_point(1705311000s);

// Only the name varies between calls. The address is fixed because compose prints it in every
// layout.
store::Node machine(const std::string& name) {
    store::Node n;
    n.ID = "0123456789abcdef";
    n.SegmentID = "fedcba9876543210";
    n.Name = name;
    n.Address = "10.77.0.5";
    return n;
}

// The channel switches given here are copied into the composed message's telegram and mail flags,
// as the checks below expect.
store::Notifications settings(const std::string& lang, bool telegram = true, bool mail = true) {
    store::Notifications n;
    n.Lang = lang;
    n.TelegramOn = telegram;
    n.MailOn = mail;
    return n;
}

// Sets the process's own zone for one test and puts the old one back.
class LocalZone {
public:
    // The old value is kept only if TZ was set, so the destructor can tell an unset variable from
    // one that was set.
    explicit LocalZone(const char* tz) {
        if (const char* old = ::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // tzset runs after each change because the C library caches the zone. Without it, local-time
    // conversions would keep the previous zone.
    ~LocalZone() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Stays empty when TZ was unset before the test; the destructor then removes TZ again.
    std::optional<std::string> old_;
};

TEST(NotifyHTML, EscapesTheFiveCharacters) {
    // The apostrophe and the double quote become the numeric references &#39; and &#34;, not named
    // entities.
    EXPECT_EQ(notify::escapeHTML(R"(a<b> & 'c' "d")"), "a&lt;b&gt; &amp; &#39;c&#39; &#34;d&#34;");
    EXPECT_EQ(notify::escapeHTML("&amp;"), "&amp;amp;");  // never taken for an entity
    // Non-ASCII text, including emoji, passes through byte for byte.
    EXPECT_EQ(notify::escapeHTML("сервер 🟢"), "сервер 🟢");
    EXPECT_EQ(notify::escapeHTML(""), "");
}

TEST(NotifyStamp, ZonesAndFallbacks) {
    // Tokyo is chosen for the server's zone because it differs from UTC and from every zone asked
    // for, so a fallback to it cannot be mistaken for a match.
    LocalZone local("Asia/Tokyo");
    struct Case {
        const char* tz;
        std::chrono::system_clock::time_point at;
        const char* want;
    };
    // The abbreviation follows each zone's rules at that instant: New York gives EDT or EST. Dubai
    // has no letter abbreviation, so the offset +04 is printed. Adelaide's winter instant is its
    // summer, so it is 10:30 ahead.
    const Case cases[] = {
        {"Europe/Moscow", kSummer, "2024-07-01 12:30:00 (MSK)"},
        {"America/New_York", kSummer, "2024-07-01 05:30:00 (EDT)"},
        {"America/New_York", kWinter, "2024-01-15 04:30:00 (EST)"},
        {"Asia/Dubai", kSummer, "2024-07-01 13:30:00 (+04)"},
        {"Australia/Adelaide", kWinter, "2024-01-15 20:00:00 (ACDT)"},
        {"  Europe/Berlin\t", kWinter, "2024-01-15 10:30:00 (CET)"},
        {"UTC", kSummer, "2024-07-01 09:30:00 (UTC)"},
        // Empty: UTC.
        {"", kSummer, "2024-07-01 09:30:00 (UTC)"},
        {" \n", kWinter, "2024-01-15 09:30:00 (UTC)"},
        // No such zone: the server's own (Tokyo here), whatever the name tries.
        {"Mars/Olympus_Mons", kSummer, "2024-07-01 18:30:00 (JST)"},
        {"../../../etc/passwd", kSummer, "2024-07-01 18:30:00 (JST)"},
        {"europe/moscow", kWinter, "2024-01-15 18:30:00 (JST)"},
    };
    for (const auto& c : cases) {
        // Expected behaviour: surrounding whitespace is trimmed before the lookup, but names match
        // case-sensitively. A name that is not a zone, such as a file path, falls back to the
        // local zone.
        EXPECT_EQ(notify::stamp(c.tz, c.at), c.want) << '"' << c.tz << '"';
    }
    // Fractions of a second are cut, not rounded.
    EXPECT_EQ(notify::stamp("", kSummer + 999ms), "2024-07-01 09:30:00 (UTC)");
}

TEST(NotifyCompose, MachineEventsInTwoLanguages) {
    const std::string at = "2024-07-01 12:30:00 (MSK)";

    // The stamp text is passed in ready-made and printed verbatim. The other inputs are the node,
    // the segment name, a state name, a mark, a reason and the owner's settings.
    auto m = notify::compose(machine("srv-1"), "office", "online", notify::kMarkOnline, "", settings("en"), at);
    // The subject is mark, name, an em dash and the phrase, with no HTML.
    EXPECT_EQ(m.subject, "🟢 srv-1 — is on the network");
    // The Telegram form is HTML: a bold name, the address in a code element, the segment after a
    // middle dot and an italic stamp, with no trailing newline.
    EXPECT_EQ(m.text,
              "🟢 <b>srv-1</b> is on the network\n"
              "<code>10.77.0.5</code> · segment office\n"
              "<i>2024-07-01 12:30:00 (MSK)</i>");
    // The mail form puts one labelled field per line and ends with a newline.
    EXPECT_EQ(m.plain,
              "srv-1 is on the network\n"
              "address: 10.77.0.5\n"
              "segment: office\n"
              "time: 2024-07-01 12:30:00 (MSK)\n");
    EXPECT_TRUE(m.telegram);
    EXPECT_TRUE(m.mail);

    // The reason is trimmed of blanks and tabs, and a Cyrillic segment name passes unchanged.
    m = notify::compose(machine("srv-1"), "офис", "offline", notify::kMarkOffline, "  link lost\t", settings("ru"),
                        at);
    EXPECT_EQ(m.subject, "🔴 srv-1 — пропала");
    EXPECT_EQ(m.text,
              "🔴 <b>srv-1</b> пропала\n"
              "<code>10.77.0.5</code> · сегмент офис\n"
              "причина: link lost\n"
              "<i>2024-07-01 12:30:00 (MSK)</i>");
    EXPECT_EQ(m.plain,
              "srv-1 пропала\n"
              "адрес: 10.77.0.5\n"
              "сегмент: офис\n"
              "причина: link lost\n"
              "время: 2024-07-01 12:30:00 (MSK)\n");

    // No segment name, a reason of blanks, an empty name: those lines go,
    // the name stays empty.
    m = notify::compose(machine(""), "", "pending", notify::kMarkPending, "   ", settings("de", false, true), at);
    // The empty name leaves two spaces between the mark and the dash.
    EXPECT_EQ(m.subject, "🟡  — wartet auf Freigabe");
    // With no segment name, the address line loses its middle-dot part, and a reason of blanks
    // counts as no reason.
    EXPECT_EQ(m.text, "🟡 <b></b> wartet auf Freigabe\n<code>10.77.0.5</code>\n<i>2024-07-01 12:30:00 (MSK)</i>");
    EXPECT_EQ(m.plain, " wartet auf Freigabe\nAdresse: 10.77.0.5\nZeit: 2024-07-01 12:30:00 (MSK)\n");
    // The telegram switch set to false in the settings comes through as a false flag.
    EXPECT_FALSE(m.telegram);
    EXPECT_TRUE(m.mail);
}

TEST(NotifyCompose, TelegramFormIsEscapedMailIsNot) {
    const auto m = notify::compose(machine("a<b>"), "R&D \"lab\"", "offline", notify::kMarkOffline, "it's <gone>",
                                   settings("en"), "T");
    // Name, segment and reason are all escaped in the Telegram text; quotes become numeric
    // references.
    EXPECT_EQ(m.text,
              "🔴 <b>a&lt;b&gt;</b> has gone\n"
              "<code>10.77.0.5</code> · segment R&amp;D &#34;lab&#34;\n"
              "reason: it&#39;s &lt;gone&gt;\n"
              "<i>T</i>");
    // The subject and the plain body keep the raw characters, because mail is not HTML here.
    EXPECT_EQ(m.subject, "🔴 a<b> — has gone");
    EXPECT_EQ(m.plain, "a<b> has gone\naddress: 10.77.0.5\nsegment: R&D \"lab\"\nreason: it's <gone>\ntime: T\n");
}

TEST(NotifyCompose, UnknownOrEmptyLanguageIsEnglish) {
    // Language codes match exactly, so an upper-case code or a region suffix falls back to
    // English.
    for (const char* lang : {"", "xx", "EN", "ru-RU"}) {
        const auto m = notify::compose(machine("pc"), "", "online", notify::kMarkOnline, "", settings(lang), "T");
        EXPECT_EQ(m.subject, "🟢 pc — is on the network") << lang;
        EXPECT_EQ(m.plain, "pc is on the network\naddress: 10.77.0.5\ntime: T\n") << lang;
    }
}

TEST(NotifyCompose, LoginFailed) {
    auto m = notify::composeLoginFailed("o'neil@example.org", "203.0.113.9", "Germany", settings("en"), "T1");
    EXPECT_EQ(m.subject, "⚠️ o'neil@example.org — somebody got the password wrong");
    // In this layout the address and the country share one code element, joined by a middle dot.
    EXPECT_EQ(m.text,
              "⚠️ <b>o&#39;neil@example.org</b> somebody got the password wrong\n"
              "<code>203.0.113.9 · Germany</code>\n"
              "<i>T1</i>");
    // Unlike compose, the plain form repeats the subject as its first line and ends without a
    // newline.
    EXPECT_EQ(m.plain,
              "⚠️ o'neil@example.org — somebody got the password wrong\n"
              "from: 203.0.113.9 · Germany\n"
              "T1");

    // With no country, the separator goes too. The French phrase uses typographic apostrophes.
    m = notify::composeLoginFailed("a@b.c", "2001:db8::1", "", settings("fr", true, false), "T2");
    EXPECT_EQ(m.text, "⚠️ <b>a@b.c</b> quelqu’un s’est trompé de mot de passe\n<code>2001:db8::1</code>\n<i>T2</i>");
    EXPECT_EQ(m.plain, "⚠️ a@b.c — quelqu’un s’est trompé de mot de passe\ndepuis: 2001:db8::1\nT2");
    EXPECT_TRUE(m.telegram);
    EXPECT_FALSE(m.mail);
}

TEST(NotifyCompose, Flapping) {
    // After the segment come 12 connections, a window printed as 5 minutes and 2 other machines.
    auto m = notify::composeFlapping(machine("edge<1>"), "lab & co", 12, 5, 2, settings("en"), "T");
    EXPECT_EQ(m.subject, "🔁 edge<1> — keeps reconnecting");
    // Here the segment sits in a code element on its own line, and a fixed italic hint comes
    // before the stamp.
    EXPECT_EQ(m.text,
              "🔁 <b>edge&lt;1&gt;</b> keeps reconnecting\n"
              "segment: <code>lab &amp; co</code>\n"
              "12 connections in 5 minutes\n"
              "and 2 other machines are doing the same\n"
              "<i>Look at the client&#39;s log on that machine: a link that drops, or a message it cannot "
              "read.</i>\n"
              "<i>T</i>");
    EXPECT_EQ(m.plain,
              "🔁 edge<1> — keeps reconnecting\n"
              "segment: lab & co\n"
              "12 connections in 5 minutes\n"
              "and 2 other machines are doing the same\n"
              "Look at the client's log on that machine: a link that drops, or a message it cannot read.\n"
              "T");

    // No others: no line. An empty name: the id. Japanese names the minutes first.
    m = notify::composeFlapping(machine(""), "net", 12, 5, 0, settings("ja"), "T");
    // The node id takes the place of the empty name in the subject and in the body.
    EXPECT_EQ(m.subject, "🔁 0123456789abcdef — つなぎ直しを繰り返しています");
    // There is no "others" line because the count is 0. The Japanese sentence puts the window
    // before the count.
    EXPECT_EQ(m.plain,
              "🔁 0123456789abcdef — つなぎ直しを繰り返しています\n"
              "セグメント: net\n"
              "5分の間に12回の接続\n"
              "その機械のクライアントの記録をご覧ください。回線が切れているか、読めない通知が届いています。\n"
              "T");
    EXPECT_EQ(m.text.substr(0, m.text.find('\n')), "🔁 <b>0123456789abcdef</b> つなぎ直しを繰り返しています");
}

TEST(NotifyCompose, TestMessages) {
    // The test texts depend only on the language and the stamp.
    EXPECT_EQ(notify::testTelegramText("en", "T"),
              "✅ This is a test message from ORB-Lattice. The settings are right.\n<i>T</i>");
    EXPECT_EQ(notify::testMailSubject("ru"), "ORB-Lattice — проверочное сообщение");
    // The mail body ends with a newline after the stamp.
    EXPECT_EQ(notify::testMailBody("zh", "T"), "这是来自 ORB-Lattice 的测试消息。设置无误。\nT\n");
}

}  // namespace
