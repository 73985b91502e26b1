// The Telegram sender against a stand-in Bot API started by the test, both
// directly and through real proxies: tinyproxy (CONNECT, with a password),
// tinyproxy behind a TLS front (an https proxy) and dante (SOCKS5 with a
// user and password).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "core/json.hpp"
#include "support/child_process.hpp"
#include "telegram/telegram.hpp"

namespace tg = orblat::telegram;
namespace ts = orblat::testsupport;
namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

const std::string kToken = "123456:AAH-secret_bot_token";

auto soon() { return std::chrono::steady_clock::now() + 30s; }

std::string str(const bj::object& o, const char* key) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

class BotApi {
public:
    explicit BotApi(std::vector<std::string> extra = {}, const ts::TestCerts* certs = nullptr) {
        std::vector<std::string> argv = {"/usr/bin/python3", ts::SupportDir() + "/bot_api.py", "--out",
                                         dir_.file("requests.jsonl"), "--token", kToken};
        if (certs) argv.insert(argv.end(), {"--cert", certs->cert, "--key", certs->key});
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc_ = ts::ChildProcess::Start(argv);
        if (proc_) {
            if (auto p = proc_->WaitFor("PORT ", 20s)) port_ = std::stoi(*p);
        }
        base_ = std::string(certs ? "https" : "http") + "://" + (certs ? "localhost" : "127.0.0.1") + ":" +
                std::to_string(port_);
    }
    int port() const { return port_; }
    const std::string& base() const { return base_; }

    std::vector<bj::object> requests() const {
        std::vector<bj::object> out;
        const std::string text = ts::ReadFile(dir_.file("requests.jsonl"));
        size_t start = 0;
        while (start < text.size()) {
            const size_t nl = text.find('\n', start);
            auto v = orblat::json::Parse(text.substr(start, nl - start));
            EXPECT_TRUE(v) << v.error().text();
            if (v) out.push_back(v->as_object());
            start = nl == std::string::npos ? text.size() : nl + 1;
        }
        return out;
    }
    std::vector<std::string> chats() const {
        std::vector<std::string> out;
        for (const auto& r : requests()) out.push_back(str(r.at("form").as_object(), "chat_id"));
        return out;
    }

private:
    ts::TempDir dir_;
    std::unique_ptr<ts::ChildProcess> proc_;
    int port_ = 0;
    std::string base_;
};

TEST(TelegramChats, Splitting) {
    using V = std::vector<std::string>;
    EXPECT_EQ(tg::Chats("123, -1001;;  42\n"), (V{"123", "-1001", "42"}));
    EXPECT_EQ(tg::Chats("@channel\t7\r\n7"), (V{"@channel", "7", "7"}));
    EXPECT_EQ(tg::Chats(" ,; \n\t"), V{});
    EXPECT_EQ(tg::Chats(""), V{});
    EXPECT_EQ(tg::Chats("\v5\f"), V{"5"});  // other white space is trimmed from a piece

    EXPECT_TRUE((tg::Config{"tok", "1", "", false}.Configured()));
    EXPECT_FALSE((tg::Config{"  ", "1", "", false}.Configured()));
    EXPECT_FALSE((tg::Config{"tok", ";, ;", "", false}.Configured()));
}

TEST(TelegramProxy, ProxyURL) {
    struct Case {
        const char* text;
        const char* want;  // null: no proxy; "!" prefix: the error
    };
    const Case cases[] = {
        {"", nullptr},
        {"  ", nullptr},
        {"127.0.0.1:3128", "http://127.0.0.1:3128"},
        {" proxy.example.org ", "http://proxy.example.org"},
        {"socks5://u:p%20w@[::1]:1080", "socks5://u:p%20w@[::1]:1080"},
        {"https://proxy.example.org:8443", "https://proxy.example.org:8443"},
        {"socks5://", "!telegram: the proxy address has no host"},
        {"http://:8080", "!telegram: the proxy address has no host"},
    };
    for (const auto& c : cases) {
        auto r = tg::ProxyURL(c.text);
        if (c.want && c.want[0] == '!') {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().text(), c.want + 1);
        } else {
            ASSERT_TRUE(r) << c.text << ": " << r.error().text();
            EXPECT_EQ(r->has_value(), c.want != nullptr) << c.text;
            if (c.want) {
                EXPECT_EQ(**r, c.want);
            }
        }
    }
    auto bad = tg::ProxyURL("http://proxy host:80");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text().rfind("telegram: the proxy address is not a URL: ", 0), 0u) << bad.error().text();
}

TEST(TelegramForm, FieldsInNameOrder) {
    EXPECT_EQ(tg::formBody("-100", "a b&c=<b>ü</b>", false),
              "chat_id=-100&disable_web_page_preview=true&parse_mode=HTML&text=a+b%26c%3D%3Cb%3E%C3%BC%3C%2Fb%3E");
    EXPECT_EQ(tg::formBody("@ch", "x", true),
              "chat_id=%40ch&disable_notification=true&disable_web_page_preview=true&parse_mode=HTML&text=x");
}

TEST(TelegramSend, EveryChatIsTriedAndTheFirstErrorReturned) {
    BotApi api({"--fail-chat", "-1002", "--fail-chat", "77"});
    ASSERT_NE(api.port(), 0);
    tg::Options o;
    o.base_url = api.base();
    const std::string text = "🟢 <b>сервер-1</b> в сети\n<i>2024-01-02 03:04:05 (MSK)</i>";
    const tg::Config cfg{kToken, "101, -1002; 77 303", "", false};
    const auto err = tg::Send(soon(), cfg, text, o);
    EXPECT_EQ(err.text(),
              "telegram: chat -1002: 400 Bad Request: "
              "{\"ok\":false,\"error_code\":400,\"description\":\"Bad Request: chat not found\"}");

    const auto reqs = api.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(api.chats(), (std::vector<std::string>{"101", "-1002", "77", "303"}));
    for (const auto& r : reqs) {
        EXPECT_EQ(str(r, "method"), "POST");
        EXPECT_EQ(str(r, "path"), "/bot" + kToken + "/sendMessage");
        EXPECT_EQ(str(r, "contentType"), "application/x-www-form-urlencoded");
        const auto& form = r.at("form").as_object();
        EXPECT_EQ(str(form, "text"), text);
        EXPECT_EQ(str(form, "parse_mode"), "HTML");
        EXPECT_EQ(str(form, "disable_web_page_preview"), "true");
        EXPECT_FALSE(form.contains("disable_notification"));  // absent, not "false"
    }
    EXPECT_EQ(str(reqs[0], "raw").rfind("chat_id=101&disable_web_page_preview=true&parse_mode=HTML&text=", 0), 0u);
}

TEST(TelegramSend, SilentAndLongAnswers) {
    BotApi api({"--big-chat", "5", "--big-fail-chat", "8"});
    ASSERT_NE(api.port(), 0);
    tg::Options o;
    o.base_url = api.base();
    // A megabyte answer with status 200: read up to the limit, still success.
    ASSERT_FALSE(tg::Send(soon(), tg::Config{kToken, "5 6", "", true}, "hi", o));
    const auto reqs = api.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(str(reqs[1].at("form").as_object(), "disable_notification"), "true");

    // A long refusal is quoted only as far as it was read.
    EXPECT_EQ(tg::Send(soon(), tg::Config{kToken, "8", "", false}, "hi", o).text(),
              "telegram: chat 8: 400 Bad Request: " + std::string(tg::kMaxAnswer, 'y'));
}

TEST(TelegramSend, UnusableConfigSendsNothing) {
    BotApi api;
    ASSERT_NE(api.port(), 0);
    tg::Options o;
    o.base_url = api.base();
    EXPECT_EQ(tg::Send(soon(), tg::Config{kToken, " ;; , ", "", false}, "x", o).text(),
              "telegram: no bot token or no chat to send to");
    EXPECT_EQ(tg::Send(soon(), tg::Config{" ", "1", "", false}, "x", o).text(),
              "telegram: no bot token or no chat to send to");
    EXPECT_EQ(tg::Send(soon(), tg::Config{kToken, "1", "socks5://", false}, "x", o).text(),
              "telegram: the proxy address has no host");
    EXPECT_TRUE(api.requests().empty());
}

TEST(TelegramSend, ErrorsNeverCarryTheToken) {
    tg::Options o;
    const int closed = ts::FreePort();
    o.base_url = "http://127.0.0.1:" + std::to_string(closed);
    const auto err = tg::Send(soon(), tg::Config{kToken, "1 2", "", false}, "x", o);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().rfind("telegram: chat 1: ", 0), 0u) << err.text();
    EXPECT_EQ(err.text().find("AAH-secret"), std::string::npos) << err.text();

    // A token that makes the address unusable is not repeated either.
    o.base_url = "http://127.0.0.1:" + std::to_string(closed);
    const auto bad = tg::Send(soon(), tg::Config{"tok en\nwith-secret-part", "1", "", false}, "x", o);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad.text().find("secret-part"), std::string::npos) << bad.text();
}

TEST(TelegramSend, TimeLimits) {
    // A Bot API that accepts and never answers.
    auto silent = ts::ChildProcess::Start({"/usr/bin/python3", "-c",
                                           "import socket,time\n"
                                           "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(8)\n"
                                           "print('PORT', s.getsockname()[1], flush=True)\n"
                                           "c=[]\n"
                                           "while True: c.append(s.accept())\n"});
    ASSERT_TRUE(silent);
    auto port = silent->WaitFor("PORT ", 20s);
    ASSERT_TRUE(port);
    tg::Options o;
    o.base_url = "http://127.0.0.1:" + *port;
    o.request_timeout = 400ms;
    auto start = std::chrono::steady_clock::now();
    auto err = tg::Send(soon(), tg::Config{kToken, "1 2", "", false}, "x", o);
    EXPECT_EQ(err.text().rfind("telegram: chat 1: Operation timed out", 0), 0u) << err.text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // The caller's deadline bounds the whole send: the second chat finds no
    // time left.
    o.request_timeout = tg::kRequestTimeout;
    start = std::chrono::steady_clock::now();
    err = tg::Send(std::chrono::steady_clock::now() + 500ms, tg::Config{kToken, "1 2", "", false}, "x", o);
    EXPECT_EQ(err.text().rfind("telegram: chat 1: Operation timed out", 0), 0u) << err.text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

class TelegramTLS : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new ts::TempDir();
        auto c = ts::MakeTestCerts(dir_->path());
        ASSERT_TRUE(c) << "openssl could not make the test certificates";
        certs_ = new ts::TestCerts(*c);
    }
    static void TearDownTestSuite() {
        delete certs_;
        delete dir_;
    }
    static ts::TempDir* dir_;
    static ts::TestCerts* certs_;
};
ts::TempDir* TelegramTLS::dir_ = nullptr;
ts::TestCerts* TelegramTLS::certs_ = nullptr;

TEST_F(TelegramTLS, VerifiesTheApiCertificate) {
    BotApi api({}, certs_);
    ASSERT_NE(api.port(), 0);
    tg::Options o;
    o.base_url = api.base();
    o.ca_file = certs_->ca;
    const auto ok = tg::Send(soon(), tg::Config{kToken, "1", "", false}, "x", o);
    ASSERT_FALSE(ok) << ok.text();
    EXPECT_EQ(api.chats(), std::vector<std::string>{"1"});

    o.ca_file.clear();  // the system's roots do not know the test CA
    const auto err = tg::Send(soon(), tg::Config{kToken, "1", "", false}, "x", o);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().rfind("telegram: chat 1: ", 0), 0u) << err.text();
    EXPECT_NE(err.text().find("certificate"), std::string::npos) << err.text();
    EXPECT_EQ(api.requests().size(), 1u);
}

// tinyproxy on a port of its own, with a user and password; null when the
// program cannot run here.
class TinyProxy {
public:
    explicit TinyProxy(const ts::TempDir& dir) {
        if (access("/usr/bin/tinyproxy", X_OK) != 0) return;
        port_ = ts::FreePort();
        chmod(dir.path().c_str(), 0755);  // tinyproxy drops to nobody and reopens its log
        log_ = dir.file("tinyproxy.log");
        ts::WriteFile(log_, "");
        chmod(log_.c_str(), 0666);
        ts::WriteFile(dir.file("tinyproxy.conf"),
                      "User nobody\nGroup nogroup\nPort " + std::to_string(port_) +
                          "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" + log_ +
                          "\"\nLogLevel Connect\nMaxClients 20\nAllow 127.0.0.1\nBasicAuth proxyuser proxy-secret\n");
        proc_ = ts::ChildProcess::Start({"/usr/bin/tinyproxy", "-d", "-c", dir.file("tinyproxy.conf")});
        ready_ = proc_ && waitListening(port_);
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    std::string log() const { return ts::ReadFile(log_); }

    static bool waitListening(int port) {
        for (int i = 0; i < 100; ++i) {
            if (ts::Shell("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "' 2>/dev/null")) {
                return true;
            }
            usleep(50000);
        }
        return false;
    }

private:
    int port_ = 0;
    std::string log_;
    std::unique_ptr<ts::ChildProcess> proc_;
    bool ready_ = false;
};

TEST_F(TelegramTLS, ThroughAnHttpProxyWithPassword) {
    ts::TempDir dir;
    TinyProxy proxy(dir);
    if (!proxy.ready()) GTEST_SKIP() << "tinyproxy cannot run in this sandbox";
    BotApi api({}, certs_);
    ASSERT_NE(api.port(), 0);
    tg::Options o;
    o.base_url = api.base();
    o.ca_file = certs_->ca;

    const std::string port = std::to_string(proxy.port());
    const auto err = tg::Send(soon(), tg::Config{kToken, "1 2", "proxyuser:proxy-secret@127.0.0.1:" + port, false},
                              "через прокси", o);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(api.chats(), (std::vector<std::string>{"1", "2"}));
    EXPECT_NE(proxy.log().find("CONNECT localhost:" + std::to_string(api.port())), std::string::npos)
        << proxy.log();

    const auto refused =
        tg::Send(soon(), tg::Config{kToken, "3", "http://proxyuser:wrong-secret@127.0.0.1:" + port, false}, "x", o);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused.text().rfind("telegram: chat 3: ", 0), 0u) << refused.text();
    EXPECT_EQ(refused.text().find("wrong-secret"), std::string::npos) << refused.text();
    EXPECT_EQ(refused.text().find("AAH-secret"), std::string::npos) << refused.text();
    EXPECT_EQ(api.chats().size(), 2u);
}

TEST_F(TelegramTLS, ThroughAnHttpsProxy) {
    ts::TempDir dir;
    TinyProxy proxy(dir);
    if (!proxy.ready()) GTEST_SKIP() << "tinyproxy cannot run in this sandbox";
    if (access("/usr/bin/socat", X_OK) != 0) GTEST_SKIP() << "socat is not installed";
    // A TLS front for tinyproxy makes it an https proxy.
    const int tls_port = ts::FreePort();
    auto front = ts::ChildProcess::Start(
        {"/usr/bin/socat", "OPENSSL-LISTEN:" + std::to_string(tls_port) + ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" +
                               certs_->cert + ",key=" + certs_->key,
         "TCP:127.0.0.1:" + std::to_string(proxy.port())});
    ASSERT_TRUE(front && TinyProxy::waitListening(tls_port));
    BotApi api({}, certs_);
    ASSERT_NE(api.port(), 0);
    tg::Options o;
    o.base_url = api.base();
    o.ca_file = certs_->ca;
    o.proxy_ca_file = certs_->ca;
    const auto err = tg::Send(
        soon(), tg::Config{kToken, "9", "https://proxyuser:proxy-secret@localhost:" + std::to_string(tls_port), false},
        "x", o);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(api.chats(), std::vector<std::string>{"9"});
    EXPECT_NE(proxy.log().find("CONNECT localhost:" + std::to_string(api.port())), std::string::npos);
}

TEST_F(TelegramTLS, ThroughSocks5WithUserAndPassword) {
    if (access("/usr/sbin/danted", X_OK) != 0 || access("/usr/bin/unshare", X_OK) != 0) {
        GTEST_SKIP() << "danted or unshare is not installed";
    }
    ts::TempDir dir;
    chmod(dir.path().c_str(), 0755);
    // dante checks SOCKS users against the system's password files; a mount
    // namespace gives it files with a test user without touching the system's.
    const std::string passwd = ts::ReadFile("/etc/passwd") + "sockuser:x:64011:65534::/nonexistent:/usr/sbin/nologin\n";
    ts::WriteFile(dir.file("passwd"), passwd);
    ASSERT_TRUE(ts::Shell("cp /etc/shadow " + dir.file("shadow") + " && echo \"sockuser:$(openssl passwd -6 'sock pass')" +
                          ":19000:0:99999:7:::\" >> " + dir.file("shadow")));
    const int port = ts::FreePort();
    const std::string log = dir.file("danted.log");
    ts::WriteFile(dir.file("danted.conf"),
                  "logoutput: " + log + "\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                      "\nexternal: 127.0.0.1\nsocksmethod: username\nuser.privileged: root\n"
                      "user.unprivileged: nobody\n"
                      "client pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n log: error connect\n}\n"
                      "socks pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n command: connect\n log: error connect\n}\n");
    auto danted = ts::ChildProcess::Start(
        {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
         "mount --bind " + dir.file("passwd") + " /etc/passwd && mount --bind " + dir.file("shadow") +
             " /etc/shadow && exec /usr/sbin/danted -f " + dir.file("danted.conf")});
    if (!danted || !TinyProxy::waitListening(port)) {
        GTEST_SKIP() << "danted cannot run in this sandbox (it needs a private mount namespace)";
    }
    BotApi api({}, certs_);
    ASSERT_NE(api.port(), 0);
    tg::Options o;
    o.base_url = api.base();
    o.ca_file = certs_->ca;

    const std::string addr = "127.0.0.1:" + std::to_string(port);
    const auto err = tg::Send(soon(), tg::Config{kToken, "11 12", "socks5://sockuser:sock%20pass@" + addr, true},
                              "через SOCKS 😀", o);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(api.chats(), (std::vector<std::string>{"11", "12"}));
    EXPECT_NE(ts::ReadFile(log).find("username%sockuser@"), std::string::npos) << ts::ReadFile(log);

    const auto refused =
        tg::Send(soon(), tg::Config{kToken, "13", "socks5://sockuser:wrong-pass@" + addr, false}, "x", o);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused.text().rfind("telegram: chat 13: ", 0), 0u) << refused.text();
    EXPECT_EQ(refused.text().find("wrong-pass"), std::string::npos) << refused.text();
    EXPECT_EQ(api.chats().size(), 2u);
}

}  // namespace
