// The mail sender against a real SMTP server (aiosmtpd) started by the test,
// in clear, with STARTTLS and with TLS from the first byte, under a test CA
// that only these tests trust.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "core/json.hpp"
#include "mail/mail.hpp"
#include "support/child_process.hpp"

namespace mail = orblat::mail;
namespace ts = orblat::testsupport;
namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

// Runs smtp_server.py under python3 as a child process for one test, then reads back what the
// script stored: each received letter as a numbered JSON file in a private temporary directory,
// plus an auth.log file.
class SmtpServer {
public:
    // mode: plain, starttls, ssl or silent; extra: more script arguments.
    SmtpServer(const std::string& mode, const ts::TestCerts& certs, std::vector<std::string> extra = {},
               const std::string& host = "127.0.0.1") {
        // The script binds to host on a port of its own choosing and is given the output
        // directory, the test certificate and the key, in every mode, including the clear ones.
        std::vector<std::string> argv = {"/usr/bin/python3", ts::SupportDir() + "/smtp_server.py", "--mode", mode,
                                         "--host", host, "--out", out_.path(), "--cert", certs.cert, "--key",
                                         certs.key};
        // Extra flags such as --auth, --no-ehlo or --stall-at follow the fixed ones.
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc_ = ts::ChildProcess::Start(argv);
        // If the process does not start, or prints no line beginning with PORT within 20 seconds,
        // port_ stays 0; tests check for this before sending.
        if (!proc_) return;
        // The value WaitFor returns is parsed with std::stoi, which throws on text that does not
        // begin with a number.
        if (auto p = proc_->WaitFor("PORT ", 20s)) port_ = std::stoi(*p);
    }
    int port() const { return port_; }

    // Reads 1.json, 2.json and so on until the first number with no file, so the result is in
    // number order and holds nothing past a gap.
    std::vector<bj::object> letters() const {
        std::vector<bj::object> out;
        for (int i = 1;; ++i) {
            const std::string path = out_.file(std::to_string(i) + ".json");
            if (!std::filesystem::exists(path)) return out;
            auto v = orblat::json::Parse(ts::ReadFile(path));
            // A file that does not parse fails the test with the parser's message, but the loop
            // goes on without it.
            EXPECT_TRUE(v) << v.error().text();
            if (v) out.push_back(v->as_object());
        }
    }
    std::string authLog() const { return ts::ReadFile(out_.file("auth.log")); }

private:
    // Declared before proc_, so it is destroyed after the child process object.
    ts::TempDir out_;
    std::unique_ptr<ts::ChildProcess> proc_;
    // 0 means the server never reported a port.
    int port_ = 0;
};

// Gives an empty string when the key is absent or not a string, so a missing field shows up as a
// failed comparison rather than an exception from at().
std::string str(const bj::object& o, const char* key) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Fixture for all mail tests: the test CA, certificate and key are made once per suite in one
// temporary directory, and each test starts its own server.
class MailTest : public ::testing::Test {
protected:
    // Runs once before the suite; both objects live on the heap behind static pointers and are
    // freed in TearDownTestSuite.
    static void SetUpTestSuite() {
        dir_ = new ts::TempDir();
        auto c = ts::MakeTestCerts(dir_->path());
        ASSERT_TRUE(c) << "openssl could not make the test certificates";
        // Copied out of the local result so the paths outlive this function.
        certs_ = new ts::TestCerts(*c);
    }
    static void TearDownTestSuite() {
        // The certificate paths are freed before the directory that holds the files.
        delete certs_;
        delete dir_;
    }

    mail::Settings settings(const std::string& host, int port, const std::string& tls) const {
        // Positional fields: host, port, two empty strings, the sender address, the display name
        // and the TLS mode; tests then change single fields by name.
        return mail::Settings{host, port, "", "", "robot@orblat.test", "ORB-Lattice", tls};
    }
    mail::Options options() const {
        mail::Options o;
        // Adds the test CA on top of the system roots so the servers' certificates verify;
        // UntrustedCertificateIsRefused clears it to see the refusal.
        o.extra_ca_file = certs_->ca;
        // A generous per-reply limit; ServerThatStopsAnswering shortens it to 700 ms.
        o.dialogue_timeout = 10s;
        return o;
    }

    static ts::TempDir* dir_;
    static ts::TestCerts* certs_;
};

// Out-of-class definitions of the statics, null until SetUpTestSuite runs.
ts::TempDir* MailTest::dir_ = nullptr;
ts::TestCerts* MailTest::certs_ = nullptr;

// One letter over a clear connection with non-ASCII text in the name, subject and body, checked
// field by field as the server parsed it.
TEST_F(MailTest, PlainLetterArrivesIntact) {
    SmtpServer server("plain", *certs_);
    ASSERT_NE(server.port(), 0);
    auto s = settings("127.0.0.1", server.port(), "none");
    s.FromName = "Решётка, сервер 🟢";
    const std::string subject = "🔴 сервер-1 — пропала 😀 and a long tail of words to need more than one encoded word";
    // The body mixes lines starting with dots, a line holding only a dot, a bare CR and a CR LF;
    // the data stage must carry each of them without ending or altering the letter.
    const std::string body =
        "Машина пропала.\n.a line with a dot\n..two dots\nold Mac\rline\r\nwindows line\n.\nлиния 😀 end\n";
    // Send returns an error value that is false on success.
    ASSERT_FALSE(mail::Send("owner@orblat.test", subject, body, s, options()));

    const auto letters = server.letters();
    ASSERT_EQ(letters.size(), 1u);
    const auto& l = letters[0];
    EXPECT_EQ(str(l, "helo"), "localhost");
    EXPECT_FALSE(l.at("tls").as_bool());
    EXPECT_EQ(str(l, "mailFrom"), "robot@orblat.test");
    // Both options are added because the server announced them; HeloWhenEhloIsRefused shows that
    // with no announcement none are added.
    EXPECT_EQ(bj::serialize(l.at("mailOptions")), R"(["BODY=8BITMIME","SMTPUTF8"])");
    EXPECT_EQ(bj::serialize(l.at("rcptTos")), R"(["owner@orblat.test"])");
    EXPECT_EQ(bj::serialize(l.at("headerNames")),
              R"(["From","To","Subject","Date","MIME-Version","Content-Type","Content-Transfer-Encoding"])");
    EXPECT_EQ(str(l, "subject"), subject);
    EXPECT_EQ(str(l, "fromName"), s.FromName);
    EXPECT_EQ(str(l, "fromAddr"), "robot@orblat.test");
    // 0 means the server's parser found nothing wrong in the From header.
    EXPECT_EQ(l.at("fromDefects").as_int64(), 0);
    EXPECT_EQ(str(l, "to"), "owner@orblat.test");
    EXPECT_EQ(str(l, "contentType"), "text/plain");
    EXPECT_EQ(str(l, "charset"), "utf-8");
    // The body comes back line for line, dots included, with CR LF ends and
    // the one closing line end of the letter.
    EXPECT_EQ(str(l, "body"),
              "Машина пропала.\r\n.a line with a dot\r\n..two dots\r\nold Mac\r\nline\r\nwindows line\r\n.\r\n"
              "линия 😀 end\r\n\r\n");
}

// A comma and double quotes in the display name must be quoted so that From still parses as one
// name and one address.
TEST_F(MailTest, DisplayNameWithCommaStaysOneName) {
    SmtpServer server("plain", *certs_);
    ASSERT_NE(server.port(), 0);
    auto s = settings("127.0.0.1", server.port(), "none");
    s.FromName = "Lattice, Inc. \"Ops\"";
    ASSERT_FALSE(mail::Send("owner@orblat.test", "plain subject", "hi", s, options()));
    const auto letters = server.letters();
    ASSERT_EQ(letters.size(), 1u);
    EXPECT_EQ(str(letters[0], "fromName"), s.FromName);
    EXPECT_EQ(str(letters[0], "fromAddr"), "robot@orblat.test");
    EXPECT_EQ(letters[0].at("fromDefects").as_int64(), 0);
    EXPECT_EQ(str(letters[0], "subject"), "plain subject");
}

TEST_F(MailTest, EncryptedModesWithAuthentication) {
    struct Case {
        const char* name;
        const char* server_mode;
        std::string host;  // {} becomes the port
        const char* tls;
    };
    // 127.0.0.2 is not "the local machine" for the sender, so credentials go
    // only because the connection is encrypted.
    const Case cases[] = {
        {"starttls", "starttls", "127.0.0.2", "starttls"},
        {"tls:// prefix", "starttls", "tls://127.0.0.2/", ""},
        {"implicit", "ssl", "127.0.0.2", "ssl"},
        {"ssl:// prefix, empty mode", "ssl", "ssl://127.0.0.2/", ""},
        {"smtp:// prefix, stored ssl wins", "ssl", "smtp://127.0.0.2", "ssl"},
        {"host name", "ssl", "localhost", "ssl"},
    };
    // Each case gets a fresh server, and SCOPED_TRACE adds the case name to any failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpServer server(c.server_mode, *certs_, {"--auth", "mailer:s3cret pass"},
                          std::string(c.host).find("localhost") == std::string::npos ? "127.0.0.2" : "127.0.0.1");
        ASSERT_NE(server.port(), 0);
        auto s = settings(c.host, server.port(), c.tls);
        s.Username = "mailer";
        s.Password = "s3cret pass";
        const auto err = mail::Send("owner@orblat.test", "Проверка ✅", "тело\n", s, options());
        ASSERT_FALSE(err) << err.text();
        const auto letters = server.letters();
        ASSERT_EQ(letters.size(), 1u);
        // Every case ends up encrypted, whether the mode came from the tls field or from the
        // scheme in the host.
        EXPECT_TRUE(letters[0].at("tls").as_bool());
        EXPECT_EQ(str(letters[0], "login"), "mailer");
        EXPECT_EQ(str(letters[0], "subject"), "Проверка ✅");
        EXPECT_EQ(str(letters[0], "body"), "тело\r\n\r\n");
    }
}

// The expected text carries the server's 535 reply and not the password that was sent.
TEST_F(MailTest, CredentialsRefusedWithoutLeakingThePassword) {
    SmtpServer server("ssl", *certs_, {"--auth", "mailer:right"}, "127.0.0.2");
    ASSERT_NE(server.port(), 0);
    auto s = settings("127.0.0.2", server.port(), "ssl");
    s.Username = "mailer";
    s.Password = "wrong-password";
    const auto err = mail::Send("owner@orblat.test", "s", "b", s, options());
    EXPECT_EQ(err.text(), "mail: the mail server refused these credentials: 535 5.7.8 Authentication credentials invalid");
    EXPECT_TRUE(server.letters().empty());
}

TEST_F(MailTest, CredentialsNeverTravelInClearToAnotherHost) {
    // "starttls" against a server without STARTTLS goes on in clear: with no
    // user the letter is sent, with a user the sender stops before AUTH.
    SmtpServer server("plain", *certs_, {"--auth", "mailer:pw"}, "127.0.0.2");
    ASSERT_NE(server.port(), 0);
    // The same refusal text is expected whether the mode asked for STARTTLS or for no encryption.
    for (const char* mode : {"starttls", "none"}) {
        SCOPED_TRACE(mode);
        auto s = settings("127.0.0.2", server.port(), mode);
        s.Username = "mailer";
        s.Password = "pw";
        EXPECT_EQ(mail::Send("owner@orblat.test", "s", "b", s, options()).text(),
                  "mail: the mail server refused these credentials: unencrypted connection");
    }
    EXPECT_EQ(server.authLog(), "");  // nothing was offered

    // The same server is reused, so its stored letters come from this send alone, because the
    // refused attempts left none.
    auto s = settings("127.0.0.2", server.port(), "starttls");
    ASSERT_FALSE(mail::Send("owner@orblat.test", "in clear", "b", s, options()));
    const auto letters = server.letters();
    ASSERT_EQ(letters.size(), 1u);
    EXPECT_FALSE(letters[0].at("tls").as_bool());
}

TEST_F(MailTest, CredentialsInClearToTheLocalMachine) {
    SmtpServer server("plain", *certs_, {"--auth", "mailer:pw"});
    ASSERT_NE(server.port(), 0);
    auto s = settings("127.0.0.1", server.port(), "none");
    s.Username = "mailer";
    s.Password = "pw";
    const auto err = mail::Send("owner@orblat.test", "s", "b", s, options());
    ASSERT_FALSE(err) << err.text();
    const auto letters = server.letters();
    ASSERT_EQ(letters.size(), 1u);
    EXPECT_EQ(str(letters[0], "login"), "mailer");
}

// Checks a dial to the IPv6 loopback, then how such an address is written in an error.
TEST_F(MailTest, IPv6Literal) {
    SmtpServer server("plain", *certs_, {}, "::1");
    // Skips rather than fails when the server cannot bind ::1.
    if (server.port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
    const auto err = mail::Send("owner@orblat.test", "v6", "b", settings("::1", server.port(), "none"), options());
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(server.letters().size(), 1u);

    const int closed = ts::FreePort();
    // The host has spaces around it; the expected message shows it trimmed and bracketed, as in
    // [::1]:port.
    EXPECT_EQ(mail::Send("o@x", "s", "b", settings(" ::1 ", closed, "none"), options()).text(),
              "mail: cannot reach [::1]:" + std::to_string(closed) + ": connect: Connection refused");
}

TEST_F(MailTest, HeloWhenEhloIsRefused) {
    // --no-ehlo makes the server refuse EHLO, so the sender has to fall back to HELO.
    SmtpServer server("plain", *certs_, {"--no-ehlo"});
    ASSERT_NE(server.port(), 0);
    const auto err = mail::Send("owner@orblat.test", "s", "b", settings("127.0.0.1", server.port(), "none"), options());
    ASSERT_FALSE(err) << err.text();
    const auto letters = server.letters();
    ASSERT_EQ(letters.size(), 1u);
    EXPECT_EQ(str(letters[0], "helo"), "localhost");
    EXPECT_EQ(bj::serialize(letters[0].at("mailOptions")), "[]");  // nothing announced, nothing added
}

TEST_F(MailTest, RefusalsCarryTheirPrefix) {
    SmtpServer server("plain", *certs_, {"--refuse-sender", "banned@orblat.test", "--refuse-recipient",
                                         "nobody@orblat.test"});
    ASSERT_NE(server.port(), 0);
    auto s = settings("127.0.0.1", server.port(), "none");
    // First a recipient refusal with the default sender, then a sender refusal; each error names
    // the stage that failed.
    EXPECT_EQ(mail::Send("nobody@orblat.test", "s", "b", s, options()).text(),
              "mail: the mail server refused the recipient: 550 5.1.1 no such mailbox");
    s.From = "banned@orblat.test";
    EXPECT_EQ(mail::Send("owner@orblat.test", "s", "b", s, options()).text(),
              "mail: the mail server refused the sender: 550 5.7.1 sender not welcome here");
    // Neither refused dialogue may leave a stored letter.
    EXPECT_TRUE(server.letters().empty());
}

TEST_F(MailTest, ServerThatStopsAnswering) {
    auto o = options();
    // A short limit keeps each wait brief; the first case also requires the whole send to take
    // under 5 s.
    o.dialogue_timeout = 700ms;
    {
        // The server stops answering at the MAIL stage, so the timeout is reported inside the
        // sender-refused message.
        SmtpServer server("plain", *certs_, {"--stall-at", "mail"});
        ASSERT_NE(server.port(), 0);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(mail::Send("o@orblat.test", "s", "b", settings("127.0.0.1", server.port(), "none"), o).text(),
                  "mail: the mail server refused the sender: the mail server did not answer in time");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
    {
        // In silent mode the connection opens but no greeting ever arrives.
        SmtpServer server("silent", *certs_);
        ASSERT_NE(server.port(), 0);
        // No greeting at all: the cause comes back unchanged.
        EXPECT_EQ(mail::Send("o@orblat.test", "s", "b", settings("127.0.0.1", server.port(), "none"), o).text(),
                  "the mail server did not answer in time");
    }
}

TEST_F(MailTest, UntrustedCertificateIsRefused) {
    SmtpServer server("ssl", *certs_);
    ASSERT_NE(server.port(), 0);
    auto o = options();
    o.extra_ca_file.clear();  // the system's roots only
    const auto err = mail::Send("o@orblat.test", "s", "b", settings("127.0.0.1", server.port(), "ssl"), o);
    // rfind with position 0 checks that the text starts with the prefix and leaves the rest of the
    // verification message open.
    EXPECT_EQ(err.text().rfind("mail: cannot reach 127.0.0.1:" + std::to_string(server.port()) +
                                   ": tls: failed to verify certificate: ",
                               0),
              0u)
        << err.text();

    SmtpServer starttls("starttls", *certs_);
    ASSERT_NE(starttls.port(), 0);
    // Under STARTTLS the same failure comes after the clear greeting, so the prefix names securing
    // the connection rather than reaching the host.
    const auto err2 = mail::Send("o@orblat.test", "s", "b", settings("127.0.0.1", starttls.port(), "starttls"), o);
    EXPECT_EQ(err2.text().rfind("mail: securing the connection: tls: failed to verify certificate: ", 0), 0u)
        << err2.text();
    EXPECT_TRUE(server.letters().empty());
    EXPECT_TRUE(starttls.letters().empty());
}

// Each bad input must be refused before any connection is made; nothing listens on the port, so a
// dial would fail with connection refused instead.
TEST_F(MailTest, BadInputNeverReachesTheServer) {
    const int closed = ts::FreePort();  // nothing listens: any dial would fail differently
    auto s = settings("127.0.0.1", closed, "none");
    // Default-constructed Settings carry no server to reach.
    EXPECT_EQ(mail::Send("o@orblat.test", "s", "b", mail::Settings{}, options()).text(),
              "mail: no mail server has been set up");
    // CR LF, a bare LF, a tab, DEL and the UTF-8 encoding of U+0085 each count as control
    // characters.
    for (const char* to : {"o@orblat.test\r\nRCPT TO:<x@y>", "o@orblat.test\n", "a\tb@c", "x\x7f@y", "x\u0085@y"}) {
        EXPECT_EQ(mail::Send(to, "s", "b", s, options()).text(),
                  "mail: the recipient address holds a line break or another control character")
            << to;
    }
    s.From = "robot@orblat.test\r\nBcc: x@y";
    EXPECT_EQ(mail::Send("o@orblat.test", "s", "b", s, options()).text(),
              "mail: the sender address holds a line break or another control character");
    s.From = "robot@orblat.test";
    // With a clean sender the checks pass and the dial is tried, which shows that the earlier
    // errors came before any connection.
    EXPECT_EQ(mail::Send("o@orblat.test", "s", "b", s, options()).text(),
              "mail: cannot reach 127.0.0.1:" + std::to_string(closed) + ": connect: Connection refused");
}

}  // namespace
