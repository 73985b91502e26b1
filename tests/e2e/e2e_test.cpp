// The whole road of a machine, end to end: the real orblat-server in a
// temporary directory on loopback, and real orblat clients whose TAP
// devices sit in network namespaces of their own, so that one computer
// hosts several machines of one virtual Ethernet segment. Ping, ARP, a TCP
// transfer, restarts from the stored token, and an owner who approves,
// blocks, moves and removes a machine through the console's API are all
// checked from inside those namespaces.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "e2e/hosts.hpp"
#include "store/store.hpp"
#include "support/http_client.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"

namespace orblat::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kCIDR = "10.213.40.0/24";
constexpr int kMTU = 1400;


bool portOpen(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}


// One machine: a namespace (or none), its client and its state directory.
struct Machine {
    std::string name;
    std::string tap;
    std::string state;
    std::string log;
    int starts = 0;
    std::unique_ptr<TestHost> host;
    std::unique_ptr<Program> client;
};

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        const char* bin = std::getenv("ORBLAT_BINARY_DIR");
        ASSERT_NE(bin, nullptr) << "ORBLAT_BINARY_DIR is not set";
        server_bin_ = std::string(bin) + "/src/orblat-server";
        node_bin_ = std::string(bin) + "/tools/node/orblat";
        // Another build of the client (a sanitizer build, say) against this server.
        if (const char* other = std::getenv("ORBLAT_NODE_BINARY")) node_bin_ = other;
        ASSERT_TRUE(fs::exists(server_bin_)) << server_bin_;
        ASSERT_TRUE(fs::exists(node_bin_)) << node_bin_;

        std::string tmpl = (fs::temp_directory_path() / "orbe2e-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        ASSERT_FALSE(dir_.empty());

        // The owner, a segment that admits machines at once and an
        // invitation, written before the server opens the same database.
        auto st = store::Store::Open(dir_ + "/data/lattice.db");
        ASSERT_TRUE(st) << st.error().text();
        store_ = std::move(*st);
        auto user = store_->CreateUser("owner@example.com", "a long enough password");
        ASSERT_TRUE(user) << user.error().text();
        auto seg = store_->CreateSegment(user->user.ID, "Lab", kCIDR, kMTU, true);
        ASSERT_TRUE(seg) << seg.error().text();
        segment_ = seg->ID;
        auto inv = store_->CreateInvite(segment_, "end to end", 0, 0);
        ASSERT_TRUE(inv) << inv.error().text();
        invite_ = inv->Display;
        auto session = store_->CreateSession(user->user.ID, "user", std::chrono::hours(12));
        ASSERT_TRUE(session) << session.error().text();
        cookie_ = "orblat_session=" + *session;

        port_ = testsupport::FreePort();
        tls_port_ = testsupport::FreePort();
        StartServer();
        ASSERT_TRUE(testsupport::Eventually([&] { return portOpen(port_) && portOpen(tls_port_); }, 30s)) << server_->Output();
        // A server built without the node endpoints cannot take part; say
        // so instead of failing on every step.
        auto probe = testing::Fetch(static_cast<unsigned short>(port_), "POST", "/api/v1/enroll",
                                    {{"Content-Type", "application/json"}}, "{}");
        if (probe.result_int() == 404) GTEST_SKIP() << "this server offers no node enrolment (POST /api/v1/enroll: 404)";
    }

    void StartServer() {
        server_ = std::make_unique<Program>(
            std::vector<std::string>{server_bin_, "-config", dir_ + "/config.json", "-addr",
                                     "127.0.0.1:" + std::to_string(port_), "-tls-addr",
                                     "127.0.0.1:" + std::to_string(tls_port_), "-log", "debug"},
            dir_ + "/server.log");
    }

    // A running client whose machine was removed ends with status 1, says
    // why, and takes its device along.
    void ExpectClientEndsRemoved(Machine& m, std::chrono::seconds limit) {
        auto status = m.client->Wait(limit);
        ASSERT_TRUE(status) << "the client of a removed machine kept running";
        EXPECT_EQ(*status, 1);
        const std::string out = m.client->Output();
        EXPECT_NE(out.find("no longer accepts this machine's node token"), std::string::npos) << out;
        EXPECT_FALSE(Succeeds("ip -n " + m.host->name() + " link show dev " + m.tap));
    }

    void TearDown() override {
        for (auto& m : machines_) {
            if (m->client) m->client->Stop();
        }
        if (server_) server_->Stop();
        if (HasFailure()) {
            if (server_) std::cerr << "---- server log\n" << tail(server_->Output()) << "\n";
            for (auto& m : machines_) {
                if (m->client) std::cerr << "---- " << m->name << " log\n" << tail(m->client->Output()) << "\n";
            }
        }
        machines_.clear();  // namespaces go with their machines
        if (store_) (void)store_->Close();
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    static std::string tail(const std::string& s) { return s.size() > 6000 ? s.substr(s.size() - 6000) : s; }

    // A machine in a namespace of its own (or in the test's, for clients
    // that never get as far as a device).
    Machine& AddMachine(const std::string& name, bool own_namespace = true) {
        auto m = std::make_unique<Machine>();
        m->name = name;
        // Devices are born in the test's own namespace before they move:
        // names unique to this process keep parallel runs apart.
        m->tap = "ob" + std::to_string(::getpid() % 100000) + name.substr(0, 4);
        m->state = dir_ + "/" + name;
        m->log = dir_ + "/" + name + ".log";
        if (own_namespace) {
            m->host = std::make_unique<TestHost>("orbe2e");
            EXPECT_TRUE(m->host->ok());
        }
        machines_.push_back(std::move(m));
        return *machines_.back();
    }

    std::vector<std::string> ClientArgs(const Machine& m, bool tls, bool with_invite,
                                        const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> a{node_bin_, "-state", m.state, "-name", m.name, "-log", "debug"};
        a.insert(a.end(), extra.begin(), extra.end());
        if (tls) {
            a.insert(a.end(), {"-server", "https://127.0.0.1:" + std::to_string(tls_port_), "-ca",
                               dir_ + "/data/cert.pem"});
        } else {
            a.insert(a.end(), {"-server", "http://127.0.0.1:" + std::to_string(port_)});
        }
        if (with_invite) a.insert(a.end(), {"-invite", invite_});
        if (m.host) a.insert(a.end(), {"-netns", m.host->name(), "-tap", m.tap});
        return a;
    }

    // Each start writes a log of its own, so waits count this start's lines only.
    void StartClient(Machine& m, bool tls = false, bool with_invite = true, const std::vector<std::string>& extra = {}) {
        m.client.reset();
        m.log = dir_ + "/" + m.name + "-" + std::to_string(++m.starts) + ".log";
        m.client = std::make_unique<Program>(ClientArgs(m, tls, with_invite, extra), m.log);
    }

    // Waits until the machine's client holds a relay link and its device
    // carries an address; gives that address.
    std::string WaitConnected(Machine& m, int links = 1) {
        std::string addr;
        const bool ok = testsupport::Eventually(
            [&] {
                const std::string out = m.client->Output();
                size_t count = 0;
                for (size_t p = out.find("relay link connected"); p != std::string::npos;
                     p = out.find("relay link connected", p + 1)) {
                    ++count;
                }
                if (count < static_cast<size_t>(links)) return false;
                const std::string a = RunCommand("ip -n " + m.host->name() + " -o -4 addr show dev " + m.tap);
                const auto at = a.find("inet ");
                if (at == std::string::npos) return false;
                addr = a.substr(at + 5, a.find('/', at) - at - 5);
                return true;
            },
            40s);
        EXPECT_TRUE(ok) << m.name << " did not connect";
        return addr;
    }

    store::Node NodeNamed(const std::string& name) {
        auto nodes = store_->ListNodes(segment_);
        EXPECT_TRUE(nodes) << nodes.error().text();
        if (nodes) {
            for (const auto& n : *nodes) {
                if (n.Name == name) return n;
            }
        }
        ADD_FAILURE() << "no node named " << name;
        return {};
    }

    static bool Pings(const Machine& from, const std::string& addr) {
        int status = 0;
        from.host->Exec("ping -n -q -c 3 -i 0.2 -W 2 -w 10 " + addr, &status);
        return status == 0;
    }
    static bool Unreachable(const Machine& from, const std::string& addr) {
        int status = 0;
        from.host->Exec("ping -n -q -c 2 -i 0.3 -W 1 -w 3 " + addr, &status);
        return status != 0;
    }

    testing::HttpResponse Console(const std::string& method, const std::string& path, const std::string& body = "") {
        return testing::Fetch(static_cast<unsigned short>(port_), method, path,
                              {{"Cookie", cookie_}, {"Content-Type", "application/json"}}, body);
    }

    std::string server_bin_, node_bin_, dir_;
    std::unique_ptr<store::Store> store_;
    std::string segment_, invite_, cookie_;
    int port_ = 0, tls_port_ = 0;
    std::unique_ptr<Program> server_;
    std::vector<std::unique_ptr<Machine>> machines_;
};

// Sends `bytes` of data over TCP from one machine to another across the
// segment; true when every byte arrived in order.
bool TransferIntact(const TestHost& from, const TestHost& to, const std::string& to_addr, size_t bytes,
                    std::string& problem) {
    std::string data(bytes, '\0');
    std::mt19937 rng(7);
    for (auto& c : data) c = static_cast<char>(rng());
    std::promise<int> port_promise;
    auto port_future = port_promise.get_future();
    std::string received;
    std::thread receiver([&] {
        bool told = false;
        to.Within([&] {
            const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            ::inet_pton(AF_INET, to_addr.c_str(), &a.sin_addr);
            socklen_t len = sizeof a;
            if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0 ||
                ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
                ::close(ls);
                return;
            }
            port_promise.set_value(ntohs(a.sin_port));
            told = true;
            pollfd p{ls, POLLIN, 0};
            if (::poll(&p, 1, 30000) != 1) {
                ::close(ls);
                return;
            }
            const int s = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
            ::close(ls);
            if (s < 0) return;
            timeval tv{30, 0};
            ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buf[65536];
            ssize_t n;
            while ((n = ::recv(s, buf, sizeof buf, 0)) > 0) received.append(buf, static_cast<size_t>(n));
            ::close(s);
        });
        if (!told) port_promise.set_value(0);
    });
    const int port = port_future.get();
    std::string send_problem;
    if (port == 0) {
        send_problem = "the receiver could not listen";
    } else {
        from.Within([&] {
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            timeval tv{30, 0};
            ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET, to_addr.c_str(), &a.sin_addr);
            if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                send_problem = std::string("connect: ") + std::strerror(errno);
                ::close(s);
                return;
            }
            size_t off = 0;
            while (off < data.size()) {
                const ssize_t n = ::send(s, data.data() + off, data.size() - off, MSG_NOSIGNAL);
                if (n <= 0) {
                    send_problem = std::string("send: ") + std::strerror(errno);
                    break;
                }
                off += static_cast<size_t>(n);
            }
            ::shutdown(s, SHUT_WR);
            char c;
            while (::recv(s, &c, 1, 0) > 0) {
            }
            ::close(s);
        });
    }
    receiver.join();
    if (!send_problem.empty()) {
        problem = send_problem;
        return false;
    }
    if (received.size() != data.size()) {
        problem = "received " + std::to_string(received.size()) + " of " + std::to_string(data.size()) + " bytes";
        return false;
    }
    if (received != data) {
        problem = "the bytes arrived altered";
        return false;
    }
    return true;
}

// What a person sees when the client cannot start: a clear sentence and a
// non-zero exit, and no stored token.
TEST_F(EndToEnd, RefusedInvitationAndUnreachableServerEndTheClient) {
    struct Case {
        std::string name;
        std::vector<std::string> extra;
        std::string expect;
    };
    const std::string http = "http://127.0.0.1:" + std::to_string(port_);
    const std::string https = "https://127.0.0.1:" + std::to_string(tls_port_);
    const std::vector<Case> cases = {
        {"badinvite", {"-server", http, "-invite", "ORB-AAAA-BBBB-CCCC"}, "the invitation code is not valid"},
        {"noinvite", {"-server", http}, "start it once with -invite CODE"},
        {"unreachable", {"-server", "http://127.0.0.1:" + std::to_string(testsupport::FreePort()), "-invite", invite_},
         "the server cannot be reached"},
        // A self-signed server is not trusted without its certificate.
        {"untrusted", {"-server", https, "-invite", invite_}, "certificate verify failed"},
        {"badurl", {"-server", "ftp://127.0.0.1", "-invite", invite_}, "must start with http:// or https://"},
    };
    for (const auto& c : cases) {
        Machine& m = AddMachine(c.name, false);
        std::vector<std::string> args{node_bin_, "-state", m.state};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        m.client = std::make_unique<Program>(args, m.log);
        auto status = m.client->Wait(30s);
        ASSERT_TRUE(status) << c.name << " did not end";
        EXPECT_EQ(*status, 1) << c.name;
        const std::string out = m.client->Output();
        EXPECT_NE(out.find("error: "), std::string::npos) << c.name << ": " << out;
        EXPECT_NE(out.find(c.expect), std::string::npos) << c.name << ": " << out;
        EXPECT_FALSE(fs::exists(m.state + "/node.json")) << c.name;
    }
    auto nodes = store_->ListNodes(segment_);
    ASSERT_TRUE(nodes);
    EXPECT_TRUE(nodes->empty());
}

TEST_F(EndToEnd, ThreeMachinesShareOneSegment) {
    if (auto why = HostNetworkingMissing(); !why.empty()) GTEST_SKIP() << why;
    RemoveStaleNamespaces("orbe2e");
    Machine& a = AddMachine("alpha");
    Machine& b = AddMachine("bravo");
    Machine& c = AddMachine("charlie");
    StartClient(a);
    StartClient(b, /*tls=*/true);
    StartClient(c);
    const std::string addr_a = WaitConnected(a), addr_b = WaitConnected(b), addr_c = WaitConnected(c);
    ASSERT_FALSE(addr_a.empty() || addr_b.empty() || addr_c.empty());

    // The devices are what the segment made them.
    for (Machine* m : {&a, &b, &c}) {
        const store::Node n = NodeNamed(m->name);
        const std::string link = RunCommand("ip -n " + m->host->name() + " -o link show dev " + m->tap);
        EXPECT_NE(link.find("link/ether " + n.MAC), std::string::npos) << link;
        EXPECT_NE(link.find("mtu " + std::to_string(kMTU)), std::string::npos) << link;
        const std::string addr = RunCommand("ip -n " + m->host->name() + " -o -4 addr show dev " + m->tap);
        EXPECT_NE(addr.find("inet " + n.Address + "/24"), std::string::npos) << addr;
        EXPECT_EQ(n.State, "approved");
        EXPECT_EQ(n.Platform, "linux");
    }

    // Every pair, both ways; the first packets need ARP, which only works
    // if broadcasts cross the relay.
    const std::vector<std::pair<Machine*, std::string>> all{{&a, addr_a}, {&b, addr_b}, {&c, addr_c}};
    for (const auto& [from, from_addr] : all) {
        for (const auto& [to, to_addr] : all) {
            if (from == to) continue;
            EXPECT_TRUE(Pings(*from, to_addr)) << from->name << " -> " << to->name;
        }
    }
    for (const auto& [from, from_addr] : all) {
        for (const auto& [to, to_addr] : all) {
            if (from == to) continue;
            const std::string neigh = from->host->Exec("ip neigh show " + to_addr);
            EXPECT_NE(neigh.find("lladdr " + NodeNamed(to->name).MAC), std::string::npos)
                << from->name << " learned no MAC for " << to->name << ": " << neigh;
        }
    }

    // Several megabytes of TCP, through the plain and the TLS link.
    std::string problem;
    EXPECT_TRUE(TransferIntact(*a.host, *b.host, addr_b, 8 << 20, problem)) << problem;
    EXPECT_TRUE(TransferIntact(*b.host, *c.host, addr_c, 4 << 20, problem)) << problem;

    // A client stopped by a signal ends cleanly and takes its device along.
    EXPECT_EQ(c.client->Stop(), 0);
    EXPECT_FALSE(Succeeds("ip -n " + c.host->name() + " link show dev " + c.tap));
    EXPECT_TRUE(Unreachable(a, addr_c));
    EXPECT_TRUE(Pings(a, addr_b));
}

// The sum of one figure over the "relay link closed" lines of a client's log.
uint64_t closedFigure(const std::string& log, const std::string& key) {
    uint64_t sum = 0;
    for (size_t p = log.find("relay link closed"); p != std::string::npos; p = log.find("relay link closed", p + 1)) {
        const size_t eol = log.find('\n', p);
        const size_t at = log.find(" " + key + "=", p);
        if (at == std::string::npos || at > eol) continue;
        sum += std::strtoull(log.c_str() + at + key.size() + 2, nullptr, 10);
    }
    return sum;
}

// Machines whose devices have the TCP offloads send 64 KiB packets whole to
// each other and split them for a machine that runs without; a machine that
// comes back without the feature gets split frames from then on. What
// arrives is intact every way.
TEST_F(EndToEnd, LargeFramesGoWholeOnlyToMachinesThatTakeThem) {
    if (auto why = HostNetworkingMissing(); !why.empty()) GTEST_SKIP() << why;
    RemoveStaleNamespaces("orbe2e");
    Machine& a = AddMachine("alpha");
    Machine& b = AddMachine("bravo");
    Machine& c = AddMachine("charlie");
    StartClient(a);
    StartClient(b, false, true, {"-large-frames=false"});
    StartClient(c, /*tls=*/true);
    const std::string addr_a = WaitConnected(a), addr_b = WaitConnected(b), addr_c = WaitConnected(c);
    ASSERT_FALSE(addr_a.empty() || addr_b.empty() || addr_c.empty());
    ASSERT_NE(a.client->Output().find("largeFrames=true"), std::string::npos) << "the kernel refused the offloads";
    EXPECT_NE(b.client->Output().find("largeFrames=false"), std::string::npos);
    // alpha and charlie learn each other; bravo says nothing.
    const std::string mac_a = NodeNamed("alpha").MAC, mac_c = NodeNamed("charlie").MAC;
    EXPECT_TRUE(a.client->WaitForOutput("a peer takes large frames\" mac=" + mac_c, 20s));
    EXPECT_TRUE(c.client->WaitForOutput("a peer takes large frames\" mac=" + mac_a, 20s));

    std::string problem;
    EXPECT_TRUE(TransferIntact(*a.host, *c.host, addr_c, 4 << 20, problem)) << "alpha to charlie: " << problem;
    EXPECT_TRUE(TransferIntact(*c.host, *a.host, addr_a, 2 << 20, problem)) << "charlie to alpha: " << problem;
    EXPECT_TRUE(TransferIntact(*a.host, *b.host, addr_b, 2 << 20, problem)) << "alpha to bravo: " << problem;
    EXPECT_TRUE(TransferIntact(*b.host, *a.host, addr_a, 1 << 20, problem)) << "bravo to alpha: " << problem;

    // charlie comes back without the feature.
    EXPECT_EQ(c.client->Stop(), 0);
    const std::string first_c = c.client->Output();
    StartClient(c, true, false, {"-large-frames=false"});
    ASSERT_FALSE(WaitConnected(c).empty());
    EXPECT_TRUE(Pings(a, addr_c));
    EXPECT_TRUE(TransferIntact(*a.host, *c.host, addr_c, 2 << 20, problem)) << "alpha to charlie again: " << problem;

    for (Machine* m : {&a, &b, &c}) EXPECT_EQ(m->client->Stop(), 0);
    const std::string log_a = a.client->Output(), log_b = b.client->Output(), log_c = c.client->Output();
    EXPECT_GT(closedFigure(log_a, "largeSent"), 0u) << "alpha sent charlie nothing whole";
    EXPECT_GT(closedFigure(first_c, "largeReceived"), 0u);
    EXPECT_GT(closedFigure(first_c, "largeSent"), 0u);
    EXPECT_GT(closedFigure(log_a, "split"), 0u) << "alpha split nothing for bravo";
    for (const std::string* log : {&log_b, &log_c}) {
        EXPECT_EQ(closedFigure(*log, "largeReceived"), 0u) << "a machine without the feature got large frames";
        EXPECT_EQ(closedFigure(*log, "largeSent"), 0u);
    }
    EXPECT_EQ(closedFigure(log_a, "unsplittable"), 0u);
    EXPECT_EQ(log_b.find("a peer takes large frames"), std::string::npos);
}

TEST_F(EndToEnd, RestartsKeepTheMachine) {
    if (auto why = HostNetworkingMissing(); !why.empty()) GTEST_SKIP() << why;
    RemoveStaleNamespaces("orbe2e");
    Machine& a = AddMachine("alpha");
    Machine& b = AddMachine("bravo");
    StartClient(a);
    StartClient(b);
    const std::string addr_a = WaitConnected(a);
    const std::string addr_b = WaitConnected(b);
    ASSERT_TRUE(Pings(a, addr_b));
    const store::Node before = NodeNamed("bravo");
    auto token_file = files::ReadFile(b.state + "/node.json");
    ASSERT_TRUE(token_file);
    EXPECT_EQ(token_file->find(before.ID) != std::string::npos, true);

    // From the stored token, without an invitation.
    ASSERT_EQ(b.client->Stop(), 0);
    StartClient(b, false, /*with_invite=*/false);
    EXPECT_EQ(WaitConnected(b), addr_b);
    EXPECT_NE(b.client->Output().find("using the stored node token"), std::string::npos);
    EXPECT_TRUE(Pings(a, addr_b));
    EXPECT_TRUE(Pings(b, addr_a));

    // Enrolling again from the same state directory finds the same record.
    ASSERT_EQ(b.client->Stop(), 0);
    ASSERT_EQ(::unlink((b.state + "/node.json").c_str()), 0);
    StartClient(b);
    EXPECT_EQ(WaitConnected(b), addr_b);
    const store::Node after = NodeNamed("bravo");
    EXPECT_EQ(after.ID, before.ID);
    EXPECT_EQ(after.MAC, before.MAC);
    auto nodes = store_->ListNodes(segment_);
    ASSERT_TRUE(nodes);
    EXPECT_EQ(nodes->size(), 2u);
    EXPECT_TRUE(Pings(a, addr_b));

    // The server going away and coming back: the clients reconnect by themselves.
    ASSERT_EQ(server_->Stop(), 0);
    EXPECT_TRUE(Unreachable(a, addr_b));
    StartServer();
    WaitConnected(a, 2);
    WaitConnected(b, 2);
    EXPECT_TRUE(Pings(a, addr_b));
}

// The owner runs the segment from the console's API alone: a waiting
// machine is approved, blocked, approved again, moved to a second segment
// and removed, and each decision reaches the running client at once.
TEST_F(EndToEnd, OwnerActionsReachTheMachines) {
    if (auto why = HostNetworkingMissing(); !why.empty()) GTEST_SKIP() << why;
    RemoveStaleNamespaces("orbe2e");
    Machine& a = AddMachine("alpha");
    Machine& b = AddMachine("bravo");
    Machine& c = AddMachine("charlie");
    StartClient(a);
    StartClient(b);
    const std::string addr_a = WaitConnected(a), addr_b = WaitConnected(b);
    ASSERT_TRUE(Pings(a, addr_b));

    // From now on a machine that enrols waits for the owner.
    auto manual = Console("PUT", "/api/segments/" + segment_, R"({"name":"Lab","mtu":1400,"autoApprove":false})");
    ASSERT_EQ(manual.result_int(), 204) << manual.body();
    StartClient(c);
    ASSERT_TRUE(c.client->WaitForOutput("waiting for the segment owner's approval", 30s)) << c.client->Output();
    auto listed = [&](const std::string& segment) {
        auto r = Console("GET", "/api/segments/" + segment + "/nodes");
        EXPECT_EQ(r.result_int(), 200) << r.body();
        std::map<std::string, boost::json::object> by_name;
        auto v = json::Parse(r.body());
        if (v && v->is_array()) {
            for (const auto& n : v->as_array()) by_name[std::string(n.at("name").as_string())] = n.as_object();
        }
        return by_name;
    };
    auto online = [&](const std::string& segment, const std::string& name) {
        auto all = listed(segment);
        auto it = all.find(name);
        return it != all.end() && it->second.at("online") == true;
    };
    auto nodes = listed(segment_);
    ASSERT_EQ(nodes.count("charlie"), 1u);
    EXPECT_EQ(nodes["charlie"].at("state"), "pending");
    EXPECT_EQ(nodes["charlie"].at("online"), false);
    EXPECT_EQ(nodes["alpha"].at("online"), true);
    const std::string id_c(nodes["charlie"].at("id").as_string());

    auto approved = Console("POST", "/api/nodes/" + id_c + "/approve");
    ASSERT_EQ(approved.result_int(), 204) << approved.body();
    const std::string addr_c = WaitConnected(c);
    EXPECT_TRUE(Pings(a, addr_c));
    EXPECT_TRUE(Pings(c, addr_b));
    EXPECT_TRUE(online(segment_, "charlie"));

    auto blocked = Console("POST", "/api/nodes/" + id_c + "/block", R"({"reason":"lost on a train"})");
    ASSERT_EQ(blocked.result_int(), 204) << blocked.body();
    EXPECT_TRUE(c.client->WaitForOutput("the segment owner blocked this machine", 20s)) << c.client->Output();
    EXPECT_TRUE(Unreachable(a, addr_c));
    EXPECT_TRUE(Unreachable(c, addr_b));
    EXPECT_TRUE(Pings(a, addr_b));

    // Approved again: the client notices at its next poll and comes back.
    approved = Console("POST", "/api/nodes/" + id_c + "/approve");
    ASSERT_EQ(approved.result_int(), 204) << approved.body();
    WaitConnected(c, 2);
    EXPECT_TRUE(Pings(a, addr_c));

    // Moved to a second segment: the machine continues there with its new
    // address on its device, out of reach of the first segment.
    auto annex = Console("POST", "/api/segments", R"({"name":"Annex","cidr":"10.213.41.0/24","mtu":1400})");
    ASSERT_EQ(annex.result_int(), 200) << annex.body();
    const std::string annex_id(json::Parse(annex.body())->at("id").as_string());
    auto moved = Console("POST", "/api/nodes/" + id_c + "/move", R"({"segmentId":")" + annex_id + R"("})");
    ASSERT_EQ(moved.result_int(), 200) << moved.body();
    const std::string new_addr(json::Parse(moved.body())->at("address").as_string());
    EXPECT_EQ(new_addr.rfind("10.213.41.", 0), 0u) << new_addr;
    EXPECT_TRUE(testsupport::Eventually(
        [&] {
            const std::string shown = RunCommand("ip -n " + c.host->name() + " -o -4 addr show dev " + c.tap);
            return shown.find("inet " + new_addr + "/24") != std::string::npos;
        },
        40s))
        << c.client->Output();
    EXPECT_TRUE(testsupport::Eventually([&] { return online(annex_id, "charlie"); }, 40s));
    EXPECT_EQ(listed(segment_).count("charlie"), 0u);
    EXPECT_TRUE(Unreachable(a, addr_c));

    // Removed: the link ends, the token stops working and the client says so.
    auto removed = Console("DELETE", "/api/nodes/" + id_c);
    ASSERT_EQ(removed.result_int(), 204) << removed.body();
    ExpectClientEndsRemoved(c, 30s);
    EXPECT_TRUE(Pings(a, addr_b));
}

// A machine that leaves by itself: the server deletes it, the running
// client finds its token refused and ends, and its device goes with it.
TEST_F(EndToEnd, LeavingRemovesTheMachine) {
    if (auto why = HostNetworkingMissing(); !why.empty()) GTEST_SKIP() << why;
    RemoveStaleNamespaces("orbe2e");
    Machine& a = AddMachine("alpha");
    Machine& c = AddMachine("charlie");
    StartClient(a);
    StartClient(c);
    WaitConnected(a);
    const std::string addr_c = WaitConnected(c);
    ASSERT_TRUE(Pings(a, addr_c));

    Program leave({node_bin_, "-state", c.state, "-leave"}, dir_ + "/leave.log");
    auto left = leave.Wait(30s);
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, 0) << leave.Output();
    EXPECT_NE(leave.Output().find("left the segment"), std::string::npos);
    EXPECT_FALSE(fs::exists(c.state + "/node.json"));
    auto nodes = store_->ListNodes(segment_);
    ASSERT_TRUE(nodes);
    ASSERT_EQ(nodes->size(), 1u);
    EXPECT_EQ(nodes->front().Name, "alpha");

    ExpectClientEndsRemoved(c, 30s);
    // The invitation on its command line does not bring a removed machine back.
    const std::string out = c.client->Output();
    EXPECT_EQ(out.find("enrolling again"), std::string::npos) << out;
    EXPECT_TRUE(Unreachable(a, addr_c));

    // Nothing left to leave.
    Program again({node_bin_, "-state", c.state, "-leave"}, dir_ + "/leave-again.log");
    auto again_status = again.Wait(30s);
    ASSERT_TRUE(again_status);
    EXPECT_EQ(*again_status, 1);
    EXPECT_NE(again.Output().find("there is nothing to leave"), std::string::npos);
}

}  // namespace
}  // namespace orblat::e2e
