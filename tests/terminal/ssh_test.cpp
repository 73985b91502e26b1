// The browser terminal end to end: a real OpenSSH server and a real
// orblat-node client, both inside a network namespace of the test's own
// (the "machine"), the server in this process, and a WebSocket client in
// the browser's role. The test creates a throwaway account for the login
// and removes it again; it starts and stops only its own sshd, by its pid.

#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "api/api_fixture.hpp"
#include "e2e/hosts.hpp"
#include "support/relay_client.hpp"
#include "support/eventually.hpp"

using namespace orblat;
using orblat::e2e::Program;
using orblat::e2e::RunCommand;
using orblat::e2e::Succeeds;
using orblat::e2e::TestHost;
using orblat::testing::ApiFixture;
using orblat::testing::RelayClient;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kPassword = "Throwaway-Pass-42";


class SshTerminal : public ApiFixture {
protected:
    void SetUp() override {
        // The test is skipped, not failed, when namespaces or sshd are unavailable.
        if (auto why = e2e::HostNetworkingMissing(); !why.empty()) GTEST_SKIP() << why;
        if (!std::filesystem::exists(kSshd)) GTEST_SKIP() << "openssh-server is not installed";
        const char* bin = std::getenv("ORBLAT_BINARY_DIR");
        ASSERT_NE(bin, nullptr);
        const std::string node_bin = std::string(bin) + "/tools/node/orblat";
        ASSERT_TRUE(std::filesystem::exists(node_bin)) << node_bin;
        ApiFixture::SetUp();
        // Namespaces with this prefix left behind by earlier runs are removed before a new one is
        // made.
        e2e::RemoveStaleNamespaces("orbterm");
        std::filesystem::create_directories(cfg.DataDirPath());

        auto owner = db->CreateUser("owner@example.org", "owner-password-1");
        ASSERT_TRUE(owner);
        owner_id = owner->user.ID;
        auto seg = db->CreateSegment(owner_id, "lab", "10.79.0.0/24", 1400, true);
        ASSERT_TRUE(seg);
        segment = seg->ID;
        // The node joins the segment with this invite's display form.
        auto inv = db->CreateInvite(segment, "", 0, 0);
        ASSERT_TRUE(inv);
        auto s = db->CreateSession(owner_id, "user", std::chrono::hours(12));
        ASSERT_TRUE(s);
        // The cookie authenticates every browser request as the owner.
        cookie = "orblat_session=" + *s;

        // The throwaway account on this computer (the namespace shares its users).
        account = "orbt" + std::to_string(::getpid() % 100000);
        // useradd runs with -M, so the home under the test directory is made and then given to the
        // account by hand.
        home = (dir / "home").string();
        std::filesystem::create_directories(home);
        ASSERT_TRUE(Succeeds("useradd -M -N -d " + home + " -s /bin/sh " + account)) << "useradd " << account;
        // Set only after useradd succeeds, so TearDown deletes only an account this test created.
        made_account = true;
        ASSERT_TRUE(Succeeds("chown " + account + " " + home));
        ASSERT_TRUE(Succeeds("echo '" + account + ":" + kPassword + "' | chpasswd"));

        machine = std::make_unique<TestHost>("orbterm");
        ASSERT_TRUE(machine->ok());
        startSshd();

        // Derived from the pid like the account name, keeping the interface name within the
        // kernel's 15-character limit.
        const std::string tap = "obt" + std::to_string(::getpid() % 100000);
        node = std::make_unique<Program>(
            std::vector<std::string>{node_bin, "-state", (dir / "state").string(), "-name", "box", "-server",
                                     "http://127.0.0.1:" + std::to_string(port), "-invite", inv->Display, "-netns",
                                     machine->name(), "-tap", tap, "-log", "debug"},
            (dir / "node.log").string());
        // Waits up to 30 seconds for the node to be listed and for the hub to report it online,
        // recording its id on the way.
        ASSERT_TRUE(testsupport::Eventually(
            [&] {
                auto nodes = db->ListNodes(segment);
                if (!nodes || nodes->empty()) return false;
                node_id = nodes->front().ID;
                return hub->Online(segment, node_id);
            },
            30s))
            << node->Output();
    }

    void startSshd() {
        // The previous sshd is stopped first so port 22 in the namespace is free again.
        if (sshd) sshd->Stop();
        // Each start gets a fresh host key file, so a restart shows clients a different key.
        const std::string key = (dir / ("host_key" + std::to_string(++sshd_starts))).string();
        ASSERT_TRUE(Succeeds("ssh-keygen -q -t ed25519 -N '' -f " + key));
        const std::string conf = (dir / "sshd_config").string();
        // sshd listens on loopback inside the namespace, accepts only passwords and only this
        // account, and StrictModes is off because the home's ownership and modes are set up by the
        // test.
        std::ofstream(conf) << "ListenAddress 127.0.0.1\nPort 22\nHostKey " << key
                            << "\nUsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                               "PubkeyAuthentication no\nPermitRootLogin no\nAllowUsers "
                            << account << "\nStrictModes no\nPrintMotd no\nPrintLastLog no\nLogLevel INFO\n";
        // The privilege-separation directory sshd insists on.
        if (!std::filesystem::exists("/run/sshd")) {
            std::filesystem::create_directories("/run/sshd");
            ::chmod("/run/sshd", 0755);
        }
        const std::string ip = std::filesystem::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip";
        // -D keeps sshd in the foreground so its pid can be stopped, and -e sends its log to
        // stderr, where "Server listening" is awaited.
        sshd = std::make_unique<Program>(
            std::vector<std::string>{ip, "netns", "exec", machine->name(), kSshd, "-D", "-e", "-f", conf},
            (dir / ("sshd" + std::to_string(sshd_starts) + ".log")).string());
        ASSERT_TRUE(sshd->WaitForOutput("Server listening", 10s)) << sshd->Output();
    }

    void TearDown() override {
        // Logs are printed only for failed tests.
        if (HasFailure()) {
            if (node) std::cerr << "---- node\n" << node->Output() << "\n";
            if (sshd) std::cerr << "---- sshd\n" << sshd->Output() << "\n";
        }
        // The node and sshd stop before their namespace is removed; the account is deleted last.
        node.reset();  // stops the client by its pid
        sshd.reset();  // stops our sshd by its pid
        machine.reset();
        if (made_account) RunCommand("userdel " + account);
        ApiFixture::TearDown();
    }

    bool openTerminal(RelayClient& browser) {
        RelayClient::Options o;
        o.path = "/api/nodes/" + node_id + "/terminal";
        // The Origin names this server's own port, alongside the owner's cookie.
        o.headers = {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}};
        return browser.Connect(port, "", o);
    }
    std::string hello(const std::string& user, const std::string& password, const std::string& extra = "") {
        boost::json::object o{{"type", "hello"}, {"user", user}, {"password", password}};
        std::string s = boost::json::serialize(o);
        // extra is spliced in before the closing brace, so extra "remember":true gives a hello
        // object ending in ,"remember":true}.
        if (!extra.empty()) s.insert(s.size() - 1, "," + extra);
        return s;
    }
    // Reads the browser's output until it holds `text`; everything read so far.
    static std::string readUntil(RelayClient& browser, const std::string& text, std::string* so_far,
                                 std::chrono::milliseconds limit = 10s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        // Each Read waits only for the time left before the deadline, so the whole call never
        // exceeds limit.
        while (so_far->find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
            auto m = browser.Read(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
            if (!m) break;
            // Text frames are marked as notes so they are not mistaken for terminal output.
            if (!m->binary) *so_far += "<note " + m->data + ">";
            else *so_far += m->data;
        }
        return *so_far;
    }
    static std::string noteOf(RelayClient& browser) {
        // A failed login must send one text note and then close normally with code 1000; the
        // note's error field is returned.
        auto m = browser.Read(25s);
        if (!m || m->binary) return "<no note>";
        EXPECT_TRUE(browser.WaitClosed(5s));
        EXPECT_EQ(browser.closeCode(), 1000);
        return std::string(boost::json::parse(m->data).at("error").as_string());
    }

    std::string owner_id, segment, cookie, node_id, account, home;
    bool made_account = false;
    int sshd_starts = 0;
    std::unique_ptr<TestHost> machine;
    std::unique_ptr<Program> sshd, node;
};

TEST_F(SshTerminal, ShellRunsResizesRemembersAndPins) {
    RelayClient browser;
    ASSERT_TRUE(openTerminal(browser));
    // Out-of-range sizes plus remember, as in the parsing test.
    ASSERT_TRUE(browser.SendText(hello(account, kPassword, R"("cols":0,"rows":5000,"remember":true)")));
    std::string out;
    // stty size prints rows then columns, so "24 80" is the fallback size.
    ASSERT_TRUE(browser.SendFrame("stty size; echo sum=$((6*7))\n"));
    readUntil(browser, "sum=42", &out);
    ASSERT_NE(out.find("sum=42"), std::string::npos) << out;
    EXPECT_NE(out.find("24 80"), std::string::npos) << "the fallback size: " << out;

    ASSERT_TRUE(browser.SendText(R"({"type":"resize","cols":132,"rows":43})"));
    // An unknown message type is ignored and the session goes on.
    ASSERT_TRUE(browser.SendText(R"({"type":"something else"})"));
    out.clear();
    ASSERT_TRUE(browser.SendFrame("stty size; echo done=$((1+1))\n"));
    readUntil(browser, "done=2", &out);
    EXPECT_NE(out.find("43 132"), std::string::npos) << out;
    // Leaving the shell ends the session with a normal close.
    ASSERT_TRUE(browser.SendFrame("exit\n"));
    EXPECT_TRUE(browser.WaitClosed(10s));
    EXPECT_EQ(browser.closeCode(), 1000);

    // The login was remembered (sealed) and the host key pinned.
    auto n = db->GetNode(node_id);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->SSHUser, account);
    EXPECT_FALSE(n->SSHSecret.empty());
    // The saved secret must not contain the password in clear text.
    EXPECT_EQ(n->SSHSecret.find(kPassword), std::string::npos);
    auto pin = db->NodeHostKey(node_id);
    ASSERT_TRUE(pin);
    // The pin is an OpenSSH-style SHA256 fingerprint.
    EXPECT_EQ(pin->rfind("SHA256:", 0), 0u) << *pin;

    // The saved login serves an empty hello.
    RelayClient again;
    ASSERT_TRUE(openTerminal(again));
    // An empty user and password make the node use the saved login.
    ASSERT_TRUE(again.SendText(hello("", "")));
    out.clear();
    ASSERT_TRUE(again.SendFrame("echo who=$(id -un)\n"));
    readUntil(again, "who=" + account, &out);
    EXPECT_NE(out.find("who=" + account), std::string::npos) << out;
    again.Close();

    // Another user typed with no password: the saved password is not used.
    RelayClient other;
    ASSERT_TRUE(openTerminal(other));
    // A different user with no password must not pick up the saved password.
    ASSERT_TRUE(other.SendText(hello("nobody", "")));
    EXPECT_EQ(noteOf(other), "the machine refused this user name or password");

    // The machine's SSH server is reinstalled: a new key is refused...
    startSshd();
    RelayClient changed;
    ASSERT_TRUE(openTerminal(changed));
    ASSERT_TRUE(changed.SendText(hello(account, kPassword)));
    const std::string note = noteOf(changed);
    EXPECT_EQ(note.rfind("could not open a session: ", 0), 0u) << note;
    EXPECT_NE(note.find("host key has changed"), std::string::npos) << note;
    // ...until the owner clears the pin.
    auto cleared = orblat::testing::Fetch(port, "DELETE", "/api/nodes/" + node_id + "/host-key", {{"Cookie", cookie}});
    EXPECT_EQ(cleared.result_int(), 204);
    RelayClient after;
    ASSERT_TRUE(openTerminal(after));
    ASSERT_TRUE(after.SendText(hello(account, kPassword)));
    out.clear();
    ASSERT_TRUE(after.SendFrame("echo back=$((2*3))\n"));
    readUntil(after, "back=6", &out);
    EXPECT_NE(out.find("back=6"), std::string::npos) << out;
    // The login after clearing pins the new key in place of the old one.
    EXPECT_NE(*db->NodeHostKey(node_id), *pin);
}

TEST_F(SshTerminal, AWrongPasswordIsRefusedAndNotRemembered) {
    RelayClient browser;
    ASSERT_TRUE(openTerminal(browser));
    ASSERT_TRUE(browser.SendText(hello(account, "not the password", R"("remember":true)")));
    EXPECT_EQ(noteOf(browser), "the machine refused this user name or password");
    auto n = db->GetNode(node_id);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->SSHUser, "");
    // A failed login neither saves the user nor pins a key.
    EXPECT_EQ(*db->NodeHostKey(node_id), "") << "nothing is pinned by a failed login";
}

TEST_F(SshTerminal, TheUpdateStreamsTheCommandsOutputWithLineEnds) {
    RelayClient browser;
    ASSERT_TRUE(openTerminal(browser));
    ASSERT_TRUE(browser.SendText(hello(account, kPassword, R"("action":"update")")));
    std::string out;
    // Whatever the machine says (no sudo here, or sudo refusing this
    // account), it reaches the browser with CR LF line ends, and the end of
    // the command is the end of the session.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!browser.closed() && std::chrono::steady_clock::now() < until) {
        auto m = browser.Read(1s);
        // Only binary frames are terminal output; any text frame fails the check below.
        if (m && m->binary) out += m->data;
        if (m) {
            EXPECT_TRUE(m->binary) << m->data;
        }
    }
    EXPECT_TRUE(browser.closed());
    EXPECT_EQ(browser.closeCode(), 1000);
    // The account is not root, so the command runs through sudo and its output mentions it.
    EXPECT_NE(out.find("sudo"), std::string::npos) << out;
    // Every line feed must follow a carriage return, starting from the second byte.
    for (size_t i = out.find('\n'); i != std::string::npos; i = out.find('\n', i + 1)) {
        ASSERT_GT(i, 0u);
        EXPECT_EQ(out[i - 1], '\r') << out;
    }
}

}  // namespace
