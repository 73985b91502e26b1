// The hub over real links: a real HTTP listener on loopback serving
// "GET /api/v1/stream" through Hub::Serve, a real store in a temporary
// directory, and node clients speaking the relay protocol.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "certs/certs.hpp"
#include "core/blocking.hpp"
#include "http/server.hpp"
#include "relay/hub.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"
#include "support/relay_client.hpp"
#include "raw_node.hpp"

using namespace orblat;
using orblat::testing::RawNode;
using orblat::testing::RelayClient;
using namespace std::chrono_literals;

namespace {

// Notifier calls as text lines, in the order they came.
class RecordingNotifier : public relay::Notifier {
public:
    // Records one line, "flapping <name> <segment> <connections> <window seconds>"; for example, 6
    // connections in a 300 s window give "flapping alpha office 6 300".
    void NodeFlapping(const store::Node& node, const std::string& segment_name, int connections,
                      std::chrono::seconds window) override {
        add("flapping " + node.Name + " " + segment_name + " " + std::to_string(connections) + " " +
            std::to_string(window.count()));
    }
    // The reason sits in brackets, so an empty reason reads as "[]" and can still be matched
    // exactly.
    void NodeOffline(const store::Node& node, const std::string& segment_name, const std::string& reason) override {
        add("offline " + node.Name + " " + segment_name + " [" + reason + "]");
    }
    void NodeOnline(const store::Node& node, const std::string& segment_name) override {
        add("online " + node.Name + " " + segment_name);
    }

    // Waits until `line` was recorded `times` times.
    bool WaitFor(const std::string& line, int times = 1, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return count(line) >= times; });
    }
    int Count(const std::string& line) {
        std::lock_guard lock(mu_);
        return count(line);
    }
    int CountPrefix(const std::string& prefix) {
        std::lock_guard lock(mu_);
        int n = 0;
        // rfind(prefix, 0) returns 0 only when the line starts with the prefix.
        for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0;
        return n;
    }

private:
    // The notifier methods may be called from the hub's threads; the lock is released before
    // notify_all so woken waiters do not block at once on mu_.
    void add(std::string line) {
        {
            std::lock_guard lock(mu_);
            lines_.push_back(std::move(line));
        }
        cv_.notify_all();
    }
    // Callers hold mu_; count takes no lock itself.
    int count(const std::string& line) const {
        int n = 0;
        for (const auto& l : lines_) n += l == line;
        return n;
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

struct Member {
    store::Node node;
    std::string token;
};

// SetUp opens a store in a temporary directory with one segment; Start must run before Enroll's
// tokens can be used on `port`. TearDown closes the hub first so links say goodbye and finish
// their bookkeeping while the loops still run. It then shuts the server down and stops and joins
// the loops, destroys the hub, drains the pool, and closes the store last, because both the hub
// and the pool use it.
class RelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto st = store::Store::Open(dir.file("lattice.db"));
        ASSERT_TRUE(st) << st.error().text();
        store = std::move(*st);
        auto seg = store->CreateSegment("", "office", "10.77.0.0/16", 1400, true);
        ASSERT_TRUE(seg) << seg.error().text();
        segment = *seg;
    }

    void TearDown() override {
        if (hub) hub->Close(10s);
        if (server) {
            // The loops are still running at this point, so the shutdown coroutine can complete
            // and f.get() returns.
            auto f = asio::co_spawn(ioc, server->Shutdown(std::chrono::steady_clock::now() + 2s), asio::use_future);
            f.get();
        }
        work.reset();
        work2.reset();
        ioc.stop();
        ioc2.stop();
        for (auto& t : threads) t.join();
        hub.reset();
        pool.join();
        if (store) store->Close();
    }

    // The route repeats the node endpoint's checks before handing over to the hub: no matching
    // token gives 401, a node that is not approved gives 403, and a missing segment gives 404.
    void Start(relay::Hub::Options opts = {}, bool tls = false) {
        opts.notifier = &notifier;
        hub = std::make_unique<relay::Hub>(*store, pool, log, opts);
        router.add("GET /api/v1/stream", [this](http::Exchange& ex) -> asio::awaitable<void> {
            // what the node endpoint does before handing over: token, state, segment
            std::string auth(ex.req()[http::bhttp::field::authorization]);
            // A header without the "Bearer " prefix leaves the token empty.
            const std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
            // Store calls run on the thread pool through RunBlocking, so the blocking lookup does
            // not hold up the event loop.
            auto node = co_await RunBlocking(pool, [&] { return store->NodeByToken(token); });
            if (!node) {
                ex.res().result(401);
                co_return;
            }
            if (node->State != store::StateApproved) {
                ex.res().result(403);
                co_return;
            }
            auto seg = co_await RunBlocking(pool, [&] { return store->GetSegment(node->SegmentID); });
            if (!seg) {
                ex.res().result(404);
                co_return;
            }
            co_await hub->Serve(ex, *node, *seg);
        });
        // as the server runs: one event loop per thread, links spread over them
        http::ServerOptions sopts;
        sopts.loops = {&ioc, &ioc2};
        if (tls) {
            sopts.cert_file = dir.file("cert.pem");
            sopts.key_file = dir.file("key.pem");
            auto made = certs::EnsureSelfSigned(sopts.cert_file, sopts.key_file, {"127.0.0.1"});
            ASSERT_TRUE(made) << made.error().text();
        }
        server = std::make_shared<http::HttpServer>(
            ioc, router, [](std::string_view, http::bhttp::fields&) {}, stop, log, sopts);
        // Port 0 lets the system pick a free port; readiness is then polled up to 400 times every
        // 5 ms, about 2 s, until the endpoint is known.
        asio::co_spawn(
            ioc, [this]() -> asio::awaitable<void> { co_await server->Serve("127.0.0.1:0"); }, asio::detached);
        threads.emplace_back([this] { ioc.run(); });
        threads.emplace_back([this] { ioc2.run(); });
        for (int i = 0; i < 400 && !server->local_endpoint(); ++i) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(server->local_endpoint());
        port = server->local_endpoint()->port();
        // Join reads tls_, so every client later joined in this test uses the same transport as
        // the server.
        tls_ = tls;
    }

    Member Enroll(const std::string& name) {
        store::Invite inv;
        inv.SegmentID = segment.ID;
        store::EnrollRequest req;
        req.Name = name;
        req.Platform = "linux";
        req.Version = "1.0";
        auto e = store->EnrollNode(inv, req);
        // EXPECT rather than ASSERT, because the function returns a value; on failure an empty
        // Member comes back and the test fails later on its use.
        EXPECT_TRUE(e) << e.error().text();
        return e ? Member{e->node, e->token} : Member{};
    }

    // Connects and takes the greeting: "hello", then "peers".
    std::unique_ptr<RelayClient> Join(const Member& m, RelayClient::Options o = {}) {
        auto c = std::make_unique<RelayClient>();
        // The fixture's TLS setting overrides whatever the caller put into the options.
        o.tls = tls_;
        EXPECT_TRUE(c->Connect(port, m.token, o)) << c->error() << " " << c->refusal().body();
        // Only "hello" is read here; the "peers" message that follows is left for the caller to
        // read.
        auto hello = c->ReadControl("hello");
        EXPECT_TRUE(hello) << "no hello for " << m.node.Name;
        return c;
    }

    // alpha writes raw WebSocket bytes, beta listens through a relay client;
    // both online, nothing pending.
    struct RawPair {
        Member a, b;
        RawNode sender;
        std::unique_ptr<RelayClient> cb;
    };
    void OpenRawPair(RawPair& p) {
        p.a = Enroll("alpha");
        p.b = Enroll("beta");
        // The raw sender does not read its greeting, so the wait for alpha to be online is what
        // makes sure beta's link can be addressed before any frame is sent.
        ASSERT_TRUE(p.sender.Connect(port, p.a.token));
        p.cb = Join(p.b);
        ASSERT_TRUE(WaitOnline(p.a.node.ID, true));
        // Forget comes last, after alpha is online, so nothing sent to beta up to alpha's arrival
        // is left for the test's reads.
        p.cb->Forget();
    }

    // Waits for the newest connection-log row of a node to be closed.
    std::optional<store::Connection> ClosedRow(const std::string& node_id, std::chrono::milliseconds timeout = 10s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            // A limit of 1 gives the newest row; a DisconnectedAt of 0 means that link is still
            // open, so polling continues every 20 ms.
            auto rows = store->ListConnections(node_id, 1);
            if (rows && !rows->empty() && rows->front().DisconnectedAt != 0) return rows->front();
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    bool WaitOnline(const std::string& node_id, bool want, std::chrono::milliseconds timeout = 10s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            // Works in both directions: returns as soon as Online matches `want`, whether waiting
            // for a join or a departure.
            if (hub->Online(segment.ID, node_id) == want) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    testsupport::TempDir dir;
    std::unique_ptr<store::Store> store;
    store::Segment segment;
    asio::thread_pool pool{2};
    // ioc2 outlives ioc: an accept pending on ioc holds a socket made for ioc2
    asio::io_context ioc2{1};
    // Members are destroyed in reverse order of declaration, so ioc goes before ioc2.
    asio::io_context ioc{1};
    // The work guards keep run() from returning while the loops are idle; TearDown resets them
    // before stopping the loops.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
    asio::executor_work_guard<asio::io_context::executor_type> work2 = asio::make_work_guard(ioc2);
    log::Logger log{log::Level::Error};
    http::StopSignal stop;
    http::Router router;
    std::shared_ptr<http::HttpServer> server;
    std::vector<std::thread> threads;
    RecordingNotifier notifier;
    // TearDown resets the hub explicitly before the pool is joined and the store closed; it is not
    // left to member destruction order.
    std::unique_ptr<relay::Hub> hub;
    unsigned short port = 0;
    bool tls_ = false;
};

const std::string kBroadcast = "ff:ff:ff:ff:ff:ff";

}  // namespace

// The first message must be a text message, not a binary one, and it must be the hello with the
// segment, the node's MAC and address, and an MTU of 1400; the hello carries a prefix of 0 even
// though the CIDR is /16.
TEST_F(RelayTest, HelloAndPeersOnAdmission) {
    Start();
    auto a = Enroll("alpha");
    auto b = Enroll("beta");

    RelayClient ca;
    ASSERT_TRUE(ca.Connect(port, a.token));
    auto first = ca.Read();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->binary);
    auto hello = proto::Decode<proto::Control>(first->data);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->T, "hello");
    EXPECT_EQ(hello->Segment.ID, segment.ID);
    EXPECT_EQ(hello->Segment.Name, "office");
    EXPECT_EQ(hello->Segment.CIDR, "10.77.0.0/16");
    EXPECT_EQ(hello->Segment.Prefix, 0);
    EXPECT_EQ(hello->MAC, a.node.MAC);
    EXPECT_EQ(hello->Address, a.node.Address);
    EXPECT_EQ(hello->MTU, 1400);

    // alone among the approved members that are online, but beta is approved: listed, offline
    auto peers = ca.ReadControl("peers");
    ASSERT_TRUE(peers);
    ASSERT_EQ(peers->Peers.size(), 1u);
    EXPECT_EQ(peers->Peers[0].NodeID, b.node.ID);
    EXPECT_EQ(peers->Peers[0].Name, "beta");
    EXPECT_EQ(peers->Peers[0].Address, b.node.Address);
    EXPECT_EQ(peers->Peers[0].MAC, b.node.MAC);
    EXPECT_FALSE(peers->Peers[0].Online);
    // The owner is notified once alpha is online; the wait allows for the notifier being called
    // from another thread.
    EXPECT_TRUE(notifier.WaitFor("online alpha office"));

    // Beta's arrival sends a fresh peer list to beta, showing alpha online, and another to alpha,
    // read below.
    auto cb = Join(b);
    auto bpeers = cb->ReadControl("peers");
    ASSERT_TRUE(bpeers);
    ASSERT_EQ(bpeers->Peers.size(), 1u);
    EXPECT_TRUE(bpeers->Peers[0].Online);
    // alpha is told that beta came
    auto again = ca.ReadControl("peers");
    ASSERT_TRUE(again);
    ASSERT_EQ(again->Peers.size(), 1u);
    EXPECT_TRUE(again->Peers[0].Online);
    // the spliced list reads exactly as the record writes itself
    proto::Control want;
    want.T = "peers";
    want.Peers = again->Peers;
    EXPECT_EQ(proto::Encode(*again), proto::Encode(want));

    // OnlineCount counts across all segments; OnlineIn gives an empty set for an unknown segment.
    EXPECT_EQ(hub->OnlineCount(), 2u);
    EXPECT_EQ(hub->OnlineIn(segment.ID), (std::set<std::string>{a.node.ID, b.node.ID}));
    EXPECT_TRUE(hub->OnlineIn("nosuchsegment").empty());

    // beta leaves: alpha sees it offline, the owner is told
    cb->Close();
    EXPECT_TRUE(notifier.WaitFor("offline beta office []"));
    // Alpha may receive several peer lists before the one where beta is offline, so lists are read
    // until that one arrives.
    for (;;) {
        auto p = ca.ReadControl("peers");
        ASSERT_TRUE(p);
        ASSERT_EQ(p->Peers.size(), 1u);
        if (!p->Peers[0].Online) break;
    }
    EXPECT_FALSE(hub->Online(segment.ID, b.node.ID));
}

// Frames whose source is not the sender's MAC are dropped, whether unicast or broadcast.
// Broadcast, 33:33 multicast and all-zero destinations go to every other member. A unicast frame
// to an unknown MAC goes nowhere. A frame shorter than the 14-byte header is dropped, while a bare
// 14-byte header is delivered.
TEST_F(RelayTest, SwitchesByMac) {
    Start();
    auto a = Enroll("alpha");
    auto b = Enroll("beta");
    auto c = Enroll("gamma");
    auto ca = Join(a);
    auto cb = Join(b);
    auto cc = Join(c);
    // everyone has seen everyone come
    for (auto* cl : {ca.get(), cb.get(), cc.get()}) {
        for (;;) {
            auto p = cl->ReadControl("peers");
            ASSERT_TRUE(p);
            if (p->Peers.size() == 2 && p->Peers[0].Online && p->Peers[1].Online) break;
        }
    }
    const std::string ma = a.node.MAC, mb = b.node.MAC, mc = c.node.MAC;

    struct Send {
        std::string name;
        std::string frame;
        bool to_b, to_c;
    };
    const std::vector<Send> sends = {
        {"unicast to beta", RelayClient::Frame(mb, ma, "u1"), true, false},
        {"broadcast", RelayClient::Frame(kBroadcast, ma, "bc"), true, true},
        {"ipv6 multicast", RelayClient::Frame("33:33:00:00:00:01", ma, "mc"), true, true},
        {"all-zero", RelayClient::Frame("00:00:00:00:00:00", ma, "zz"), true, true},
        {"unknown mac", RelayClient::Frame("02:00:00:00:99:99", ma, "nobody"), false, false},
        {"forged source", RelayClient::Frame(mb, mc, "forged"), false, false},
        {"forged broadcast", RelayClient::Frame(kBroadcast, mb, "forged"), false, false},
        {"13 bytes", RelayClient::Frame(mb, ma, "").substr(0, 13), false, false},
        {"exactly 14 bytes", RelayClient::Frame(mb, ma, ""), true, false},
        {"unicast to gamma", RelayClient::Frame(mc, ma, "u2"), false, true},
    };
    // Frames are expected in the order sent, one list per receiver, built from the to_b and to_c
    // columns.
    std::vector<std::string> want_b, want_c;
    for (const auto& s : sends) {
        ASSERT_TRUE(ca->SendFrame(s.frame)) << s.name;
        if (s.to_b) want_b.push_back(s.frame);
        if (s.to_c) want_c.push_back(s.frame);
    }
    // markers close each sequence: whatever was to come has come by then
    const auto end_b = RelayClient::Frame(mb, ma, "end");
    const auto end_c = RelayClient::Frame(mc, ma, "end");
    const auto end_a = RelayClient::Frame(ma, mb, "end");
    ASSERT_TRUE(ca->SendFrame(end_b));
    ASSERT_TRUE(ca->SendFrame(end_c));
    // Beta's marker to alpha ends alpha's read, so any flood echoed back to alpha would show up
    // before it.
    ASSERT_TRUE(cb->SendFrame(end_a));
    want_b.push_back(end_b);
    want_c.push_back(end_c);

    // Reads until the marker or until a read fails; a missing frame or marker then gives a list
    // that fails the comparison instead of a hang.
    auto collect = [](RelayClient& cl, const std::string& end) {
        std::vector<std::string> got;
        for (;;) {
            auto f = cl.ReadFrame();
            if (!f) break;
            got.push_back(*f);
            if (*f == end) break;
        }
        return got;
    };
    EXPECT_EQ(collect(*cb, end_b), want_b);
    EXPECT_EQ(collect(*cc, end_c), want_c);
    // the sender never hears its own floods
    EXPECT_EQ(collect(*ca, end_a), std::vector<std::string>{end_a});

    // every byte that came from alpha counts, dropped or not
    ca->Close();
    auto row = ClosedRow(a.node.ID);
    ASSERT_TRUE(row);
    int64_t sent = 0;
    // TxBytes counts every byte alpha sent, including the forged, truncated and
    // unknown-destination frames that were dropped, plus the two end markers; RxBytes is only
    // beta's marker.
    for (const auto& s : sends) sent += static_cast<int64_t>(s.frame.size());
    sent += static_cast<int64_t>(end_b.size() + end_c.size());
    EXPECT_EQ(row->TxBytes, sent);
    EXPECT_EQ(row->RxBytes, static_cast<int64_t>(end_a.size()));
    // The same totals must also reach the node record, together with the loopback address it last
    // connected from.
    auto stored = store->GetNode(a.node.ID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->TxBytes, sent);
    EXPECT_EQ(stored->RxBytes, static_cast<int64_t>(end_a.size()));
    EXPECT_EQ(stored->LastIP, "127.0.0.1");
}

TEST_F(RelayTest, LargeAndFragmentedFramesArriveWhole) {
    Start();
    auto a = Enroll("alpha");
    auto b = Enroll("beta");
    auto ca = Join(a);
    auto cb = Join(b);
    // The byte pattern i*7+3 varies along the payload, so a misplaced or repeated chunk changes
    // the frame and fails the comparison.
    std::string big(500000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
    const auto f1 = RelayClient::Frame(b.node.MAC, a.node.MAC, big);
    const auto f2 = RelayClient::Frame(b.node.MAC, a.node.MAC, big.substr(0, 40000));
    const auto f3 = RelayClient::Frame(b.node.MAC, a.node.MAC, "in pieces");
    ASSERT_TRUE(ca->SendFrame(f1));
    ASSERT_TRUE(ca->SendFrame(f2));
    // f3 goes as WebSocket fragments of 3, 10, 0 and the remaining bytes; the empty fragment must
    // not end or corrupt the message.
    ASSERT_TRUE(ca->SendFragmented({f3.substr(0, 3), f3.substr(3, 10), "", f3.substr(13)}));
    EXPECT_EQ(cb->ReadFrame(), f1);
    EXPECT_EQ(cb->ReadFrame(), f2);
    EXPECT_EQ(cb->ReadFrame(), f3);
}

// A node's writer puts many frames into one write; the server reads in
// chunks that cut frames anywhere, switches a whole chunk before the
// receiver's writer wakes, and the receiver (on the other thread's loop)
// gets every frame whole and in order.
TEST_F(RelayTest, ABurstInOneWriteArrivesWholeAndInOrder) {
    Start();
    RawPair p;
    ASSERT_NO_FATAL_FAILURE(OpenRawPair(p));
    // Bindings to the pair's members, so `a`, `b`, `sender` and `cb` name the pair's own objects.
    auto& [a, b, sender, cb] = p;
    std::vector<std::string> frames;
    std::string burst;
    for (int i = 0; i < 300; ++i) {
        std::string payload = std::to_string(i) + ":";
        // The payload starts with the frame index and is padded to 46 + (i*97) % 1400 bytes (for
        // example i = 1 gives 143), so frame boundaries fall at changing offsets within the
        // server's reads.
        payload.resize(46 + (static_cast<size_t>(i) * 97) % 1400, static_cast<char>('a' + i % 26));
        frames.push_back(RelayClient::Frame(b.node.MAC, a.node.MAC, payload));
        // Each frame is wrapped as a binary WebSocket message (opcode 0x2) and all of them are
        // appended into one write.
        burst += RawNode::Frame(0x2, frames.back());
    }
    ASSERT_GT(burst.size(), size_t{3} * (64 << 10));  // several of the server's reads
    ASSERT_TRUE(sender.Write(burst));
    for (size_t i = 0; i < frames.size(); ++i) {
        auto f = cb->ReadFrame();
        ASSERT_TRUE(f) << i;
        ASSERT_EQ(*f, frames[i]) << i;
    }
}

// An admitted link lives on without its HTTP connection's coroutines (the
// server counts no connection for it); links left idle all wake when
// frames come, each on its own strand, whichever thread's loop it is on.
TEST_F(RelayTest, ManyIdleLinksHoldNoHttpConnectionAndAllWake) {
    Start();
    // Twenty-four links, each checked to wake up below; the count of live serves must match it
    // exactly.
    constexpr int kLinks = 24;
    std::vector<Member> members;
    std::vector<std::unique_ptr<RelayClient>> links;
    for (int i = 0; i < kLinks; ++i) {
        members.push_back(Enroll("idle" + std::to_string(i)));
        links.push_back(Join(members.back()));
    }
    for (const auto& m : members) ASSERT_TRUE(WaitOnline(m.node.ID, true));
    // The server's connection count must drop to zero while all the links stay online, since the
    // hub has taken them over.
    EXPECT_TRUE(testsupport::Eventually([&] { return server->ConnectionCount() == 0; }, 5s, 10ms))
        << server->ConnectionCount() << " HTTP connections still counted";
    EXPECT_EQ(hub->Live().serves.load(), kLinks);

    // every link sends to the next one at once, then each reads its frame
    std::vector<std::string> sent(kLinks);
    for (int i = 0; i < kLinks; ++i) {
        // A ring: link i sends to link i+1 and the last to link 0, so every link both sends and
        // receives once.
        const auto& to = members[(i + 1) % kLinks].node.MAC;
        sent[i] = RelayClient::Frame(to, members[i].node.MAC, "wake " + std::to_string(i));
        ASSERT_TRUE(links[i]->SendFrame(sent[i])) << i;
    }
    for (int i = 0; i < kLinks; ++i) {
        auto f = links[(i + 1) % kLinks]->ReadFrame();
        ASSERT_TRUE(f) << i;
        EXPECT_EQ(*f, sent[i]) << i;
    }
    for (auto& l : links) l->Close();
    // Once every link is closed, the hub's serve and loop counters must both return to zero.
    EXPECT_TRUE(testsupport::Eventually([&] { return hub->Live().serves == 0 && hub->Live().loops == 0; }, 10s, 10ms));
}

// Every message cut in two at every byte: inside the header (its extended
// length and mask key too), and inside the payload. The reader keeps only
// the part of a header or control frame that a read left; all arrive whole.
TEST_F(RelayTest, MessagesCutAtEveryByteArriveWhole) {
    Start();
    RawPair p;
    ASSERT_NO_FATAL_FAILURE(OpenRawPair(p));
    auto& [a, b, sender, cb] = p;
    // 130 bytes of payload: the length takes the 16-bit extended form
    const auto frame = RelayClient::Frame(b.node.MAC, a.node.MAC, std::string(116, 'x'));
    struct Case {
        std::string name;
        std::string wire;
        uint8_t answer_opcode;  // 0: a frame for beta
        std::string answer_part;
    };
    // answer_opcode 0xA expects a WebSocket pong echoing "abc"; 0x1 expects a text reply
    // containing "pong".
    const std::vector<Case> cases = {
        {"frame", RawNode::Frame(0x2, frame), 0, ""},
        {"websocket ping", RawNode::Frame(0x9, "abc"), 0xA, "abc"},
        {"control message", RawNode::Frame(0x1, R"({"t":"ping"})"), 0x1, "\"pong\""},
    };
    for (const auto& c : cases) {
        // Cuts run from 1 to size-1, so both writes are non-empty and every byte boundary of the
        // header and payload is tried.
        for (size_t cut = 1; cut < c.wire.size(); ++cut) {
            ASSERT_TRUE(sender.Write(c.wire.substr(0, cut))) << c.name << " " << cut;
            // no condition to wait for: the pause only makes it likely that
            // the server reads the first part alone
            std::this_thread::sleep_for(1ms);
            ASSERT_TRUE(sender.Write(c.wire.substr(cut))) << c.name << " " << cut;
            if (c.answer_opcode == 0) {
                auto f = cb->ReadFrame();
                ASSERT_TRUE(f) << c.name << " " << cut;
                ASSERT_EQ(*f, frame) << c.name << " " << cut;
            } else {
                // Waits up to 5 s for a reply with that opcode carrying answer_part.
                ASSERT_TRUE(sender.ReadUntil(c.answer_opcode, c.answer_part, 5s)) << c.name << " " << cut;
            }
        }
    }
}

// Malformed JSON, an unknown type and a sysinfo without "sys" must each leave the link open, as
// the ping answered afterwards shows, and must not store a report.
TEST_F(RelayTest, ControlMessages) {
    Start();
    auto a = Enroll("alpha");
    auto ca = Join(a);
    ASSERT_TRUE(ca->SendText("this is not json"));
    ASSERT_TRUE(ca->SendText(R"({"t":"whatever"})"));
    ASSERT_TRUE(ca->SendText(R"({"t":"sysinfo"})"));
    ASSERT_TRUE(ca->SendText(R"({"t":"ping"})"));
    std::optional<RelayClient::Message> pong;
    // Reads past other messages, such as peer lists, until the pong arrives.
    for (;;) {
        pong = ca->Read();
        ASSERT_TRUE(pong);
        if (pong->data.find("\"pong\"") != std::string::npos) break;
    }
    // The pong has the same exact text as the Control encoding test: only "t" and the empty
    // segment.
    EXPECT_EQ(pong->data, R"({"t":"pong","segment":{"id":"","name":"","cidr":"","prefix":0}})");
    EXPECT_FALSE(hub->Stats(segment.ID)[a.node.ID].Sys);

    ASSERT_TRUE(ca->SendText(R"({"t":"sysinfo","sys":{"osName":"Debian 12","memTotal":8000000000,"cpuPct":12.5}})"));
    // The pong acts as a barrier: this relies on one link's messages being handled in order, so
    // the sysinfo has been taken by the time Stats is read.
    ASSERT_TRUE(ca->SendText(R"({"t":"ping"})"));
    ASSERT_TRUE(ca->ReadControl("pong"));
    auto stats = hub->Stats(segment.ID);
    ASSERT_EQ(stats.size(), 1u);
    ASSERT_TRUE(stats[a.node.ID].Sys);
    EXPECT_EQ(stats[a.node.ID].Sys->OSName, "Debian 12");
    EXPECT_EQ(stats[a.node.ID].Sys->MemTotal, 8000000000u);
    EXPECT_GT(stats[a.node.ID].ConnectedAt, 0);
    EXPECT_TRUE(hub->Stats("nosuchsegment").empty());

    // forward requests reach only live links
    EXPECT_TRUE(hub->RequestForward(segment.ID, a.node.ID, "sess-1", 22));
    auto fw = ca->ReadControl("forward");
    ASSERT_TRUE(fw);
    EXPECT_EQ(fw->Session, "sess-1");
    EXPECT_EQ(fw->Port, 22);
    // An unknown node and an unknown segment both give false, and nothing is sent.
    EXPECT_FALSE(hub->RequestForward(segment.ID, "0000000000000000", "sess-2", 22));
    EXPECT_FALSE(hub->RequestForward("nosuchsegment", a.node.ID, "sess-2", 22));
}

TEST_F(RelayTest, NewerLinkReplacesOlder) {
    Start();
    auto a = Enroll("alpha");
    auto b = Enroll("beta");
    auto cb = Join(b);
    auto old_link = Join(a);
    auto new_link = Join(a);
    // The new link's greeting is read before looking at the old one, so the replacement has taken
    // effect.
    ASSERT_TRUE(new_link->ReadControl("peers"));

    auto bye = old_link->ReadControl("bye");
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->Reason, "replaced by a newer connection");
    EXPECT_TRUE(old_link->WaitClosed());
    EXPECT_EQ(old_link->closeCode(), 1000);

    // the old link's end leaves the new one in place
    auto rows = store->ListConnections(a.node.ID, 10);
    // Polls for up to 500 × 10 ms until both rows exist and the older one, the back of the
    // newest-first list, is closed.
    for (int i = 0; i < 500 && (rows->size() < 2 || rows->back().DisconnectedAt == 0); ++i) {
        std::this_thread::sleep_for(10ms);
        rows = store->ListConnections(a.node.ID, 10);
    }
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ(rows->back().Reason, "replaced by a newer connection");
    EXPECT_NE(rows->back().DisconnectedAt, 0);
    EXPECT_EQ(rows->front().DisconnectedAt, 0);
    // The replaced link still produces an offline notice with its reason, even though the node
    // stays online through the new link.
    EXPECT_TRUE(notifier.WaitFor("offline alpha office [replaced by a newer connection]"));
    EXPECT_TRUE(hub->Online(segment.ID, a.node.ID));
    // Beta's frame to alpha's MAC must reach the new link.
    const auto f = RelayClient::Frame(a.node.MAC, b.node.MAC, "still there");
    ASSERT_TRUE(cb->SendFrame(f));
    EXPECT_EQ(new_link->ReadFrame(), f);
}

TEST_F(RelayTest, SegmentFull) {
    relay::Hub::Options o;
    // With at most two nodes online, the third is refused with 503 and a plain-text reason before
    // any upgrade.
    o.MaxNodes = 2;
    Start(o);
    auto a = Enroll("alpha");
    auto b = Enroll("beta");
    auto c = Enroll("gamma");
    auto ca = Join(a);
    auto cb = Join(b);
    RelayClient cc;
    ASSERT_FALSE(cc.Connect(port, c.token));
    EXPECT_EQ(cc.refusal().result_int(), 503);
    EXPECT_EQ(cc.refusal().body(), "segment is full\n");
    EXPECT_EQ(cc.refusal()[http::bhttp::field::content_type], "text/plain; charset=utf-8");
    // a member may always replace its own link
    auto again = Join(a);
    EXPECT_TRUE(ca->ReadControl("bye"));
}

// When given, the Origin must match the listener's host and port: another host gives 403, the
// right host on another port gives 403, and only the exact port is accepted.
TEST_F(RelayTest, OriginMustBeTheHost) {
    Start();
    auto a = Enroll("alpha");
    RelayClient foreign;
    RelayClient::Options o;
    o.headers = {{"Origin", "http://evil.example"}};
    ASSERT_FALSE(foreign.Connect(port, a.token, o));
    EXPECT_EQ(foreign.refusal().result_int(), 403);
    EXPECT_FALSE(hub->Online(segment.ID, a.node.ID));

    RelayClient other_port;
    o.headers = {{"Origin", "http://127.0.0.1:1"}};
    ASSERT_FALSE(other_port.Connect(port, a.token, o));
    EXPECT_EQ(other_port.refusal().result_int(), 403);

    o.headers = {{"Origin", "http://127.0.0.1:" + std::to_string(port)}};
    auto same = Join(a, o);
    EXPECT_TRUE(hub->Online(segment.ID, a.node.ID));
}

TEST_F(RelayTest, SilentNodeIsDroppedAfterThePingLimit) {
    relay::Hub::Options o;
    // Pings go every 200 ms and an unanswered ping ends the link after 300 ms; the lively client
    // reads for 1.5 s, about seven intervals, answering each.
    o.PingInterval = 200ms;
    o.PongTimeout = 300ms;
    Start(o);
    auto a = Enroll("alpha");
    auto b = Enroll("beta");
    auto silent = Join(a);
    auto lively = Join(b);
    // the lively one reads (and so answers pings) for several intervals
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) lively->Read(100ms);
    EXPECT_FALSE(lively->closed());
    EXPECT_TRUE(hub->Online(segment.ID, b.node.ID));

    // the silent one answered nothing: its link was closed without a reason
    EXPECT_TRUE(silent->WaitClosed());
    // The silent link ends with a normal close (1000) but with no "bye" message, and with an empty
    // reason in its row and its notice.
    EXPECT_EQ(silent->closeCode(), 1000);
    EXPECT_FALSE(silent->ReadControl("bye", 0ms));
    auto row = ClosedRow(a.node.ID);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Reason, "");
    EXPECT_TRUE(notifier.WaitFor("offline alpha office []"));
}

TEST_F(RelayTest, OversizedMessageEndsTheLink) {
    Start();
    auto a = Enroll("alpha");
    auto ca = Join(a);
    // the server stops reading at the header, so the write itself may fail
    ca->SendFrame(std::string(2 << 20, 'x'));
    EXPECT_TRUE(ca->WaitClosed());
    // 1009 is the WebSocket close code for a message too big to handle.
    EXPECT_EQ(ca->closeCode(), 1009);
    EXPECT_TRUE(notifier.WaitFor("offline alpha office []"));
    EXPECT_TRUE(WaitOnline(a.node.ID, false));
}

TEST_F(RelayTest, SlowReceiverLosesOnlyItsOwnFrames) {
    relay::Hub::Options o;
    // Each receiver's queue holds at most 8 frames. Alpha sends in batches of 4 and beta reads
    // each batch before the next, so beta never falls behind. Gamma never reads, so its queue
    // overflows.
    o.QueueDepth = 8;
    Start(o);
    auto a = Enroll("alpha");
    auto b = Enroll("beta");
    auto c = Enroll("gamma");
    auto ca = Join(a);
    auto cb = Join(b);
    auto stalled = Join(c);
    cb->Forget();
    // gamma reads nothing from here on; alpha floods in small bursts that
    // beta keeps up with
    const int kFrames = 6000;
    const std::string payload(1400, 'p');
    int got_b = 0;
    for (int i = 0; i < kFrames; i += 4) {
        for (int k = 0; k < 4; ++k) {
            ASSERT_TRUE(ca->SendFrame(RelayClient::Frame(kBroadcast, a.node.MAC, payload + std::to_string(i + k))));
        }
        for (int k = 0; k < 4; ++k) {
            auto f = cb->ReadFrame();
            ASSERT_TRUE(f) << "beta stalled at " << i;
            // After the 14-byte header and the 1400 padding bytes comes the frame's index, so this
            // checks both that beta loses nothing and that its frames stay in order.
            EXPECT_EQ(f->substr(14 + 1400), std::to_string(i + k));
            ++got_b;
        }
    }
    EXPECT_EQ(got_b, kFrames);
    int got_c = 0;
    while (stalled->ReadFrame(300ms)) ++got_c;
    // Gamma may still hold whatever its queue and socket kept, but fewer than all 6000 frames.
    EXPECT_LT(got_c, kFrames);
}

TEST_F(RelayTest, WithdrawnAndDisconnected) {
    Start();
    auto a = Enroll("alpha");
    auto b = Enroll("beta");
    auto c = Enroll("gamma");
    auto ca = Join(a);
    auto cb = Join(b);
    auto cc = Join(c);

    // The test goes on only when SetNodeState's result is false; the hub learns of the new state
    // only through Refresh.
    ASSERT_FALSE(store->SetNodeState(b.node.ID, "blocked", "lost laptop"));
    hub->Refresh(segment.ID);
    auto bye = cb->ReadControl("bye");
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->Reason, "access to the segment was withdrawn");
    EXPECT_TRUE(cb->WaitClosed());
    auto row = ClosedRow(b.node.ID);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Reason, "access to the segment was withdrawn");
    // the others' lists no longer hold beta
    for (;;) {
        auto p = ca->ReadControl("peers");
        ASSERT_TRUE(p);
        if (p->Peers.size() == 1) {
            EXPECT_EQ(p->Peers[0].NodeID, c.node.ID);
            break;
        }
    }

    // Disconnect ends one link with the given reason as both its bye and its notice;
    // DisconnectSegment below does the same for every link of a segment.
    hub->Disconnect(segment.ID, a.node.ID, "the node left the segment");
    bye = ca->ReadControl("bye");
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->Reason, "the node left the segment");
    EXPECT_TRUE(ca->WaitClosed());
    EXPECT_EQ(ca->closeCode(), 1000);
    EXPECT_TRUE(notifier.WaitFor("offline alpha office [the node left the segment]"));

    hub->DisconnectSegment(segment.ID, "the segment was deleted");
    bye = cc->ReadControl("bye");
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->Reason, "the segment was deleted");
    EXPECT_TRUE(WaitOnline(c.node.ID, false));
    EXPECT_EQ(hub->OnlineCount(), 0u);
    // a segment without live links: nothing to do
    hub->Refresh(segment.ID);
    hub->Refresh("nosuchsegment");
}

TEST_F(RelayTest, CloseSaysTheServerIsRestarting) {
    Start();
    auto a = Enroll("alpha");
    auto b = Enroll("beta");
    auto ca = Join(a);
    auto cb = Join(b);
    // Close blocks until the links are done, so it runs on its own thread while the clients read
    // their bye.
    std::thread closer([&] { hub->Close(10s); });
    for (auto* cl : {ca.get(), cb.get()}) {
        auto bye = cl->ReadControl("bye");
        ASSERT_TRUE(bye);
        EXPECT_EQ(bye->Reason, "the server is restarting");
        EXPECT_TRUE(cl->WaitClosed());
        EXPECT_EQ(cl->closeCode(), 1000);
    }
    closer.join();  // returns once every link has done its bookkeeping
    auto row = store->ListConnections(a.node.ID, 1);
    ASSERT_TRUE(row);
    ASSERT_EQ(row->size(), 1u);
    EXPECT_EQ(row->front().Reason, "the server is restarting");
    EXPECT_NE(row->front().DisconnectedAt, 0);

    // After Close, new links are refused with 503 and a plain-text reason.
    RelayClient late;
    ASSERT_FALSE(late.Connect(port, a.token));
    EXPECT_EQ(late.refusal().result_int(), 503);
    EXPECT_EQ(late.refusal().body(), "the server is shutting down\n");
    hub->Close(10s);  // a second call returns at once
}

TEST_F(RelayTest, SixthReconnectWarnsOnce) {
    Start();
    auto a = Enroll("alpha");
    // Seven links, each closed only after the previous one's offline notice, so the count in the
    // notice is exact.
    for (int i = 1; i <= 7; ++i) {
        auto cl = Join(a);
        cl->Close();
        EXPECT_TRUE(notifier.WaitFor("offline alpha office []", i));
    }
    EXPECT_TRUE(notifier.WaitFor("flapping alpha office 6 300"));
    // The pause gives a second, unwanted warning time to arrive before the count checks that there
    // is exactly one.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(notifier.CountPrefix("flapping"), 1);
    auto rows = store->ListConnections(a.node.ID, 100);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 7u);
}

TEST_F(RelayTest, RatesAreSampled) {
    relay::Hub::Options o;
    // The queue holds the whole burst of 1000 frames, so nothing is dropped while beta is not yet
    // reading.
    o.QueueDepth = 4096;  // beta reads only after the whole burst
    Start(o);
    auto a = Enroll("alpha");
    auto b = Enroll("beta");
    auto ca = Join(a);
    auto cb = Join(b);
    const std::string payload(1400, 'r');
    const int kFrames = 1000;
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(ca->SendFrame(RelayClient::Frame(b.node.MAC, a.node.MAC, payload)));
    }
    for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(cb->ReadFrame());
    // 1000 frames of 1414 bytes each (1400 payload plus the 14-byte header) make 1,414,000 bytes,
    // so a sample may hold at most 707,000.
    const int64_t total = kFrames * (1400 + 14);
    bool seen = false;
    for (int i = 0; i < 60 && !seen; ++i) {
        auto st = hub->Stats(segment.ID);
        // one or two sampling periods cover the burst, never less than half of it
        if (st[a.node.ID].TxRate > 0) {
            EXPECT_LE(st[a.node.ID].TxRate, total / 2);
            // Beta's receive rate counts only once alpha's send rate has shown up, and `seen`
            // stays true once set.
            seen = st[b.node.ID].RxRate > 0 || seen;
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(seen);
    // quiet again: the rate falls back to zero
    bool quiet = false;
    // Polls for up to 6 s for the send rate to be sampled back to zero.
    for (int i = 0; i < 60 && !quiet; ++i) {
        quiet = hub->Stats(segment.ID)[a.node.ID].TxRate == 0;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(quiet);
}

TEST_F(RelayTest, OverTls) {
    // Runs the same frame, ping and disconnect paths over TLS, with a 100000-byte frame spanning
    // many TLS records.
    Start({}, true);
    auto a = Enroll("alpha");
    auto b = Enroll("beta");
    auto ca = Join(a);
    auto cb = Join(b);
    const auto f = RelayClient::Frame(b.node.MAC, a.node.MAC, std::string(100000, 't'));
    ASSERT_TRUE(ca->SendFrame(f));
    EXPECT_EQ(cb->ReadFrame(), f);
    ASSERT_TRUE(cb->SendText(R"({"t":"ping"})"));
    EXPECT_TRUE(cb->ReadControl("pong"));
    hub->Disconnect(segment.ID, a.node.ID, "bye now");
    auto bye = ca->ReadControl("bye");
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->Reason, "bye now");
    EXPECT_TRUE(ca->WaitClosed());
    EXPECT_EQ(ca->closeCode(), 1000);
}

TEST_F(RelayTest, FloodingNodeStillGetsItsPongAndItsFrames) {
    Start();
    auto a = Enroll("alpha");
    auto b = Enroll("beta");
    RawNode flooder;
    ASSERT_TRUE(flooder.Connect(port, a.token));
    ASSERT_TRUE(flooder.ReadUntil(0x1, "\"hello\"", 5s));
    auto cb = Join(b);

    // Smallest frames to a machine nobody has: the relay has far more to do
    // per byte than the sender, so the socket never runs dry while the
    // flood lasts.
    std::string burst;
    // Each flood frame is a 46-byte payload to a MAC that no member has, so the relay drops every
    // one.
    const auto frame = RawNode::Frame(0x2, RelayClient::Frame("02:00:00:00:00:99", a.node.MAC, std::string(46, 'f')));
    while (burst.size() < (1 << 20)) burst += frame;
    std::atomic<bool> stop{false}, pinged{false}, flooding{true};
    // Keeps writing the 1 MiB burst for up to 10 s. A WebSocket ping goes once, after 300 ms,
    // between two bursts, so it lands between whole frames. `flooding` turns false when the thread
    // stops.
    std::thread sender([&] {
        const auto start = std::chrono::steady_clock::now();
        const auto until = start + 10s;
        while (!stop && std::chrono::steady_clock::now() < until) {
            if (!pinged && std::chrono::steady_clock::now() > start + 300ms) {
                // between whole frames, in the middle of the flood
                if (!flooder.Write(RawNode::Frame(0x9, "still-there"))) break;
                pinged = true;
            }
            if (!flooder.Write(burst)) break;
        }
        flooding = false;
    });
    while (!pinged && flooding) std::this_thread::sleep_for(5ms);
    const auto to_a = RelayClient::Frame(a.node.MAC, b.node.MAC, "for alpha");
    ASSERT_TRUE(cb->SendFrame(to_a));

    bool pong = false, got_frame = false;
    const auto until = std::chrono::steady_clock::now() + 8s;
    while (!(pong && got_frame) && std::chrono::steady_clock::now() < until) {
        auto m = flooder.Read(100ms);
        if (!m) continue;
        // A pong or the frame counts only if it arrives while the flood is still going, so a reply
        // that comes after the flood is over does not pass.
        if (m->opcode == 0xA && m->payload == "still-there") pong = pong || flooding;
        if (m->opcode == 0x2 && m->payload == to_a) got_frame = got_frame || flooding;
    }
    // The sender thread is stopped before any check, so a failed check does not leave it running.
    stop = true;
    sender.join();
    EXPECT_TRUE(pong) << "no pong while the node was sending";
    EXPECT_TRUE(got_frame) << "no frame for the node while it was sending";
}

TEST_F(RelayTest, ClosedSenderReachesNobody) {
    Start();
    auto a = Enroll("alpha");
    auto b = Enroll("beta");
    auto ca = Join(a);
    RawNode blocked;
    ASSERT_TRUE(blocked.Connect(port, b.token));
    ASSERT_TRUE(blocked.ReadUntil(0x1, "\"hello\"", 5s));
    ASSERT_TRUE(WaitOnline(b.node.ID, true));
    // A first broadcast shows that beta's frames do reach alpha before beta is blocked.
    const auto before = RelayClient::Frame(kBroadcast, b.node.MAC, "before");
    ASSERT_TRUE(blocked.Write(RawNode::Frame(0x2, before)));
    EXPECT_EQ(ca->ReadFrame(), before);

    ASSERT_FALSE(store->SetNodeState(b.node.ID, "blocked", "lost laptop"));
    hub->Refresh(segment.ID);
    ASSERT_TRUE(blocked.ReadUntil(0x1, "\"bye\"", 5s));
    // the machine pays no heed and keeps sending, to everyone and to alpha
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(blocked.Write(RawNode::Frame(0x2, RelayClient::Frame(kBroadcast, b.node.MAC, "after"))));
        ASSERT_TRUE(blocked.Write(RawNode::Frame(0x2, RelayClient::Frame(a.node.MAC, b.node.MAC, "after"))));
    }
    EXPECT_FALSE(ca->ReadFrame(700ms));
}

TEST_F(RelayTest, LinkEndingDuringTheKeepAlivesStoreCallEndsAtOnce) {
    relay::Hub::Options o;
    // A 2 s ping interval keeps further pings out of the window in which the test holds the pool.
    o.PingInterval = 2s;
    Start(o);
    auto a = Enroll("alpha");
    RawNode node;
    ASSERT_TRUE(node.Connect(port, a.token));
    ASSERT_TRUE(node.ReadUntil(0x1, "\"hello\"", 5s));
    ASSERT_TRUE(WaitOnline(a.node.ID, true));
    auto ping = node.ReadUntil(0x9, "", 5s);
    ASSERT_TRUE(ping);

    // Every worker busy: the keep-alive's store call after the pong waits
    // in the queue while the link ends.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Two tasks, one per pool thread, hold every worker until `release` is set, so the store call
    // that follows the pong waits in the queue.
    for (int i = 0; i < 2; ++i) asio::post(pool, [released] { released.wait(); });
    ASSERT_TRUE(node.Write(RawNode::Frame(0xA, ping->payload)));
    std::this_thread::sleep_for(200ms);
    // The cut comes while that store call is still queued.
    node.Cut();
    // out of the switch at once, before its loops are done
    EXPECT_TRUE(WaitOnline(a.node.ID, false, 1s));
    std::this_thread::sleep_for(100ms);
    release.set_value();

    // Once the workers are freed, the offline notice and the closed row must each arrive within 1
    // s.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(notifier.WaitFor("offline alpha office []", 1, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    auto row = ClosedRow(a.node.ID, 1s);
    EXPECT_TRUE(row);
}
