// Running the real program as an operator does: the service unit checked by
// systemd, the deploy/ nginx example in a real nginx in front of it, what
// monitoring reads, and a backup of a busy server restored elsewhere.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "auth/vault.hpp"
#include "store/store.hpp"
#include "support/child_process.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/relay_client.hpp"
#include "support/source_dir.hpp"

namespace fs = std::filesystem;
namespace ts = orblat::testsupport;
using namespace orblat;
using namespace orblat::testing;

namespace {

// Administrator password that makeServerFolder hands to -set-password and that the backup test
// later signs in with at /api/admin/login.
constexpr const char* kAdminPassword = "admin-secret-for-tests";

// Whole file as one string; a path that cannot be opened gives an empty string, which is why
// callers assert on emptiness.
std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Operations : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name carries both the process id and the test name, so concurrent runs and
        // different tests of this fixture never share a folder.
        dir = fs::temp_directory_path() / ("orblat-ops-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything a crashed earlier run with the same pid and test name left behind before
        // creating the folder afresh.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // A server folder with its configuration and data folder, as -set-password leaves it.
    fs::path makeServerFolder(const std::string& name) {
        const fs::path home = dir / name;
        fs::create_directories(home);
        // Runs the server binary once with -set-password in the new folder; EXPECT rather than
        // ASSERT because ASSERT cannot be used in a function that returns a value.
        auto r = RunToEnd({ServerBinary(), "-config", (home / "config.json").string(), "-set-password", kAdminPassword},
                          home.string());
        EXPECT_EQ(r.status, 0) << r.err;
        return home;
    }

    // Launches the server on the given loopback port in its own folder and waits for its
    // "listening for HTTP" log line; on a timeout the failure is recorded but the process is still
    // returned.
    std::unique_ptr<Background> start(const fs::path& home, int port) {
        auto srv = std::make_unique<Background>(
            std::vector<std::string>{ServerBinary(), "-config", (home / "config.json").string(), "-addr",
                                     "127.0.0.1:" + std::to_string(port)},
            home.string());
        EXPECT_TRUE(srv->WaitFor("listening for HTTP")) << srv->log();
        return srv;
    }

    std::unique_ptr<store::Store> openStore(const fs::path& home) {
        // Opens the server's SQLite file directly, beside the running server, so tests can create
        // rows without going through HTTP.
        auto s = store::Store::Open((home / "data/lattice.db").string());
        EXPECT_TRUE(s) << s.error().text();
        // Yields nullptr when opening failed, so every caller follows with ASSERT_TRUE before
        // dereferencing.
        return s ? std::move(*s) : nullptr;
    }

    fs::path dir;
};

// A confirmed account with a sign-in of its own; gives the Cookie header.
std::string account(store::Store& db, const std::string& email, const std::string& password, std::string* id) {
    // Creates the user straight in the store; on failure the cookie is empty and *id is left
    // untouched.
    auto u = db.CreateUser(email, password);
    EXPECT_TRUE(u) << u.error().text();
    if (!u) return {};
    // Confirmation uses the token returned by CreateUser, standing in for the link a user would
    // follow.
    EXPECT_TRUE(db.ConfirmUserByToken(u->token));
    *id = u->user.ID;
    // A twelve-hour session of kind "user"; if it cannot be made the returned header is
    // "orblat_session=" with no value.
    auto token = db.CreateSession(u->user.ID, "user", std::chrono::hours(12));
    EXPECT_TRUE(token);
    return "orblat_session=" + (token ? *token : std::string());
}

// An approved machine of the segment and its node token.
store::Node approvedNode(store::Store& db, const std::string& segment_id, const std::string& name, std::string& token) {
    // The invitation's Display form is what EnrollWithInvite takes, the same text a person would
    // type.
    auto inv = db.CreateInvite(segment_id, "", 0, 0);
    EXPECT_TRUE(inv);
    auto e = db.EnrollWithInvite(inv->Display, store::EnrollRequest{name, "linux", "1.0.0", "hw-" + name, ""});
    EXPECT_TRUE(e) << (e ? "" : e.error().text());
    if (!e) return {};
    // The test expects SetNodeState to give a false result when the state change succeeds.
    EXPECT_FALSE(db.SetNodeState(e->node.ID, "approved", ""));
    // token is only written after a successful enrolment; on failure a default Node comes back and
    // token keeps its old value.
    token = e->token;
    return e->node;
}

// Turns a colon-separated MAC into raw bytes by reading two hex digits every third character; for
// "02:00:5e:10:00:01" i runs 0, 3, …, 15 and stops at 18, giving six bytes.
std::string macBytes(const std::string& mac) {
    std::string out;
    for (size_t i = 0; i + 1 < mac.size(); i += 3) out += static_cast<char>(std::stoi(mac.substr(i, 2), nullptr, 16));
    return out;
}

// The value of one series in a Prometheus text exposition; -1 when absent.
double series(const std::string& body, const std::string& name) {
    // Searching for a newline, the name and a space matches only a sample line, never a "# TYPE"
    // line, and keeps orblat_relay_links from matching orblat_relay_links_opened_total.
    const auto at = body.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    // Skips the newline and the space after the name; stod stops at the line's end.
    return std::stod(body.substr(at + name.size() + 2));
}

}  // namespace

TEST_F(Operations, ServiceUnitPassesSystemdVerify) {
    // Skipped, not failed, where systemd-analyze is absent.
    if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is missing: scripts/install-deps.sh test";
    std::string unit = readFile(ts::SourceDir() + "/deploy/orblat-server.service");
    // An empty string means the unit file could not be read at all.
    ASSERT_FALSE(unit.empty());
    // The hardening an operator expects, line by line.
    for (const char* line : {"User=orblat", "ProtectSystem=strict", "ReadWritePaths=/var/lib/orblat-server",
                             "NoNewPrivileges=yes", "PrivateTmp=yes", "CapabilityBoundingSet=\n",
                             "Restart=on-failure", "KillSignal=SIGTERM",
                             "ExecStart=/usr/local/bin/orblat-server -config /var/lib/orblat-server/config.json"}) {
        // Each expected line is printed when missing; "CapabilityBoundingSet=" with a newline
        // demands an empty value, not merely the key.
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    }
    // verify insists on an executable program: the one just built.
    unit = std::regex_replace(unit, std::regex("/usr/local/bin/orblat-server"), ServerBinary());
    std::ofstream(dir / "orblat-server.service") << unit;
    // --man=no stops verify from checking the man pages a unit documents.
    auto r = RunToEnd({"/usr/bin/systemd-analyze", "verify", "--man=no", (dir / "orblat-server.service").string()},
                      dir.string());
    EXPECT_EQ(r.status, 0) << r.err;
    // Even a zero exit status fails the test if verify wrote anything to stderr.
    EXPECT_EQ(r.err, "") << "every warning is a mistake in the unit";
}

TEST_F(Operations, BehindTheNginxExample) {
    // Unlike the systemd test this is a hard failure, not a skip.
    ASSERT_TRUE(fs::exists("/usr/sbin/nginx")) << "nginx is missing: scripts/install-deps.sh test";
    const fs::path home = makeServerFolder("server");
    const int port = FreeLoopbackPort();
    auto srv = start(home, port);
    auto db = openStore(home);
    ASSERT_TRUE(db);

    // nginx with the example file, its ports moved and a throwaway certificate.
    const fs::path ndir = dir / "nginx";
    fs::create_directories(ndir);
    // Self-signed P-256 certificate valid for a day; curl's -k ignores verification later.
    auto cert = RunToEnd({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", (ndir / "key.pem").string(), "-out",
                          (ndir / "cert.pem").string(), "-days", "1", "-subj", "/CN=net.example.org"},
                         ndir.string());
    ASSERT_EQ(cert.status, 0) << cert.err;
    const int http_port = FreeLoopbackPort();
    const int tls_port = FreeLoopbackPort();
    std::string site = readFile(ts::SourceDir() + "/deploy/nginx-orblat.conf");
    // The example must forward the client chain with $proxy_add_x_forwarded_for, which the
    // throttling checks below rely on.
    ASSERT_NE(site.find("$proxy_add_x_forwarded_for"), std::string::npos);
    // Regex rewrites, applied in order: drop IPv6 listeners, bind both listeners to loopback on
    // free ports, point the certificate paths at the throwaway pair, and aim the upstream at this
    // test's server port.
    const std::pair<const char*, std::string> moves[] = {
        {R"(\n\s*listen \[::\]:\d+[^;]*;)", ""},  // loopback only here
        {R"(listen 80;)", "listen 127.0.0.1:" + std::to_string(http_port) + ";"},
        {R"(listen 443 ssl;)", "listen 127.0.0.1:" + std::to_string(tls_port) + " ssl;"},
        {R"(/etc/ssl/orblat/fullchain\.pem)", (ndir / "cert.pem").string()},
        {R"(/etc/ssl/orblat/privkey\.pem)", (ndir / "key.pem").string()},
        {R"(127\.0\.0\.1:8080)", "127.0.0.1:" + std::to_string(port)},
    };
    for (const auto& [from, to] : moves) site = std::regex_replace(site, std::regex(from), to);
    const std::string n = ndir.string();
    // A minimal nginx.conf wrapping the site in an http block; pid, error log and every temp path
    // live in ndir so nginx needs no system directories.
    std::ofstream(ndir / "nginx.conf") << "user root;\nworker_processes 1;\npid " << n << "/nginx.pid;\nerror_log " << n
                                       << "/error.log;\nevents { worker_connections 64; }\nhttp {\naccess_log off;\n"
                                       << "client_body_temp_path " << n << ";\nproxy_temp_path " << n
                                       << ";\nfastcgi_temp_path " << n << ";\nuwsgi_temp_path " << n
                                       << ";\nscgi_temp_path " << n << ";\n"
                                       << site << "}\n";
    // -p sets the prefix to ndir and "daemon off;" keeps nginx in the foreground as a child of the
    // test.
    auto nginx = ts::ChildProcess::Start(
        {"/usr/sbin/nginx", "-p", n, "-c", (ndir / "nginx.conf").string(), "-g", "daemon off;"});
    ASSERT_TRUE(nginx);

    // Every client of this test comes from 127.0.0.5: the address nginx sees,
    // which the server's direct peer (nginx, 127.0.0.1) is not.
    const std::string base = "https://127.0.0.1:" + std::to_string(tls_port);
    const auto curl = [&](std::vector<std::string> args) {
        std::vector<std::string> argv{"/usr/bin/curl", "-sk", "--interface", "127.0.0.5"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunToEnd(argv, dir.string());
    };
    // Retries refused connections for up to 20 seconds while nginx starts; only the status code is
    // printed.
    auto health = curl({"--retry", "50", "--retry-connrefused", "--retry-delay", "0", "--retry-max-time", "20", "-o",
                        "/dev/null", "-w", "%{http_code}", base + "/healthz"});
    // nginx's error log is shown when the health check never reaches 200.
    ASSERT_EQ(health.out, "200") << readFile(ndir / "error.log");
    EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", base + "/readyz"}).out, "200");
    // Plain HTTP must redirect to the https URL rather than proxy.
    auto plain = RunToEnd({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
                           "http://127.0.0.1:" + std::to_string(http_port) + "/api/session"},
                          dir.string());
    EXPECT_EQ(plain.out, "301 https://127.0.0.1/api/session");

    // Whatever address a client claims, the attempt limit counts the one nginx saw.
    std::string last;
    // Twenty-one enrolment attempts, each claiming a different address in both forwarding headers;
    // the metrics later show 20 refused and 1 throttled here, so the limit counts only 127.0.0.5.
    for (int i = 0; i < 21; ++i) {
        last = curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "X-Forwarded-For: 203.0.113." + std::to_string(i),
                     "-H", "X-Real-IP: 198.51.100." + std::to_string(i), "-H", "Content-Type: application/json",
                     "--data", R"({"protocol":1})", base + "/api/v1/enroll"})
                   .out;
    }
    EXPECT_EQ(last, "429");
    auto other = RunToEnd({"/usr/bin/curl", "-sk", "--interface", "127.0.0.6", "-o", "/dev/null", "-w", "%{http_code}",
                           "-H", "Content-Type: application/json", "--data", R"({"protocol":1})",
                           base + "/api/v1/enroll"},
                          dir.string());
    EXPECT_EQ(other.out, "403");  // another address nginx saw: not throttled, only a bad invitation

    // Signing in over the proxy's TLS gives a Secure cookie; a wrong password
    // is logged with the address nginx saw.
    std::string user_id;
    // The account is made in the store while the server runs; the cookie it returns is not needed
    // here.
    account(*db, "ann@example.org", "ann-password-1", &user_id);
    // -i puts response headers in the output so the Set-Cookie line can be searched.
    auto in = curl({"-i", "-H", "Content-Type: application/json", "-H", "X-Forwarded-For: 203.0.113.50", "--data",
                    R"({"email":"ann@example.org","password":"ann-password-1"})", base + "/api/login"});
    // Accepts either capitalisation of the header name and requires a Secure attribute later on
    // the same line.
    const std::regex cookie(R"(\n[Ss]et-[Cc]ookie: orblat_session=[^\r\n]*; Secure)");
    EXPECT_TRUE(std::regex_search(in.out, cookie)) << in.out;
    auto wrong = curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "Content-Type: application/json", "-H",
                       "X-Forwarded-For: 203.0.113.51", "--data",
                       R"({"email":"ann@example.org","password":"not-her-password"})", base + "/api/login"});
    EXPECT_EQ(wrong.out, "401");
    // WaitFor returns the matching log line itself, which is then checked for the address.
    auto failed = srv->WaitFor("failed login");
    ASSERT_TRUE(failed) << srv->log();
    // The logged address is the one nginx connected from, not the forged 203.0.113.51.
    EXPECT_NE(failed->find("from=127.0.0.5"), std::string::npos) << *failed;

    // Two machines' relay links through nginx's TLS and WebSocket upgrade.
    auto seg = db->CreateSegment(user_id, "office", "10.77.0.0/24", 1400, false);
    ASSERT_TRUE(seg) << seg.error().text();
    std::string ta, tb;
    const auto a = approvedNode(*db, seg->ID, "alpha", ta);
    const auto b = approvedNode(*db, seg->ID, "beta", tb);
    RelayClient::Options link;
    link.tls = true;
    link.source = "127.0.0.5";
    link.headers = {{"X-Forwarded-For", "203.0.113.9"}};
    RelayClient ca, cb;
    ASSERT_TRUE(ca.Connect(static_cast<unsigned short>(tls_port), ta, link)) << ca.error();
    // Each link starts with a "hello" control message before frames flow.
    ASSERT_TRUE(ca.ReadControl("hello"));
    auto connected = srv->WaitFor("node connected");
    ASSERT_TRUE(connected) << srv->log();
    EXPECT_NE(connected->find("from=127.0.0.5"), std::string::npos) << *connected;
    ASSERT_TRUE(cb.Connect(static_cast<unsigned short>(tls_port), tb, link)) << cb.error();
    ASSERT_TRUE(cb.ReadControl("hello"));
    // Waiting for the second "node connected" ensures beta is registered before alpha sends to it.
    ASSERT_TRUE(srv->WaitFor("node connected"));
    // Beta's MAC first, then alpha's, as in an Ethernet header, followed by two bytes and a text
    // payload; the relay must deliver it to beta unchanged.
    const std::string frame = macBytes(b.MAC) + macBytes(a.MAC) + std::string("\x08\x00", 2) + "through nginx";
    ASSERT_TRUE(ca.SendFrame(frame));
    auto got = cb.ReadFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, frame);

    // What monitoring reads (loopback, straight to the server).
    auto m = Fetch(static_cast<unsigned short>(port), "GET", "/metrics");
    ASSERT_EQ(m.result_int(), 200);
    // The leading newline lets series() match the very first line of the body.
    const std::string body = "\n" + m.body();
    // Counts traced from above: two open links and two opened, one frame of frame.size() bytes,
    // two WebSocket upgrades counted as 1xx, one good and one bad login.
    const std::pair<std::string, double> want[] = {
        {"orblat_relay_links", 2},
        {"orblat_relay_segments_active", 1},
        {"orblat_relay_links_opened_total", 2},
        {"orblat_relay_frames_total", 1},
        {"orblat_relay_bytes_total", static_cast<double>(frame.size())},
        {R"(orblat_enrolments_total{outcome="refused"})", 21},
        {R"(orblat_enrolments_total{outcome="throttled"})", 1},
        {R"(orblat_signin_failures_total{kind="user"})", 1},
        {R"(orblat_http_requests_total{route="GET /api/v1/stream",code="1xx"})", 2},
        {R"(orblat_http_requests_total{route="POST /api/login",code="2xx"})", 1},
        {R"(orblat_http_requests_total{route="POST /api/login",code="4xx"})", 1},
        {R"(orblat_notifier_queue_messages)", 0},
    };
    for (const auto& [name, value] : want) EXPECT_EQ(series(body, name), value) << name << "\n" << m.body();
    // Figures that only need to be plausible, not exact.
    EXPECT_GT(series(body, "orblat_store_call_duration_seconds_count"), 0);
    EXPECT_GT(series(body, "orblat_process_resident_memory_bytes"), 1e6);
    EXPECT_GT(series(body, "orblat_process_open_fds"), 5);
    // Figures, never who: no address, account or machine.
    for (const char* secret : {"127.0.0.5", "203.0.113", "ann@example.org", "alpha", "office", seg->ID.c_str()}) {
        EXPECT_EQ(body.find(secret), std::string::npos) << secret;
    }
    // Links are closed before SIGTERM, and the server must then exit with status 0.
    ca.Close();
    cb.Close();
    srv->Signal(SIGTERM);
    EXPECT_EQ(srv->Wait(), 0);
}

TEST_F(Operations, BackupOfABusyServerRestoresElsewhere) {
    const fs::path home = makeServerFolder("server");
    const int port = FreeLoopbackPort();
    auto srv = start(home, port);
    std::string cookie, user_id, node_id;
    {
        auto db = openStore(home);
        ASSERT_TRUE(db);
        cookie = account(*db, "bea@example.org", "bea-password-1", &user_id);
        auto seg = db->CreateSegment(user_id, "lab", "10.90.0.0/24", 1400, false);
        ASSERT_TRUE(seg);
        std::string token;
        node_id = approvedNode(*db, seg->ID, "gamma", token).ID;
    }
    const auto p = static_cast<unsigned short>(port);
    // A saved machine login: sealed with the server's vault key.
    auto saved = Fetch(p, "PUT", "/api/nodes/" + node_id + "/credentials",
                       {{"Cookie", cookie}, {"Content-Type", "application/json"}},
                       R"({"user":"root","password":"machine-secret-7"})");
    ASSERT_EQ(saved.result_int(), 204) << saved.body();

    // The server keeps writing while both backups are taken.
    std::atomic<bool> stop{false};
    std::atomic<int> made{0};
    // Up to 200 segment creations with CIDRs 10.91.i.0/24, distinct for every i below 200.
    std::thread writer([&] {
        for (int i = 0; i < 200 && !stop; ++i) {
            try {
                auto r = Fetch(p, "POST", "/api/segments", {{"Cookie", cookie}, {"Content-Type", "application/json"}},
                               R"({"name":"busy )" + std::to_string(i) + R"(","cidr":"10.91.)" + std::to_string(i) +
                                   R"(.0/24"})");
                // Only 200 responses count, so made is a lower bound on segments the server
                // committed.
                if (r.result_int() == 200) ++made;
            } catch (const std::exception&) {
                // A thrown Fetch means the connection failed; the thread ends quietly and the
                // assertions report.
                return;  // the server is gone; the assertions say why
            }
        }
    });
    // Joined on every way out, a failed assertion included.
    struct StopWriter {
        std::atomic<bool>& stop;
        std::thread& t;
        ~StopWriter() {
            stop = true;
            if (t.joinable()) t.join();
        }
    } stop_writer{stop, writer};
    // Waits up to 20 seconds for at least five committed segments before backing up.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (made < 5 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Segments counted before either backup must appear in every restore; made after the writer
    // stops is the upper bound.
    const int before = made;
    EXPECT_GE(before, 5) << "the server made no segments";
    const fs::path file = dir / "nightly.db";
    // The command-line backup runs against the live server folder and reports where it copied the
    // vault key.
    auto cli = RunToEnd({ServerBinary(), "-config", (home / "config.json").string(), "-backup", file.string()},
                        dir.string());
    EXPECT_EQ(cli.status, 0) << cli.err;
    EXPECT_NE(cli.out.find("the vault key was copied to " + file.string() + ".secrets.key"), std::string::npos)
        << cli.out;

    // A backup never lands on what it copies.
    auto onto = RunToEnd({ServerBinary(), "-config", (home / "config.json").string(), "-backup",
                          (home / "data/../data/lattice.db").string()},
                         dir.string());
    EXPECT_EQ(onto.status, 1);
    EXPECT_NE(onto.err.find("error: store: the backup must not replace the server's own lattice.db"), std::string::npos)
        << onto.err;

    // The same from the running server, under the administrator's sign-in.
    auto login = Fetch(p, "POST", "/api/admin/login", {{"Content-Type", "application/json"}},
                       std::string(R"({"username":"admin","password":")") + kAdminPassword + "\"}");
    ASSERT_EQ(login.result_int(), 200) << login.body();
    // Keeps only name=value from Set-Cookie, dropping its attributes.
    const std::string admin_cookie = std::string(login[boost::beast::http::field::set_cookie]).substr(
        0, std::string(login[boost::beast::http::field::set_cookie]).find(';'));
    auto online = Fetch(p, "POST", "/api/admin/backup", {{"Cookie", admin_cookie}});
    ASSERT_EQ(online.result_int(), 200) << online.body();
    EXPECT_EQ(Fetch(p, "POST", "/api/admin/backup").result_int(), 401);  // never without the sign-in
    // The writer is stopped and joined before the server goes, so made is final; the guard later
    // finds the thread already joined.
    stop = true;
    writer.join();
    srv->Signal(SIGTERM);
    EXPECT_EQ(srv->Wait(), 0);

    // Pulls the backup path and key path out of the JSON reply, relying on "file" coming directly
    // before "keyFile".
    const std::regex file_re(R"re("file":"([^"]+)","keyFile":"([^"]+)")re");
    std::smatch paths;
    ASSERT_TRUE(std::regex_search(online.body(), paths, file_re)) << online.body();
    EXPECT_EQ(fs::path(paths[1].str()).parent_path(), home / "data/backups");
    EXPECT_EQ(paths[2].str(), paths[1].str() + ".secrets.key");
    // The online backup file must be exactly owner read and write.
    EXPECT_EQ(fs::status(paths[1].str()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Restore each into a fresh server folder, as docs/operations.md says.
    for (const fs::path& backup : {file, fs::path(paths[1].str())}) {
        SCOPED_TRACE(backup.string());
        // Stems differ ("nightly" and the online file's name), so each restore gets its own
        // folder.
        const fs::path fresh = makeServerFolder("restored-" + backup.stem().string());
        // Overwrites the database and key that -set-password just created in the fresh folder.
        fs::copy_file(backup, fresh / "data/lattice.db", fs::copy_options::overwrite_existing);
        fs::copy_file(backup.string() + ".secrets.key", fresh / "data/secrets.key",
                      fs::copy_options::overwrite_existing);
        // sqlite3 prints exactly "ok" for an intact database.
        auto check = RunToEnd({"/usr/bin/sqlite3", (fresh / "data/lattice.db").string(), "PRAGMA integrity_check;"},
                              dir.string());
        EXPECT_EQ(check.out, "ok\n") << check.err;
        const int port2 = FreeLoopbackPort();
        auto again = start(fresh, port2);
        // The account's sign-in travelled with the data.
        auto list = Fetch(static_cast<unsigned short>(port2), "GET", "/api/segments", {{"Cookie", cookie}});
        ASSERT_EQ(list.result_int(), 200) << list.body();
        EXPECT_NE(list.body().find("\"lab\""), std::string::npos);
        int busy = 0;
        // Counts every occurrence of "busy " in the listing, one per segment created by the
        // writer.
        for (size_t at = list.body().find("busy "); at != std::string::npos; at = list.body().find("busy ", at + 1)) ++busy;
        EXPECT_GE(busy, before);
        EXPECT_LE(busy, made.load());
        // The restored server is stopped before the store is opened directly.
        again->Signal(SIGTERM);
        EXPECT_EQ(again->Wait(), 0);

        // The saved login opens with the restored key.
        auto db = openStore(fresh);
        ASSERT_TRUE(db);
        auto node = db->GetNode(node_id);
        ASSERT_TRUE(node);
        db->Close();
        // A Vault built from the restored key file must open the secret sealed by the original
        // server.
        auth::Vault vault((fresh / "data/secrets.key").string());
        auto password = vault.Open(node->SSHSecret);
        ASSERT_TRUE(password) << password.error().text();
        EXPECT_EQ(*password, "machine-secret-7");
    }
}
