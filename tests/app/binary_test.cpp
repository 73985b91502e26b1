// The real program, started in a temporary folder and talked to over loopback.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "auth/password.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using namespace orblat::testing;

namespace {

// Each test gets its own folder, named from the process id and the test name, and the folder is
// wiped before and after. The program under test reads and writes only there.
class Binary : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("orblat-bin-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // A missing file reads as an empty string.
    std::string read(const std::string& name) {
        std::ifstream in(dir / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
    // Returns only the permission bits. The stat result is not checked, so a missing file reports
    // 0 because `st` starts zeroed.
    mode_t mode(const std::string& name) {
        struct stat st{};
        stat((dir / name).c_str(), &st);
        return st.st_mode & 0777;
    }
    // Puts the server binary's path in front of the given arguments to form a full argv.
    std::vector<std::string> args(std::initializer_list<std::string> rest) {
        std::vector<std::string> v{ServerBinary()};
        v.insert(v.end(), rest);
        return v;
    }

    fs::path dir;
};

std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

// A config file that cannot be parsed stays untouched and no data folder appears. Together these
// show that each version flag answers before the configuration is read.
TEST_F(Binary, VersionNeverTouchesTheConfiguration) {
    write("config.json", "{ this is not json");
    for (auto flag : {"-version", "--version", "-version=true"}) {
        auto r = RunToEnd(args({flag}), dir.string());
        EXPECT_EQ(r.status, 0) << flag;
        // `rfind` at position 0 is a prefix test: the output must begin with the program name and
        // major version 1.
        EXPECT_EQ(r.out.rfind("orblat-server 1.", 0), 0u) << r.out;
        EXPECT_NE(r.out.find(" (built "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(" UTC)\n"), std::string::npos) << r.out;
    }
    EXPECT_EQ(read("config.json"), "{ this is not json");
    EXPECT_FALSE(fs::exists(dir / "data"));
}

// Bad flags exit with status 2 and help exits with 0. Every case prints the usage text, checked by
// the line about the HTTPS listener, and no config.json is written.
TEST_F(Binary, CommandLineOutcomes) {
    struct Case { std::vector<std::string> argv; int status; std::string err; };
    const Case cases[] = {
        {{"-nope"}, 2, "flag provided but not defined: -nope"},
        {{"-config"}, 2, "flag needs an argument: -config"},
        {{"-version=maybe"}, 2, "invalid boolean value"},
        {{"-h"}, 0, "-set-password string"},
        {{"-help"}, 0, "print the version and exit"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> v{ServerBinary()};
        v.insert(v.end(), c.argv.begin(), c.argv.end());
        auto r = RunToEnd(v, dir.string());
        EXPECT_EQ(r.status, c.status) << c.argv[0];
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("override web.tlsAddr, the HTTPS listener"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir / "config.json"));
}

// Each file must make the server exit with status 1 and a matching error line. A fractional
// `pingSeconds` counts as a parse error, and a plain-text password hash is refused with its own
// message.
TEST_F(Binary, BrokenConfigurationsStopWithStatusOne) {
    struct Case { std::string file, want; };
    const Case cases[] = {
        {"{ nope", "error: parsing "},
        {R"({"relay": {"pingSeconds": 1.5}})", "error: parsing "},
        {"{}", "error: auth.passwordHash is empty: run with -set-password to set one"},
        {R"({"auth": {"passwordHash": "hunter2"}})",
         "error: auth.passwordHash is not a pbkdf2-sha256 hash: it must be set with -set-password, not typed in as plain text"},
    };
    for (const auto& c : cases) {
        write("config.json", c.file);
        // A free port is passed each time, so a config that did load could not collide with a port
        // already in use.
        auto r = RunToEnd(args({"-addr", addr(FreeLoopbackPort())}), dir.string());
        EXPECT_EQ(r.status, 1) << c.file;
        EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    }
}

// The first start with no config creates one and writes the initial admin password to a file with
// mode 0600. The password never appears in the log, and the server stops with status 0 on SIGTERM.
TEST_F(Binary, FirstStartServesAndStopsCleanly) {
    const int port = FreeLoopbackPort();
    Background srv(args({"-addr", addr(port)}), dir.string());
    auto warn = srv.WaitFor("a new configuration was created");
    ASSERT_TRUE(warn) << srv.log();
    ASSERT_TRUE(srv.WaitFor("listening for HTTP"));
    // The file ends with a newline, which is stripped below before the password is compared.
    const std::string password = read("data/initial-admin-password.txt");
    ASSERT_FALSE(password.empty());
    EXPECT_EQ(password.back(), '\n');
    EXPECT_EQ(mode("data/initial-admin-password.txt"), 0600);
    EXPECT_EQ(mode("config.json"), 0600);
    EXPECT_NE(warn->find("username=admin"), std::string::npos);
    EXPECT_NE(warn->find("saved_to=" + (dir / "data/initial-admin-password.txt").string()), std::string::npos);
    EXPECT_EQ(srv.log().find(password.substr(0, password.size() - 1)), std::string::npos);  // never logged

    // The file keeps its own address; the override only applies to this run.
    EXPECT_NE(read("config.json").find("\"addr\": \":8080\""), std::string::npos);
    const std::string stored = read("config.json");
    const auto at = stored.find("pbkdf2-sha256$");
    ASSERT_NE(at, std::string::npos);
    // The hash runs from `pbkdf2-sha256$` up to the closing quote of its JSON string.
    const auto hash = stored.substr(at, stored.find('"', at) - at);
    EXPECT_TRUE(orblat::auth::VerifyPassword(hash, password.substr(0, password.size() - 1)));

    // An unknown API path answering 404 shows the HTTP listener is serving.
    auto res = Fetch(static_cast<unsigned short>(port), "GET", "/api/nothing");
    EXPECT_EQ(res.result_int(), 404);
    srv.Signal(SIGTERM);
    EXPECT_EQ(srv.Wait(), 0);
    EXPECT_NE(srv.log().find("shutting down"), std::string::npos);
}

// Setting a password with no config creates one, the initial password file included. Setting an
// empty password on the next run fails with status 1.
TEST_F(Binary, SetPasswordCreatesThenReplaces) {
    auto r = RunToEnd(args({"-set-password", "correct horse"}), dir.string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "the administrator password was set\n");
    ASSERT_TRUE(fs::exists(dir / "data/initial-admin-password.txt"));
    const std::string stored = read("config.json");
    const auto at = stored.find("pbkdf2-sha256$");
    const auto hash = stored.substr(at, stored.find('"', at) - at);
    EXPECT_TRUE(orblat::auth::VerifyPassword(hash, "correct horse"));
    auto again = RunToEnd(args({"-set-password="}), dir.string());
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("error: auth: empty password"), std::string::npos);
}

// The first run generates a self-signed certificate and serves HTTPS, refusing old TLS versions.
// The second run finds the HTTPS port taken, logs that listener's stop, and still answers on HTTP.
TEST_F(Binary, HttpsWithGeneratedCertificateAndATakenPort) {
    const int http_port = FreeLoopbackPort();
    const int https_port = FreeLoopbackPort();
    {
        Background srv(args({"-addr", addr(http_port), "-tls-addr", addr(https_port)}), dir.string());
        auto gen = srv.WaitFor("generated a self-signed certificate");
        ASSERT_TRUE(gen) << srv.log();
        EXPECT_NE(gen->find("cert=" + (dir / "data/cert.pem").string()), std::string::npos);
        ASSERT_TRUE(srv.WaitFor("listening for HTTPS"));
        EXPECT_EQ(mode("data/key.pem"), 0600);
        EXPECT_EQ(mode("data/cert.pem"), 0644);
        const std::string url = "https://127.0.0.1:" + std::to_string(https_port) + "/api/nothing";
        // `-k` accepts the self-signed certificate. The retries cover the listener not yet
        // accepting after its log line.
        auto ok = RunToEnd({"/usr/bin/curl", "-sk", "--retry", "5", "--retry-connrefused", "-o", "/dev/null", "-w",
                            "%{http_code}", url}, dir.string());
        EXPECT_EQ(ok.out, "404");
        auto old = RunToEnd({"/usr/bin/curl", "-sk", "--tlsv1.0", "--tls-max", "1.1", "-o", "/dev/null", "-w",
                             "%{http_code}", url}, dir.string());
        EXPECT_NE(old.status, 0);  // TLS 1.1 and older are refused
        srv.Signal(SIGTERM);
        EXPECT_EQ(srv.Wait(), 0);
    }
    // Second run: the HTTPS port is taken; plain HTTP keeps serving.
    const int taken_fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(taken_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // the first run's port may linger in TIME_WAIT
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(https_port));
    ASSERT_EQ(bind(taken_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(taken_fd, 1);
    // The second run starts with the port already bound and listening by this test.
    Background srv(args({"-addr", addr(http_port), "-tls-addr", addr(https_port)}), dir.string());
    auto stopped = srv.WaitFor("listener stopped");
    ASSERT_TRUE(stopped) << srv.log();
    EXPECT_NE(stopped->find("addr=" + addr(https_port)), std::string::npos);
    EXPECT_EQ(srv.log().find("generated a self-signed certificate"), std::string::npos);  // both files exist now
    auto res = Fetch(static_cast<unsigned short>(http_port), "GET", "/api/nothing");
    EXPECT_EQ(res.result_int(), 404);
    srv.Signal(SIGTERM);
    EXPECT_EQ(srv.Wait(), 0);
    close(taken_fd);
}
