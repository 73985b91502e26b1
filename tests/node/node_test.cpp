// The node client's parts one by one: command line, server address, the
// stored token and hardware identity, machine statistics, and the TAP device
// (created for real inside a network namespace made by the test).

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/hosts.hpp"
#include "commands.hpp"
#include "netns.hpp"
#include "networks.hpp"
#include "options.hpp"
#include "server_url.hpp"
#include "state.hpp"
#include "sysinfo.hpp"
#include "tap.hpp"
#include "transport.hpp"
#include "support/temp_dir.hpp"

namespace orblat::node {
namespace {

namespace fs = std::filesystem;

using orblat::testsupport::TempDir;

// Each flag may be written with one or two dashes, and its value may follow as the next argument
// or after "=", as "-invite=..." and "--state /tmp/x" show; a successful parse reports
// ParseOutcome::Run.
TEST(Options, ParsesTheCommandLine) {
    auto r = ParseOptions({"-server", "https://lattice.example", "-invite=ORB-AAAA-BBBB-CCCC", "--state", "/tmp/x",
                           "-tap", "orb0", "-netns", "host1", "-name", "box", "-ca", "/etc/ca.pem", "-log", "debug"});
    ASSERT_EQ(r.outcome, ParseOutcome::Run) << r.message;
    EXPECT_EQ(r.options.server, "https://lattice.example");
    EXPECT_EQ(r.options.invite, "ORB-AAAA-BBBB-CCCC");
    EXPECT_EQ(r.options.stateDir, "/tmp/x");
    EXPECT_EQ(r.options.tap, "orb0");
    EXPECT_EQ(r.options.netns, "host1");
    EXPECT_EQ(r.options.name, "box");
    EXPECT_EQ(r.options.caFile, "/etc/ca.pem");
    EXPECT_EQ(r.options.logLevel, "debug");
    EXPECT_FALSE(r.options.leave);

    // The default state directory depends on the form: with no flags it is the multi-network root,
    // while -server selects the one-network form, whose default is the "-node" directory.
    EXPECT_EQ(ParseOptions({}).options.StateOrDefault(), "/var/lib/orblat");
    EXPECT_EQ(ParseOptions({"-server", "http://a"}).options.StateOrDefault(), "/var/lib/orblat-node");
    EXPECT_TRUE(ParseOptions({"-leave"}).options.leave);
    // Boolean flags take an explicit "=true" as well as the bare form used for -leave.
    EXPECT_TRUE(ParseOptions({"-version=true"}).options.showVersion);
    // -h asks for usage text, so the outcome is Help rather than Run or Error.
    EXPECT_EQ(ParseOptions({"-h"}).outcome, ParseOutcome::Help);

    // Each case pairs an argument list with the exact message ParseOptions must return, so any
    // change to the wording of a message shows up here.
    struct Bad {
        std::vector<std::string> args;
        std::string message;
    };
    // The cases cover unknown flags, a missing value, three leading dashes, a boolean that does
    // not parse, an empty -state, commands that need a different number of networks, and -leave
    // combined with the leave command.
    for (const auto& c : std::vector<Bad>{
             {{"-nope"}, "flag provided but not defined: -nope"},
             {{"-server"}, "flag needs an argument: -server"},
             {{"---x"}, "bad flag syntax: ---x"},
             {{"-leave=maybe"}, "invalid boolean value \"maybe\" for -leave: parse error"},
             {{"-state="}, "-state must name a directory"},
             {{"join", "-server", "http://a"}, "join needs -server URL and -invite CODE"},
             {{"leave"}, "leave needs one network: leave NETWORK"},
             {{"down", "a", "b"}, "down needs one network: down NETWORK"},
             {{"status", "lab"}, "status takes no network: lab"},
             {{"frobnicate"}, "unknown command: frobnicate"},
             {{"leave", "lab", "-leave"}, "-leave belongs to the one-network form; use: leave NETWORK"},
         }) {
        auto bad = ParseOptions(c.args);
        // Streaming the first argument names the failing case, because several messages look
        // alike.
        EXPECT_EQ(bad.outcome, ParseOutcome::Error) << c.args[0];
        EXPECT_EQ(bad.message, c.message);
    }
}

// Commands are positional words, and their network name may come before, between or after the
// flags.
TEST(Options, TakesCommandsWithTheirNetworkAnywhere) {
    auto join = ParseOptions({"join", "-server", "http://a:1", "-invite", "ORB-A", "-name=box", "-state", "/tmp/r"});
    ASSERT_EQ(join.outcome, ParseOutcome::Run) << join.message;
    EXPECT_EQ(join.options.command, "join");
    EXPECT_EQ(join.options.name, "box");
    // join carries its own server and invitation, yet it is not the one-network form.
    EXPECT_FALSE(join.options.Single());
    EXPECT_EQ(join.options.StateOrDefault(), "/tmp/r");
    // The three lists hold the same words in different orders, including the "-state=" spelling,
    // and each must parse to the same command, network and directory.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"down", "Lab", "-state", "/tmp/r"}, {"down", "-state", "/tmp/r", "Lab"}, {"down", "-state=/tmp/r", "Lab"}}) {
        auto r = ParseOptions(args);
        ASSERT_EQ(r.outcome, ParseOutcome::Run) << r.message;
        EXPECT_EQ(r.options.command, "down");
        EXPECT_EQ(r.options.network, "Lab");
        EXPECT_EQ(r.options.stateDir, "/tmp/r");
    }
    // Options alone: the one-network form when it names a server, an
    // invitation or -leave, or a directory that holds one network's token.
    EXPECT_TRUE(ParseOptions({"-server", "http://a"}).options.Single());
    EXPECT_TRUE(ParseOptions({"-leave", "-state", "/tmp/x"}).options.Single());
    // A fresh, empty directory holds no token, so -state on its own picks the multi-network form.
    TempDir dir;
    EXPECT_FALSE(ParseOptions({"-state", dir.path()}).options.Single());
    // Save, like Adopt, Remove, Forget, Apply and SetUp below, returns a value that is false on
    // success, which is why these calls are wrapped in ASSERT_FALSE.
    ASSERT_FALSE(StateDir::Open(dir.path())->Save(StoredNode{"http://a:1", "n", "t", "s", "Lab"}));
    // Once one network's token sits directly in the directory, the same command line switches to
    // the one-network form, so Single depends on disk contents as well as on the flags.
    EXPECT_TRUE(ParseOptions({"-state", dir.path()}).options.Single());
}

// Two subnets overlap when either one contains the other, as the /16 and /24 cases in both orders
// show. Adjacent halves such as the two /25s do not overlap, /0 overlaps everything, and an empty,
// out-of-range (/33) or unparsable subnet yields false rather than an error.
TEST(Networks, SubnetsOverlap) {
    struct Case {
        const char *a, *b;
        bool overlap;
    };
    for (const auto& c : std::vector<Case>{
             {"10.0.0.0/24", "10.0.0.0/24", true},
             {"10.0.0.0/16", "10.0.5.0/24", true},
             {"10.0.5.0/24", "10.0.0.0/16", true},
             {"10.0.0.0/24", "10.0.1.0/24", false},
             {"10.0.0.128/25", "10.0.0.0/25", false},
             {"0.0.0.0/0", "192.168.1.0/24", true},
             {"10.0.0.0/24", "", false},
             {"10.0.0.0/33", "10.0.0.0/24", false},
             {"nonsense", "10.0.0.0/8", false},
         }) {
        EXPECT_EQ(SubnetsOverlap(c.a, c.b), c.overlap) << c.a << " " << c.b;
    }
}

// Networks can be found by name (case-insensitively), by TAP adapter name or by ID, and a name
// shared by several networks is refused.
TEST(Networks, FindsByNameIdOrAdapter) {
    TempDir dir;
    // The root is one level below the temporary directory, so Open must create it.
    auto nets = Networks::Open(dir.path() + "/root");
    ASSERT_TRUE(nets) << nets.error().text();
    // The root is created private to its owner, with mode 0700.
    struct stat st{};
    ASSERT_EQ(::stat(nets->root().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Each network is written into a staging area first and then adopted under its ID, so a partly
    // written network never appears in the list.
    auto add = [&](const std::string& id, StoredNode n) {
        auto staged = nets->Staging();
        ASSERT_TRUE(staged);
        ASSERT_FALSE(staged->Save(n));
        ASSERT_FALSE(nets->Adopt(*staged, id));
    };
    // StoredNode takes server, node ID, token, segment ID and segment name in that order; here the
    // segment ID doubles as the ID given to Adopt.
    StoredNode lab{"http://a:1", "n1", "t1", "aaaa", "Lab"};
    lab.Tap = "orbA";
    lab.CIDR = "10.1.0.0/24";
    add("aaaa", lab);
    add("bbbb", StoredNode{"http://a:1", "n2", "t2", "bbbb", "Home"});
    add("cccc", StoredNode{"http://b:1", "n3", "t3", "cccc", "home"});
    auto all = nets->List();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    // The adapter and subnet set after construction must survive the save-and-list round trip.
    EXPECT_EQ((*all)[0].Node.CIDR, "10.1.0.0/24");
    EXPECT_EQ((*all)[0].Node.Tap, "orbA");
    // "lab" finds "Lab", and "orbA" matches the adapter rather than a name.
    EXPECT_EQ(nets->Find("lab")->ID, "aaaa");
    EXPECT_EQ(nets->Find("orbA")->ID, "aaaa");
    EXPECT_EQ(nets->Find("cccc")->ID, "cccc");
    // "Home" and "home" belong to different networks, so the case-insensitive lookup finds two
    // matches and must fail instead of picking one.
    EXPECT_NE(nets->Find("HOME").error().text().find("several networks are called HOME"), std::string::npos);
    EXPECT_NE(nets->Find("work").error().text().find("no network is called work"), std::string::npos);
    // Removing the second listed entry leaves only one network called home, so the same lookup now
    // succeeds.
    ASSERT_FALSE(nets->Remove((*all)[1].Dir));
    EXPECT_EQ(nets->Find("home")->ID, "cccc");
}

// A header row is added above the rows. Each column is padded to its widest cell plus two spaces,
// and the last column is never padded: "Home network" is 12 characters, so the first column is 14
// wide.
TEST(Commands, TableLinesUpItsColumns) {
    const std::string t = FormatTable({{"Lab", "http://127.0.0.1:8080", "10.1.0.2/24", "orblat0", "connected"},
                                       {"Home network", "https://h", "-", "-", "switched off"}});
    EXPECT_EQ(t,
              "NETWORK       SERVER                 ADDRESS      ADAPTER  STATE\n"
              "Lab           http://127.0.0.1:8080  10.1.0.2/24  orblat0  connected\n"
              "Home network  https://h              -            -        switched off\n");
}

// Each case gives the input, whether it uses TLS, the parsed host, port and base path, the Host
// header, and the request target for "/api/v1/config".
TEST(ServerURL, ParsesAddresses) {
    struct Case {
        std::string in;
        bool tls;
        std::string host, port, base, host_header, target;
    };
    // The scheme is matched case-insensitively and surrounding spaces are trimmed. A trailing
    // slash is dropped from the base path, which is then prefixed to every target. IPv6 brackets
    // are removed from host but put back in the Host header. A port equal to the scheme's default
    // is left out of the Host header, as "box:80" becoming "box" shows.
    for (const auto& c : std::vector<Case>{
             {"http://127.0.0.1:8080", false, "127.0.0.1", "8080", "", "127.0.0.1:8080", "/api/v1/config"},
             {"https://lattice.example", true, "lattice.example", "443", "", "lattice.example", "/api/v1/config"},
             {"HTTPS://lattice.example:443/", true, "lattice.example", "443", "", "lattice.example", "/api/v1/config"},
             {"https://lattice.example/net/", true, "lattice.example", "443", "/net", "lattice.example",
              "/net/api/v1/config"},
             {"http://[::1]:9000", false, "::1", "9000", "", "[::1]:9000", "/api/v1/config"},
             {"  http://box:80  ", false, "box", "80", "", "box", "/api/v1/config"},
         }) {
        auto u = ParseServerURL(c.in);
        ASSERT_TRUE(u) << c.in << ": " << u.error().text();
        EXPECT_EQ(u->tls, c.tls) << c.in;
        EXPECT_EQ(u->host, c.host) << c.in;
        EXPECT_EQ(u->port, c.port) << c.in;
        EXPECT_EQ(u->base, c.base) << c.in;
        EXPECT_EQ(u->HostHeader(), c.host_header) << c.in;
        EXPECT_EQ(u->Target("/api/v1/config"), c.target) << c.in;
    }
    // Refused inputs: empty, no scheme, a scheme other than http or https, no host, user info, a
    // query, a fragment, and port 0.
    for (const char* bad : {"", "lattice.example", "ftp://lattice.example", "http://", "http://user:pw@host",
                            "http://host/?x=1", "http://host/#frag", "http://host:0"}) {
        EXPECT_FALSE(ParseServerURL(bad)) << bad;
    }
}

// The state directory is created with every missing parent, kept private, and replaced atomically
// on each save.
TEST(State, KeepsTheTokenPrivateAndWhole) {
    TempDir tmp;
    const std::string dir = tmp.path() + "/deeper/state";
    auto st = StateDir::Open(dir);
    ASSERT_TRUE(st) << st.error().text();
    struct stat sb {};
    ASSERT_EQ(::stat(dir.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0700u);

    // Load returns a result wrapping an optional: a missing file is success with no value, while
    // an unreadable file is an error.
    auto empty = st->Load();
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->has_value());

    StoredNode n{"https://lattice.example", "0123456789abcdef", "secret-token", "fedcba9876543210", "Office"};
    ASSERT_FALSE(st->Save(n));
    // The token file is readable by its owner only, with mode 0600.
    ASSERT_EQ(::stat(st->file().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    auto back = st->Load();
    ASSERT_TRUE(back && back->has_value());
    EXPECT_EQ((*back)->Server, n.Server);
    EXPECT_EQ((*back)->NodeID, n.NodeID);
    EXPECT_EQ((*back)->NodeToken, n.NodeToken);
    EXPECT_EQ((*back)->SegmentID, n.SegmentID);
    EXPECT_EQ((*back)->Segment, n.Segment);

    // Replaced whole: no temporary file is left beside it.
    n.NodeToken = "another";
    ASSERT_FALSE(st->Save(n));
    // A save that wrote a temporary file and renamed it must leave exactly one entry, the token
    // file itself.
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(st->path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1u);
    EXPECT_EQ((*st->Load())->NodeToken, "another");

    // After Forget, Load succeeds with no value, and a second Forget on the missing file still
    // returns no error.
    ASSERT_FALSE(st->Forget());
    EXPECT_FALSE(st->Load()->has_value());
    EXPECT_FALSE(st->Forget());  // nothing to forget is no error

    // Text that is not JSON makes Load fail, rather than report that no node is stored.
    e2e::RunCommand("printf 'not json' > " + st->file());
    EXPECT_FALSE(st->Load());
}

TEST(State, HardwareIdentityFollowsMachineAndDirectory) {
    // The identity is 64 lowercase hex characters. It is the same for the same inputs and changes
    // when either the machine ID or the directory changes.
    const std::string a = HardwareID("machine-1", "/var/lib/orblat-node");
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(a, HardwareID("machine-1", "/var/lib/orblat-node"));
    EXPECT_NE(a, HardwareID("machine-1", "/var/lib/orblat-node-2"));
    EXPECT_NE(a, HardwareID("machine-2", "/var/lib/orblat-node"));
    // This check depends on the machine running the tests having a readable machine ID.
    EXPECT_FALSE(ReadMachineID().empty());

    // The directory is pinned by its absolute path, however it was named.
    TempDir tmp;
    // "s" and "./s/" name the same directory and must give the same path, so the identity derived
    // from it does not change with the spelling.
    auto st1 = StateDir::Open(tmp.path() + "/s");
    auto st2 = StateDir::Open(tmp.path() + "/./s/");
    ASSERT_TRUE(st1 && st2);
    EXPECT_EQ(st1->path(), st2->path());
}

TEST(SysInfo, ReadsTheMachine) {
    // PRETTY_NAME is preferred, with or without quotes, and "Linux" is the fallback when it is
    // absent.
    EXPECT_EQ(PrettyName("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
              "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(PrettyName("PRETTY_NAME=Alpine\n"), "Alpine");
    EXPECT_EQ(PrettyName("ID=x\n"), "Linux");

    uint64_t total = 0, used = 0;
    // Values in kB become bytes by multiplying by 1024, and used memory is total minus available:
    // 2048 − 1024 = 1024 kB.
    ParseMeminfo("MemTotal:        2048 kB\nMemFree:          512 kB\nMemAvailable:    1024 kB\n", total, used);
    EXPECT_EQ(total, 2048u * 1024);
    EXPECT_EQ(used, 1024u * 1024);
    // Without MemAvailable, used memory falls back to total minus free: 100 − 40 = 60 kB.
    ParseMeminfo("MemTotal: 100 kB\nMemFree: 40 kB\n", total, used);
    EXPECT_EQ(used, 60u * 1024);

    // Only the result of the second Sample call is checked; the checks bound memory, CPU
    // percentage and the timestamp rather than compare exact values.
    SysInfoSampler s;
    s.Sample();
    auto info = s.Sample();
    EXPECT_NE(info.OSName.find("kernel"), std::string::npos);
    EXPECT_GT(info.MemTotal, 0u);
    EXPECT_LE(info.MemUsed, info.MemTotal);
    EXPECT_GE(info.CPUPct, 0.0f);
    EXPECT_LE(info.CPUPct, 100.0f);
    EXPECT_GT(info.At, 0);
}

TEST(Transport, ErrorTextOfAnswers) {
    // A JSON answer yields its "error" field, plain text loses its trailing newline, an empty body
    // gets a fixed phrase, and a long body is cut to 200 characters.
    EXPECT_EQ(ErrorText(R"({"error":"the invitation code is not valid"})"), "the invitation code is not valid");
    EXPECT_EQ(ErrorText("the server is shutting down\n"), "the server is shutting down");
    EXPECT_EQ(ErrorText(""), "no explanation given");
    EXPECT_EQ(ErrorText(std::string(500, 'x')).size(), 200u);
}

TEST(MAC, ParsesAndFormats) {
    // Hex digits may be in either case and come back lowercase; colons and dashes are both
    // accepted as separators.
    auto m = ParseMAC("02:AB:cd:00:11:ff");
    ASSERT_TRUE(m);
    EXPECT_EQ(FormatMAC(*m), "02:ab:cd:00:11:ff");
    EXPECT_TRUE(ParseMAC("02-ab-cd-00-11-ff"));
    // Refused: empty, five octets, a non-hex digit, seven octets, and dots as separators.
    for (const char* bad : {"", "02:ab:cd:00:11", "02:ab:cd:00:11:fg", "02:ab:cd:00:11:ff:00", "02.ab.cd.00.11.ff"}) {
        EXPECT_FALSE(ParseMAC(bad)) << bad;
    }
}

// --- The TAP device, for real ---

class Tap : public ::testing::Test {
protected:
    // The test is skipped where host networking is unavailable. Namespaces left by earlier runs
    // under the same prefix are removed before a fresh test host is made.
    void SetUp() override {
        if (auto why = e2e::HostNetworkingMissing(); !why.empty()) GTEST_SKIP() << why;
        e2e::RemoveStaleNamespaces("orbnode");
        host_ = std::make_unique<e2e::TestHost>("orbnode");
        ASSERT_TRUE(host_->ok());
    }
    // Runs an ip command inside the test host's namespace and returns its output.
    std::string ip(const std::string& args) { return e2e::RunCommand("ip -n " + host_->name() + " " + args); }
    std::unique_ptr<e2e::TestHost> host_;
};

TEST_F(Tap, IsCreatedInTheNamespaceAndConfigured) {
    auto ns = Netns::Open(host_->name());
    ASSERT_TRUE(ns) << ns.error().text();
    // Using the process ID modulo 100000 keeps concurrent runs apart while keeping the name within
    // the kernel's 15-character limit on interface names.
    const std::string name = "orbt" + std::to_string(::getpid() % 100000);
    auto dev = TapDevice::Create(name, *ns);
    ASSERT_TRUE(dev) << dev.error().text();
    EXPECT_EQ((*dev)->name(), name);
    // Not in the test's own namespace any more, but in the host's.
    EXPECT_FALSE(e2e::Succeeds("ip link show dev " + name));
    EXPECT_TRUE(e2e::Succeeds("ip -n " + host_->name() + " link show dev " + name));

    // The settings are MAC, IPv4 address, prefix length and MTU, in that order, as the ip output
    // checked below shows.
    AdapterSettings s{"02:10:20:30:40:50", "10.213.7.9", 24, 1400};
    ASSERT_FALSE((*dev)->Apply(s));
    const std::string link = ip("-o link show dev " + name);
    EXPECT_NE(link.find("02:10:20:30:40:50"), std::string::npos) << link;
    EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
    EXPECT_NE(link.find(",UP"), std::string::npos) << link;
    std::string addr = ip("-o -4 addr show dev " + name);
    EXPECT_NE(addr.find("inet 10.213.7.9/24 brd 10.213.7.255"), std::string::npos) << addr;
    auto mac = (*dev)->ReadMAC();
    ASSERT_TRUE(mac);
    EXPECT_EQ(*mac, "02:10:20:30:40:50");

    // A new address and prefix replace the old ones; nothing stays behind.
    s.Address = "10.213.0.77";
    s.Prefix = 16;
    ASSERT_FALSE((*dev)->Apply(s));
    addr = ip("-o -4 addr show dev " + name);
    EXPECT_NE(addr.find("inet 10.213.0.77/16 brd 10.213.255.255"), std::string::npos) << addr;
    EXPECT_EQ(addr.find("10.213.7.9"), std::string::npos) << addr;

    // SetUp(false) clears the UP flag, and SetUp(true) brings the link back up.
    ASSERT_FALSE((*dev)->SetUp(false));
    EXPECT_EQ(ip("-o link show dev " + name).find(",UP"), std::string::npos);
    ASSERT_FALSE((*dev)->SetUp(true));

    // A malformed MAC, a three-part address and prefix 33 must each make Apply return an error.
    for (const auto& bad : {AdapterSettings{"zz", "10.1.1.1", 24, 1500}, AdapterSettings{"02:00:00:00:00:01", "10.1.1", 24, 1500},
                            AdapterSettings{"02:00:00:00:00:01", "10.1.1.1", 33, 1500}}) {
        EXPECT_TRUE((*dev)->Apply(bad));
    }

    // The device lives as long as the client holds it.
    dev->reset();
    EXPECT_FALSE(e2e::Succeeds("ip -n " + host_->name() + " link show dev " + name));
}

TEST_F(Tap, CarriesWholeFramesBothWays) {
    auto ns = Netns::Open(host_->name());
    ASSERT_TRUE(ns);
    // An empty name lets Create choose one, and that name starts with "orblat".
    auto dev = TapDevice::Create("", *ns);
    ASSERT_TRUE(dev) << dev.error().text();
    EXPECT_EQ((*dev)->name().rfind("orblat", 0), 0u);
    ASSERT_FALSE((*dev)->Apply({"02:00:00:00:00:0a", "10.213.9.1", 24, 1500}));

    // An ARP request from a machine "behind" the device for the device's
    // address: the host answers with one whole frame on the descriptor.
    const unsigned char peer[6] = {0x02, 0, 0, 0, 0, 0x0b};
    // The frame is assembled byte by byte: destination, source, then the ARP fields, with the
    // sender and target addresses marked beside them.
    std::string f(6, '\xff');
    f.append(reinterpret_cast<const char*>(peer), 6);
    f += std::string("\x08\x06\x00\x01\x08\x00\x06\x04\x00\x01", 10);
    f.append(reinterpret_cast<const char*>(peer), 6);
    f += std::string("\x0a\xd5\x09\x02", 4);   // 10.213.9.2
    f += std::string(6, '\0');
    f += std::string("\x0a\xd5\x09\x01", 4);   // 10.213.9.1
    f += std::string(18, '\0');                // padding to 60 bytes
    // A TAP descriptor takes one whole frame per write, so the full length must be written at
    // once.
    ASSERT_EQ(::write((*dev)->fd(), f.data(), f.size()), static_cast<ssize_t>(f.size()));

    // The reply is awaited for up to five seconds, polling in 200 ms steps, so that a missing
    // answer fails the test rather than blocking it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < until) {
        pollfd p{(*dev)->fd(), POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[2048];
        const ssize_t n = ::read((*dev)->fd(), buf, sizeof buf);
        // 42 bytes is an Ethernet header of 14 plus an ARP body of 28; shorter reads cannot hold
        // the fields checked below.
        if (n < 42) continue;
        // Other frames (IPv6 router solicitations, ...) may come first.
        if (std::memcmp(buf, peer, 6) != 0 || buf[12] != '\x08' || buf[13] != '\x06') continue;
        EXPECT_EQ(std::string(buf + 6, 6), std::string("\x02\x00\x00\x00\x00\x0a", 6));
        EXPECT_EQ(buf[21], 2);  // ARP reply
        answered = true;
    }
    EXPECT_TRUE(answered);
    // Answering the request also taught the kernel the peer's MAC, which now appears in the
    // neighbour table.
    const std::string neigh = ip("neigh show 10.213.9.2");
    EXPECT_NE(neigh.find("02:00:00:00:00:0b"), std::string::npos) << neigh;
}

// Empty names, dot names and names containing a slash are refused, as is a namespace that does not
// exist.
TEST(Netns, RefusesNamesThatAreNotNames) {
    for (const char* bad : {"", ".", "..", "../etc", "a/b"}) {
        EXPECT_FALSE(Netns::Open(bad)) << bad;
    }
    EXPECT_FALSE(Netns::Open("orblat-no-such-namespace-here"));
}

}  // namespace
}  // namespace orblat::node
