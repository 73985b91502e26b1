// One machine in several networks, end to end: `orblat join` remembers two
// segments of a real orblat-server, one `orblat` service runs both (one TAP
// device each, inside the machine's network namespace), and `status`,
// `down`, `up` and `leave` do what they say while it runs. Joining the same
// segment twice, or a segment of another server whose subnet overlaps, is
// refused. Peers of each segment are one-network clients in namespaces of
// their own.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/hosts.hpp"
#include "store/store.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"

namespace orblat::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;



// A real server in a directory of its own, with segments that admit
// machines at once, each with an invitation.
struct TestServer {
    std::string dir, url;
    std::unique_ptr<store::Store> store;
    std::unique_ptr<Program> program;
    std::string user;

    // Opens the store on data/lattice.db under the directory and makes the owner user before the
    // server program starts. Failures are reported with EXPECT and leave the object part-built, so
    // the destructor checks store and program one by one.
    TestServer(const std::string& bin, const std::string& d) : dir(d) {
        fs::create_directories(dir);
        auto st = store::Store::Open(dir + "/data/lattice.db");
        EXPECT_TRUE(st) << st.error().text();
        // Without a store, neither the user nor the program is made.
        if (!st) return;
        store = std::move(*st);
        auto u = store->CreateUser("owner@example.com", "a long enough password");
        EXPECT_TRUE(u) << u.error().text();
        if (u) user = u->user.ID;
        const int port = testsupport::FreePort();
        url = "http://127.0.0.1:" + std::to_string(port);
        program = std::make_unique<Program>(
            std::vector<std::string>{bin, "-config", dir + "/config.json", "-addr", "127.0.0.1:" + std::to_string(port),
                                     "-log", "debug"},
            dir + "/server.log");
    }
    // The server is stopped before the test's own handle on the store is closed.
    ~TestServer() {
        if (program) program->Stop();
        if (store) (void)store->Close();
    }

    // The segment's id and an invitation code.
    std::pair<std::string, std::string> Segment(const std::string& name, const std::string& cidr) {
        // On failure both strings come back empty, so a later join with that invitation fails
        // rather than crashing.
        auto seg = store->CreateSegment(user, name, cidr, 1400, true);
        EXPECT_TRUE(seg) << seg.error().text();
        if (!seg) return {};
        // The invitation's Display form is what the client's -invite flag is given.
        auto inv = store->CreateInvite(seg->ID, name, 0, 0);
        EXPECT_TRUE(inv) << inv.error().text();
        return {seg->ID, inv ? inv->Display : ""};
    }
    // A failed listing also gives 0, so it reads like an empty segment.
    size_t Nodes(const std::string& segment) {
        auto nodes = store->ListNodes(segment);
        return nodes ? nodes->size() : 0;
    }
};

class Networks : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips rather than fails when the machine is not run as root, has no /dev/net/tun or ip
        // program, or cannot create a namespace.
        if (auto why = HostNetworkingMissing(); !why.empty()) GTEST_SKIP() << why;
        // Clears namespaces left by killed runs of this fixture, which all use the prefix orbnet.
        RemoveStaleNamespaces("orbnet");
        const char* bin = std::getenv("ORBLAT_BINARY_DIR");
        ASSERT_NE(bin, nullptr) << "ORBLAT_BINARY_DIR is not set";
        server_bin_ = std::string(bin) + "/src/orblat-server";
        client_bin_ = std::string(bin) + "/tools/node/orblat";
        // ORBLAT_NODE_BINARY replaces only the client; the server always comes from the build
        // directory.
        if (const char* other = std::getenv("ORBLAT_NODE_BINARY")) client_bin_ = other;
        std::string tmpl = (fs::temp_directory_path() / "orbnet-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        root_ = dir_ + "/root";
        // Every TAP name starts with this tag, and the modulo keeps it short enough for an
        // interface name. For example, PID 1234567 gives "on34567", and the Lab device becomes
        // "on34567L".
        tag_ = "on" + std::to_string(::getpid() % 100000);
    }
    // Logs are shown only for a failed test. Programs stop before the servers and before their
    // namespaces are deleted, and the directory goes last.
    void TearDown() override {
        if (HasFailure()) {
            for (auto* p : {service_.get(), peer_a_.get(), peer_b_.get()}) {
                if (p) std::cerr << "---- client log\n" << tail(p->Output()) << "\n";
            }
            for (auto* s : {a_.get(), b_.get()}) {
                if (s && s->program) std::cerr << "---- server log\n" << tail(s->program->Output()) << "\n";
            }
        }
        service_.reset();
        peer_a_.reset();
        peer_b_.reset();
        a_.reset();
        b_.reset();
        hosts_.clear();
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    // Keeps the last 5000 characters, so a long debug log does not flood the failure report.
    static std::string tail(const std::string& s) { return s.size() > 5000 ? s.substr(s.size() - 5000) : s; }

    // A command of the client, run to its end: its status and output.
    std::string Orblat(const std::string& args, int* status) {
        // Every command gets -state root_, so join, list, status, down, up and leave all act on
        // the same machine state that the service reads later.
        return RunCommand(client_bin_ + " " + args + " -state " + root_, status);
    }

    // A peer is a long-running one-network client with its own state directory. Its TAP name is
    // the tag plus the name from position 4, so "peera" becomes tag + "a", which is the device
    // AddressOf looks for.
    std::unique_ptr<Program> Peer(const TestServer& s, const std::string& invite, const TestHost& host,
                                  const std::string& name) {
        return std::make_unique<Program>(
            std::vector<std::string>{client_bin_, "-server", s.url, "-invite", invite, "-state", dir_ + "/" + name,
                                     "-name", name, "-netns", host.name(), "-tap", tag_ + name.substr(4), "-log",
                                     "debug"},
            dir_ + "/" + name + ".log");
    }

    // Hosts are held by unique_ptr, so the references handed out stay valid as hosts_ grows. A
    // failed namespace is recorded and the test goes on.
    TestHost& Host() {
        hosts_.push_back(std::make_unique<TestHost>("orbnet"));
        EXPECT_TRUE(hosts_.back()->ok());
        return *hosts_.back();
    }

    static std::string AddressOf(const TestHost& h, const std::string& tap) {
        const std::string a = RunCommand("ip -n " + h.name() + " -o -4 addr show dev " + tap);
        const auto at = a.find("inet ");
        if (at == std::string::npos) return {};
        return a.substr(at + 5, a.find('/', at) - at - 5);
    }
    static bool Pings(const TestHost& from, const std::string& addr) {
        int status = 0;
        // Runs inside from's namespace with a hard 10-second deadline, so one attempt cannot hang
        // Eventually.
        from.Exec("ping -n -q -c 2 -i 0.2 -W 2 -w 10 " + addr, &status);
        return status == 0;
    }
    // The status line of one network, once it shows `state`.
    bool StatusShows(const std::string& network, const std::string& state, std::chrono::seconds limit) {
        // Polls status until a line starts with the network name and a space and holds state
        // anywhere after it. The space keeps "Lab" from matching a longer name.
        return testsupport::Eventually(
            [&] {
                int st = 0;
                const std::string out = Orblat("status", &st);
                std::istringstream lines(out);
                for (std::string line; std::getline(lines, line);) {
                    if (line.rfind(network + " ", 0) == 0 && line.find(state) != std::string::npos) return true;
                }
                return false;
            },
            limit);
    }

    std::string server_bin_, client_bin_, dir_, root_, tag_;
    // Two separate servers, each with its own directory, port and database.
    std::unique_ptr<TestServer> a_, b_;
    std::vector<std::unique_ptr<TestHost>> hosts_;
    std::unique_ptr<Program> service_, peer_a_, peer_b_;
};

TEST_F(Networks, OneMachineInTwoNetworks) {
    a_ = std::make_unique<TestServer>(server_bin_, dir_ + "/a");
    b_ = std::make_unique<TestServer>(server_bin_, dir_ + "/b");
    const auto [lab, lab_invite] = a_->Segment("Lab", "10.213.50.0/24");
    const auto [home, home_invite] = a_->Segment("Home", "10.213.51.0/24");
    const auto [other, other_invite] = b_->Segment("Other", "10.213.50.128/25");
    for (auto* s : {a_.get(), b_.get()}) {
        // curl -f fails on HTTP errors, so the loop waits until the server really answers.
        ASSERT_TRUE(testsupport::Eventually([&] { return Succeeds("curl -fsS -o /dev/null " + s->url + "/api/downloads"); }, 30s))
            << s->program->Output();
    }
    // mine is the several-network machine; host_a and host_b each hold one peer.
    TestHost& mine = Host();
    TestHost& host_a = Host();
    TestHost& host_b = Host();
    const std::string tap_lab = tag_ + "L", tap_home = tag_ + "H";

    int st = -1;
    // Joining only records the network and prints how to start the service; nothing runs yet.
    std::string out = Orblat("join -server " + a_->url + " -invite " + lab_invite + " -name mine -netns " +
                                 mine.name() + " -tap " + tap_lab,
                             &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_NE(out.find("joined the network Lab on " + a_->url), std::string::npos) << out;
    EXPECT_NE(out.find("the machine is approved; its address is 10.213.50."), std::string::npos) << out;
    EXPECT_NE(out.find("systemctl start orblat"), std::string::npos) << out;
    out = Orblat("join -server " + a_->url + " -invite " + home_invite + " -name mine -netns " + mine.name() +
                     " -tap " + tap_home,
                 &st);
    ASSERT_EQ(st, 0) << out;

    // What cannot be done: the same segment twice, an overlapping subnet.
    out = Orblat("join -server " + a_->url + " -invite " + lab_invite + " -name again", &st);
    EXPECT_EQ(st, 1) << out;
    EXPECT_NE(out.find("this machine is already in the network Lab on " + a_->url +
                       "; the same segment cannot be joined twice"),
              std::string::npos)
        << out;
    // The refused second join added no node to Lab.
    EXPECT_EQ(a_->Nodes(lab), 1u);
    // No name, namespace or TAP is given, so the refusal can only come from the overlap check, and
    // the other server must get no node.
    out = Orblat("join -server " + b_->url + " -invite " + other_invite, &st);
    EXPECT_EQ(st, 1) << out;
    EXPECT_NE(out.find("the network Other uses the subnet 10.213.50.128/25, which overlaps 10.213.50.0/24 of the "
                       "network Lab; one machine cannot be in two networks on overlapping subnets"),
              std::string::npos)
        << out;
    EXPECT_EQ(b_->Nodes(other), 0u) << "the refused machine stays on the other server";

    // Before the service starts, list must report it as not running.
    out = Orblat("list", &st);
    EXPECT_EQ(st, 0);
    EXPECT_NE(out.find("not running"), std::string::npos) << out;

    // The service runs both; one peer in each segment.
    service_ = std::make_unique<Program>(std::vector<std::string>{client_bin_, "-state", root_, "-log", "debug"},
                                         dir_ + "/service.log");
    peer_a_ = Peer(*a_, lab_invite, host_a, "peera");
    peer_b_ = Peer(*a_, home_invite, host_b, "peerb");
    ASSERT_TRUE(StatusShows("Lab", "connected", 40s)) << Orblat("status", &st);
    ASSERT_TRUE(StatusShows("Home", "connected", 40s)) << Orblat("status", &st);
    out = Orblat("status", &st);
    EXPECT_EQ(st, 0);
    EXPECT_NE(out.find("service: running"), std::string::npos) << out;
    EXPECT_NE(out.find("NETWORK"), std::string::npos) << out;
    EXPECT_NE(out.find(tap_lab), std::string::npos) << out;
    EXPECT_NE(out.find("10.213.51."), std::string::npos) << out;

    std::string peer_a_addr, peer_b_addr;
    // The assignment inside the predicate keeps the last address read, so the address survives the
    // loop.
    ASSERT_TRUE(testsupport::Eventually([&] { return !(peer_a_addr = AddressOf(host_a, tag_ + "a")).empty(); }, 30s));
    ASSERT_TRUE(testsupport::Eventually([&] { return !(peer_b_addr = AddressOf(host_b, tag_ + "b")).empty(); }, 30s));
    EXPECT_TRUE(testsupport::Eventually([&] { return Pings(mine, peer_a_addr); }, 20s)) << "Lab carries no traffic";
    EXPECT_TRUE(testsupport::Eventually([&] { return Pings(mine, peer_b_addr); }, 20s)) << "Home carries no traffic";

    // Switched off: the adapter goes, the other network stays.
    out = Orblat("down lab", &st);
    // The lower-case "lab" is accepted for the network Lab.
    ASSERT_EQ(st, 0) << out;
    EXPECT_NE(out.find("switched off the network Lab"), std::string::npos) << out;
    EXPECT_TRUE(StatusShows("Lab", "switched off", 5s));
    // Switching off removes the TAP device from the namespace while Home stays connected.
    EXPECT_FALSE(Succeeds("ip -n " + mine.name() + " link show dev " + tap_lab));
    EXPECT_TRUE(StatusShows("Home", "connected", 5s));
    // A second down reports "already switched off"; its status is not checked.
    out = Orblat("down Lab", &st);
    EXPECT_NE(out.find("already switched off"), std::string::npos) << out;

    // And on again.
    out = Orblat("up " + tap_lab, &st);
    // A network can also be named by its TAP device.
    ASSERT_EQ(st, 0) << out;
    ASSERT_TRUE(StatusShows("Lab", "connected", 30s)) << Orblat("status", &st);
    EXPECT_TRUE(testsupport::Eventually([&] { return Pings(mine, peer_a_addr); }, 20s)) << "Lab came back without traffic";

    // Leaving: the server forgets the machine, the adapter goes.
    ASSERT_EQ(a_->Nodes(home), 2u);
    out = Orblat("leave Home", &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_NE(out.find("left the network Home"), std::string::npos) << out;
    // Leaving removes the node on the server, not only in the local state.
    EXPECT_EQ(a_->Nodes(home), 1u);
    EXPECT_TRUE(testsupport::Eventually([&] { return !Succeeds("ip -n " + mine.name() + " link show dev " + tap_home); }, 5s));
    out = Orblat("list", &st);
    EXPECT_EQ(out.find("Home"), std::string::npos) << out;
    EXPECT_NE(out.find("Lab"), std::string::npos) << out;
    // Once Home is forgotten, naming it again fails with status 1.
    out = Orblat("leave Home", &st);
    EXPECT_EQ(st, 1);
    EXPECT_NE(out.find("no network is called Home"), std::string::npos) << out;

    // On SIGTERM the service must exit 0 and remove the Lab adapter it still held.
    EXPECT_EQ(service_->Stop(), 0);
    EXPECT_FALSE(Succeeds("ip -n " + mine.name() + " link show dev " + tap_lab));
}

}  // namespace
}  // namespace orblat::e2e
