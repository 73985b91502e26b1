/*
 * Tests the mail helpers: whether settings are complete, parsing a host with a scheme prefix into
 * host and TLS mode, RFC 2047 Q encoding of header text and display names, CRLF line ends and SMTP
 * dot stuffing, the date header in the local zone, and the full layout of a composed letter.
 * matchesMask checks the date header by its shape alone, since its value depends on the zone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/utf8.hpp"
#include "mail/letter.hpp"
#include "mail/mail.hpp"

namespace mail = orblat::mail;

namespace {

// "A" an upper-case letter, "a" a lower-case one, "0" a digit, "#" a sign;
// anything else stands for itself.
bool matchesMask(const std::string& s, const std::string& mask) {
    // A length mismatch fails at once, so each mask character lines up with exactly one input
    // character.
    if (s.size() != mask.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        switch (mask[i]) {
            case 'A': if (c < 'A' || c > 'Z') return false; break;
            case 'a': if (c < 'a' || c > 'z') return false; break;
            case '0': if (c < '0' || c > '9') return false; break;
            case '#': if (c != '+' && c != '-') return false; break;
            default: if (c != mask[i]) return false;
        }
    }
    return true;
}

}  // namespace

TEST(MailSettings, Configured) {
    // Only the host, port, sender and mode are filled; Configured needs a nonzero port and a host
    // and sender that are not blank.
    mail::Settings s{"smtp.example.org", 465, "", "", "robot@example.org", "", "ssl"};
    EXPECT_TRUE(s.Configured());
    auto t = s;
    t.Port = 0;
    EXPECT_FALSE(t.Configured());
    t = s;
    t.From = "   ";
    EXPECT_FALSE(t.Configured());
    t = s;
    t.Host = " \t";
    EXPECT_FALSE(t.Configured());
}

TEST(MailSettings, ParseHost) {
    struct Case {
        const char* host;
        const char* tls;
        const char* want_host;
        const char* want_mode;
    };
    const Case cases[] = {
        {"ssl://mail.example.org/", "", "mail.example.org", "ssl"},
        {"smtps://mail.example.org", "", "mail.example.org", "ssl"},
        {"tls://mail.example.org", "", "mail.example.org", "starttls"},
        {" smtp://mail.example.org/ ", "", "mail.example.org", "starttls"},
        {"smtp://mail.example.org", "ssl", "mail.example.org", "ssl"},  // the stored mode wins
        {"ssl://mail.example.org", "none", "mail.example.org", "none"},
        {"mail.example.org", "", "mail.example.org", "ssl"},
        {"mail.example.org", "starttls", "mail.example.org", "starttls"},
        {"SSL://mail.example.org", "", "SSL://mail.example.org", "ssl"},  // prefixes are lower case only
        {"::1", "none", "::1", "none"},
        {"mail.example.org//", "", "mail.example.org/", "ssl"},  // one slash only
    };
    for (const auto& c : cases) {
        const auto hm = mail::parseHost(c.host, c.tls);
        EXPECT_EQ(hm.host, c.want_host) << c.host << " " << c.tls;
        EXPECT_EQ(hm.mode, c.want_mode) << c.host << " " << c.tls;
    }
}

TEST(Letter, HeaderTextEncoding) {
    // Printable ASCII with tabs is left as is; any byte outside it makes the whole text one or
    // more encoded words.
    EXPECT_EQ(mail::encodeHeaderText("Plain subject\twith tab", false), "Plain subject\twith tab");
    EXPECT_EQ(mail::encodeHeaderText("Привет", false), "=?utf-8?q?=D0=9F=D1=80=D0=B8=D0=B2=D0=B5=D1=82?=");
    // "_", "=", "?" and the newline are hex-escaped, and the space becomes "_", so the word
    // decodes back without ambiguity.
    EXPECT_EQ(mail::encodeHeaderText("a_b=c? d\n", false), "=?utf-8?q?a=5Fb=3Dc=3F_d=0A?=");
    EXPECT_EQ(mail::encodeHeaderText("🟢 x", false), "=?utf-8?q?=F0=9F=9F=A2_x?=");
    // A display name keeps commas and quotes inside the words encoded.
    EXPECT_EQ(mail::encodeHeaderText("Ж, \"x\"", true), "=?utf-8?q?=D0=96=2C_=22x=22?=");

    // Long texts: words of at most 75 characters, one blank between them,
    // and no character split between two words.
    std::string long_text;
    // Each repetition is 7 bytes: a 2-byte letter, a 4-byte emoji and a space, 280 bytes in all,
    // far more than one 75-character word holds.
    for (int i = 0; i < 40; ++i) long_text += "Ё🟡 ";
    const std::string enc = mail::encodeHeaderText(long_text, false);
    size_t pos = 0;
    int words = 0;
    std::string decoded;
    while (pos < enc.size()) {
        const size_t end = enc.find(' ', pos);
        const std::string w = enc.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        EXPECT_LE(w.size(), 75u) << w;
        // Each word must start with the 10-character "=?utf-8?q?" and end with "?=", with content
        // between them.
        ASSERT_TRUE(w.rfind("=?utf-8?q?", 0) == 0 && w.size() > 12 && w.substr(w.size() - 2) == "?=") << w;
        for (const char c : w) ASSERT_TRUE(c >= '!' && c <= '~') << w;
        // Every word decodes to whole UTF-8 characters: none is split.
        std::string bytes;
        // The content sits between the 10-character prefix and the 2-character suffix; "=XX"
        // decodes to one byte and "_" to a space.
        const std::string payload = w.substr(10, w.size() - 12);
        for (size_t i = 0; i < payload.size(); ++i) {
            if (payload[i] == '=') {
                bytes.push_back(static_cast<char>(std::stoi(payload.substr(i + 1, 2), nullptr, 16)));
                i += 2;
            } else {
                bytes.push_back(payload[i] == '_' ? ' ' : payload[i]);
            }
        }
        // A word that split a multi-byte character would fail here, even though the joined text
        // would still match.
        EXPECT_TRUE(orblat::utf8::valid(bytes)) << w;
        decoded += bytes;
        ++words;
        pos = end == std::string::npos ? enc.size() : end + 1;
    }
    EXPECT_GT(words, 5);
    EXPECT_EQ(decoded, long_text);
}

TEST(Letter, DisplayName) {
    // Plain words stay unquoted, a comma forces a quoted string, and inside it quotes and
    // backslashes are escaped with a backslash.
    EXPECT_EQ(mail::encodeDisplayName("ORB-Lattice"), "ORB-Lattice");
    EXPECT_EQ(mail::encodeDisplayName("Lattice Robot"), "Lattice Robot");
    EXPECT_EQ(mail::encodeDisplayName("Lattice, Inc."), "\"Lattice, Inc.\"");
    EXPECT_EQ(mail::encodeDisplayName("a \"b\" \\c"), "\"a \\\"b\\\" \\\\c\"");
    EXPECT_EQ(mail::encodeDisplayName("Решётка"), "=?utf-8?q?=D0=A0=D0=B5=D1=88=D1=91=D1=82=D0=BA=D0=B0?=");
}

TEST(Letter, LineEndsAndDotStuffing) {
    // Lone CR, lone LF and CRLF all become CRLF, and blank lines are kept.
    EXPECT_EQ(mail::normalizeLineEnds("a\nb\r\nc\rd\n\n"), "a\r\nb\r\nc\r\nd\r\n\r\n");
    // Every line that starts with a dot gets one more dot, and the end-of-data line is appended.
    EXPECT_EQ(mail::dotStuff("a\r\n.b\r\n..c\r\n"), "a\r\n..b\r\n...c\r\n.\r\n");
    // Text without a final line end gains CRLF before the end-of-data line.
    EXPECT_EQ(mail::dotStuff(".x"), "..x\r\n.\r\n");
}

TEST(Letter, DateInLocalZone) {
    // TZ is saved and put back at the end, with tzset after each change, so local time follows the
    // variable and other tests keep their zone.
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    // The two named zones have offsets with half an hour, so the minutes of the offset are checked
    // in both directions from UTC.
    setenv("TZ", "America/St_Johns", 1);  // an offset with minutes, west of UTC
    tzset();
    EXPECT_EQ(mail::formatDate(1700000000), "Tue, 14 Nov 2023 18:43:20 -0330");
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    EXPECT_EQ(mail::formatDate(1000000000), "Sun, 09 Sep 2001 07:16:40 +0530");
    setenv("TZ", "UTC", 1);
    tzset();
    // 86400 * 4 seconds is four days after the epoch, so UTC gives an offset of +0000.
    EXPECT_EQ(mail::formatDate(86400 * 4), "Mon, 05 Jan 1970 00:00:00 +0000");
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(Letter, ComposeHeadersInOrder) {
    const mail::Settings s{"h", 25, "", "", "robot@example.org", "", "none"};
    const std::string letter = mail::compose(s, "owner@example.org", "Hello", "line 1\nline 2", 0);
    // The date varies with the zone; everything else is fixed.
    const size_t date = letter.find("Date: ");
    ASSERT_NE(date, std::string::npos);
    const size_t date_end = letter.find("\r\n", date);
    EXPECT_EQ(letter.substr(0, date),
              "From: robot@example.org\r\n"
              "To: owner@example.org\r\n"
              "Subject: Hello\r\n");
    // Six characters skip "Date: ", and the mask fixes the weekday, day, month, year, time and
    // signed offset.
    EXPECT_TRUE(matchesMask(letter.substr(date + 6, date_end - date - 6), "Aaa, 00 Aaa 0000 00:00:00 #0000"))
        << letter.substr(date, date_end - date);
    // The headers after Date come in this order, and the body has CRLF line ends with a final CRLF
    // added.
    EXPECT_EQ(letter.substr(date_end),
              "\r\nMIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Transfer-Encoding: 8bit\r\n"
              "\r\n"
              "line 1\r\nline 2\r\n");

    auto named = s;
    named.FromName = "ORB-Lattice";
    // 41 characters cover the whole From line and the start of the To line, so the display name
    // sits before the angle-bracketed address.
    EXPECT_EQ(mail::compose(named, "o@x", "s", "", 0).substr(0, 41), "From: ORB-Lattice <robot@example.org>\r\nTo");
}
