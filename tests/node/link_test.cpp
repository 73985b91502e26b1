// The relay link of the client against a stand-in for the server's side of
// the node protocol: a WebSocket listener on loopback that greets, records
// what the client sends, sends frames and controls, refuses, goes silent,
// and asks for a forwarded connection (the server's end of those is not
// built yet; the end-to-end test covers the link against the real server).
// The TAP device is replaced by a SOCK_SEQPACKET socket pair, which keeps
// message boundaries the way a TAP descriptor keeps frames, so these tests
// need no root.

#include "link.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <future>
#include <mutex>
#include <thread>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orblat::node {
namespace {

namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class StandIn {
public:
    struct Msg {
        std::string target;  // the request target of the connection it came on
        bool binary = false;
        std::string data;
        bool closed = false;  // the connection ended (no data)
    };

    StandIn() : acceptor_(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        asio::co_spawn(ioc_, accept(), asio::detached);
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~StandIn() {
        asio::post(ioc_, [this] {
            beast::error_code ec;
            acceptor_.close(ec);
            for (auto& w : all_) beast::get_lowest_layer(*w).close();
        });
        ioc_.stop();
        thread_.join();
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    void Refuse(int status) { refuse_ = status; }
    void Greet(bool on) { greet_ = on; }

    // The next message (or end) from a connection whose target starts with `prefix`.
    std::optional<Msg> Next(const std::string& prefix, std::chrono::milliseconds limit = 5s,
                            std::function<bool(const Msg&)> want = nullptr) {
        std::unique_lock lk(mu_);
        std::optional<Msg> out;
        cv_.wait_for(lk, limit, [&] {
            for (auto it = msgs_.begin(); it != msgs_.end(); ++it) {
                if (it->target.rfind(prefix, 0) == 0 && (!want || want(*it))) {
                    out = *it;
                    msgs_.erase(it);
                    return true;
                }
            }
            return false;
        });
        return out;
    }
    std::optional<proto::Control> NextControl(const std::string& t, std::chrono::milliseconds limit = 5s) {
        auto m = Next("/api/v1/stream", limit, [&](const Msg& m) {
            if (m.binary || m.closed) return false;
            auto c = proto::Decode<proto::Control>(m.data);
            return c && c->T == t;
        });
        if (!m) return std::nullopt;
        return *proto::Decode<proto::Control>(m->data);
    }

    int Connections(const std::string& prefix) {
        std::lock_guard lk(mu_);
        int n = 0;
        for (const auto& t : targets_) n += t.rfind(prefix, 0) == 0;
        return n;
    }
    bool WaitConnections(const std::string& prefix, int n, std::chrono::milliseconds limit = 10s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (Connections(prefix) >= n) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::string Authorization() {
        std::lock_guard lk(mu_);
        return authorization_;
    }
    std::string LastTarget(const std::string& prefix) {
        std::lock_guard lk(mu_);
        for (auto it = targets_.rbegin(); it != targets_.rend(); ++it) {
            if (it->rfind(prefix, 0) == 0) return *it;
        }
        return {};
    }

    // Sends on the newest connection whose target starts with `prefix`, in
    // the order asked (one write at a time per connection).
    void Send(const std::string& prefix, bool binary, std::string data) {
        asio::post(ioc_, [this, prefix, binary, data = std::move(data)]() mutable {
            if (auto w = newest(prefix)) enqueue(w, binary, std::move(data));
        });
    }
    void SendControl(const proto::Control& c) { Send("/api/v1/stream", false, proto::Encode(c)); }
    void Close(const std::string& prefix) {
        asio::post(ioc_, [this, prefix] {
            if (auto w = newest(prefix)) {
                asio::co_spawn(
                    ioc_, [w]() -> asio::awaitable<void> { co_await w->async_close(websocket::close_code::normal, kTuple); },
                    asio::detached);
            }
        });
    }

private:
    using Ws = websocket::stream<beast::tcp_stream>;

    // On the I/O thread: every write to a connection goes through its queue.
    void enqueue(const std::shared_ptr<Ws>& w, bool binary, std::string data) {
        auto& q = outbox_[w.get()];
        q.emplace_back(binary, std::move(data));
        if (q.size() > 1) return;  // the running drain takes it
        asio::co_spawn(
            ioc_,
            [this, w]() -> asio::awaitable<void> {
                auto& q = outbox_[w.get()];
                while (!q.empty()) {
                    w->binary(q.front().first);
                    co_await w->async_write(asio::buffer(q.front().second), kTuple);
                    q.pop_front();
                }
            },
            asio::detached);
    }

    std::shared_ptr<Ws> newest(const std::string& prefix) {
        for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
            if (it->first.rfind(prefix, 0) == 0) return it->second;
        }
        return nullptr;
    }

    asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, s] = co_await acceptor_.async_accept(kTuple);
            if (ec) co_return;
            asio::co_spawn(ioc_, serve(std::move(s)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket s) {
        beast::flat_buffer buf;
        http::request<http::string_body> req;
        beast::tcp_stream stream(std::move(s));
        auto [ec, n] = co_await http::async_read(stream, buf, req, kTuple);
        if (ec) co_return;
        const std::string target(req.target());
        {
            std::lock_guard lk(mu_);
            targets_.push_back(target);
            authorization_ = std::string(req[http::field::authorization]);
        }
        if (refuse_ && target.rfind("/api/v1/stream", 0) == 0) {
            http::response<http::string_body> res{static_cast<http::status>(refuse_.load()), 11};
            res.set(http::field::content_type, "application/json; charset=utf-8");
            res.body() = R"({"error":"this node has not been approved"})";
            res.prepare_payload();
            co_await http::async_write(stream, res, kTuple);
            co_return;
        }
        auto w = std::make_shared<Ws>(std::move(stream));
        all_.push_back(w);
        auto [aec] = co_await w->async_accept(req, kTuple);
        if (aec) co_return;
        open_.emplace_back(target, w);
        if (target.rfind("/api/v1/stream", 0) == 0 && greet_) {
            proto::Control hello;
            hello.T = "hello";
            hello.Segment = {"0123456789abcdef", "Lab", "10.213.40.0/24", 0};
            hello.MAC = "02:00:00:00:00:01";
            hello.Address = "10.213.40.1";
            hello.MTU = 1400;
            // through the outbox too: Beast allows one write in flight
            enqueue(w, false, proto::Encode(hello));
        }
        beast::flat_buffer in;
        for (;;) {
            auto [rec, rn] = co_await w->async_read(in, kTuple);
            Msg m{target, w->got_binary(), beast::buffers_to_string(in.data()), static_cast<bool>(rec)};
            if (rec) m.data.clear();
            in.consume(in.size());
            {
                std::lock_guard lk(mu_);
                msgs_.push_back(std::move(m));
            }
            cv_.notify_all();
            if (rec) break;
        }
        for (auto it = open_.begin(); it != open_.end(); ++it) {
            if (it->second == w) {
                open_.erase(it);
                break;
            }
        }
    }

    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<int> refuse_{0};
    std::atomic<bool> greet_{true};
    // On the I/O thread only:
    std::vector<std::pair<std::string, std::shared_ptr<Ws>>> open_;
    std::vector<std::shared_ptr<Ws>> all_;
    std::map<Ws*, std::deque<std::pair<bool, std::string>>> outbox_;

    std::mutex mu_;  // guards msgs_, targets_, authorization_
    std::condition_variable cv_;
    std::deque<Msg> msgs_;
    std::vector<std::string> targets_;
    std::string authorization_;
};

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, tap_), 0);
        url_ = *ParseServerURL("http://127.0.0.1:" + std::to_string(server_.port()));
        opts_.PingInterval = 1s;
        opts_.SysInfoInterval = 60s;
        opts_.BackoffMax = 1s;
    }
    void TearDown() override {
        if (link_) link_->Stop();
        ::close(tap_[0]);
        ::close(tap_[1]);
    }

    void StartLink() {
        Link::Events ev;
        ev.hello = [this](const proto::Control& c) { note("hello " + c.Address); };
        ev.bye = [this](const std::string& reason) { note("bye " + reason); };
        ev.refused = [this](int status, const std::string& answer) { note("refused " + std::to_string(status) + " " + answer); };
        link_ = std::make_unique<Link>(url_, nullptr, "node-token", tap_[0], nullptr, log_, std::move(ev), opts_);
        link_->Start();
    }

    void note(std::string e) {
        {
            std::lock_guard lk(mu_);
            events_.push_back(std::move(e));
        }
        cv_.notify_all();
    }
    bool WaitEvent(const std::string& e, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return std::find(events_.begin(), events_.end(), e) != events_.end(); });
    }

    // A frame from the machine, as the TAP device would hand it over.
    void FromMachine(const std::string& frame) {
        ASSERT_EQ(::send(tap_[1], frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
    }
    // The next frame given to the machine.
    std::optional<std::string> ToMachine(std::chrono::milliseconds limit = 5s) {
        pollfd p{tap_[1], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        char buf[70000];
        const ssize_t n = ::recv(tap_[1], buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<size_t>(n));
    }

    static std::string Frame(size_t size, char fill) {
        std::string f = std::string("\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00", 14);
        f.resize(size, fill);
        return f;
    }

    StandIn server_;
    ServerURL url_;
    Link::Options opts_;
    log::Logger log_{log::Level::Error};
    int tap_[2] = {-1, -1};
    std::unique_ptr<Link> link_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

TEST_F(LinkTest, PumpsWholeFramesBothWaysAndSpeaksTheProtocol) {
    StartLink();
    ASSERT_TRUE(WaitEvent("hello 10.213.40.1"));
    EXPECT_EQ(server_.Authorization(), "Bearer node-token");

    // Statistics right after the greeting, then pings.
    auto info = server_.NextControl("sysinfo");
    ASSERT_TRUE(info);
    ASSERT_TRUE(info->Sys);
    EXPECT_GT(info->Sys->MemTotal, 0u);
    EXPECT_FALSE(info->Sys->OSName.empty());
    ASSERT_TRUE(server_.NextControl("ping", 5s));

    // Machine -> server: one message per frame, unaltered; a runt is not sent.
    FromMachine(std::string(13, 'x'));
    for (size_t size : {14u, 60u, 1514u, 9000u}) {
        const std::string f = Frame(size, static_cast<char>('a' + size % 26));
        FromMachine(f);
        auto m = server_.Next("/api/v1/stream", 5s, [](const StandIn::Msg& m) { return m.binary; });
        ASSERT_TRUE(m) << size;
        EXPECT_EQ(m->data, f) << size;
    }

    // Server -> machine: frames go into the device whole; runts and text do not.
    server_.Send("/api/v1/stream", true, std::string(10, 'r'));
    server_.Send("/api/v1/stream", false, "not a control at all");
    for (size_t size : {14u, 1514u}) {
        const std::string f = Frame(size, 'z');
        server_.Send("/api/v1/stream", true, f);
        auto got = ToMachine();
        ASSERT_TRUE(got) << size;
        EXPECT_EQ(*got, f);
    }
    EXPECT_FALSE(ToMachine(300ms));
}

// Frames come and go in bursts: a burst larger than the link's queue leaves
// whole and in order, and a burst from the server that spans many reads
// (frames cut at read boundaries) reaches the machine whole and in order.
TEST_F(LinkTest, BurstsKeepFramesWholeAndInOrder) {
    opts_.QueueDepth = 8;
    StartLink();
    ASSERT_TRUE(WaitEvent("hello 10.213.40.1"));
    constexpr int kFrames = 100;
    auto numbered = [](int i) {
        std::string f = Frame(60 + static_cast<size_t>(i) * 13, static_cast<char>('a' + i % 26));
        f.replace(14, 4, std::to_string(1000 + i));
        return f;
    };
    for (int i = 0; i < kFrames; ++i) {
        const std::string f = numbered(i);
        pollfd p{tap_[1], POLLOUT, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        FromMachine(f);
    }
    for (int i = 0; i < kFrames; ++i) {
        auto m = server_.Next("/api/v1/stream", 5s, [](const StandIn::Msg& m) { return m.binary; });
        ASSERT_TRUE(m) << i;
        ASSERT_EQ(m->data, numbered(i)) << i;
    }

    // as many as the stand-in device's socket buffer holds without a reader
    constexpr int kBack = 60;
    for (int i = 0; i < kBack; ++i) server_.Send("/api/v1/stream", true, Frame(1400, static_cast<char>(i)));
    for (int i = 0; i < kBack; ++i) {
        auto got = ToMachine();
        ASSERT_TRUE(got) << i;
        ASSERT_EQ(*got, Frame(1400, static_cast<char>(i))) << i;
    }
}

TEST_F(LinkTest, FarewellThenReconnects) {
    StartLink();
    ASSERT_TRUE(WaitEvent("hello 10.213.40.1"));
    ASSERT_TRUE(server_.NextControl("sysinfo"));
    proto::Control bye;
    bye.T = "bye";
    bye.Reason = "the server is restarting";
    server_.SendControl(bye);
    server_.Close("/api/v1/stream");
    EXPECT_TRUE(WaitEvent("bye the server is restarting"));
    EXPECT_TRUE(server_.WaitConnections("/api/v1/stream", 2));
    // The new link carries frames again.
    ASSERT_TRUE(server_.NextControl("sysinfo"));
    const std::string f = Frame(100, 'q');
    FromMachine(f);
    auto m = server_.Next("/api/v1/stream", 5s, [](const StandIn::Msg& m) { return m.binary; });
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, f);
}

TEST_F(LinkTest, ASilentServerIsDropped) {
    opts_.Silence = 2s;
    server_.Greet(false);
    StartLink();
    ASSERT_TRUE(server_.WaitConnections("/api/v1/stream", 1));
    // Pings go out but nothing comes back: the client gives the link up and dials again.
    EXPECT_TRUE(server_.WaitConnections("/api/v1/stream", 2, 10s));
    auto ended = server_.Next("/api/v1/stream", 1s, [](const StandIn::Msg& m) { return m.closed; });
    EXPECT_TRUE(ended);
}

TEST_F(LinkTest, RefusalsAreReportedAndRetried) {
    server_.Refuse(403);
    StartLink();
    EXPECT_TRUE(WaitEvent("refused 403 this node has not been approved"));
    EXPECT_TRUE(server_.WaitConnections("/api/v1/stream", 2, 5s));
}

TEST_F(LinkTest, StopClosesPolitely) {
    StartLink();
    ASSERT_TRUE(WaitEvent("hello 10.213.40.1"));
    link_->Stop();
    auto ended = server_.Next("/api/v1/stream", 5s, [](const StandIn::Msg& m) { return m.closed; });
    EXPECT_TRUE(ended);
    link_.reset();
}

TEST_F(LinkTest, StopDoesNotWaitForADialThatHangs) {
    // A listener that never accepts: the TCP connect succeeds, the WebSocket
    // upgrade gets no answer until the dial's own deadline.
    asio::io_context ioc;
    tcp::acceptor mute(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    url_ = *ParseServerURL("http://127.0.0.1:" + std::to_string(mute.local_endpoint().port()));
    opts_.DialTimeout = 60s;
    StartLink();
    std::this_thread::sleep_for(300ms);
    const auto started = std::chrono::steady_clock::now();
    link_->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    link_.reset();
}

TEST_F(LinkTest, ForwardJoinsALocalPortToTheServer) {
    // The machine's own service: reads what comes, answers, then hangs up.
    asio::io_context local_ioc;
    tcp::acceptor local(local_ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const int port = local.local_endpoint().port();
    std::promise<std::string> seen;
    std::thread service([&] {
        tcp::socket s(local_ioc);
        beast::error_code ec;
        local.accept(s, ec);
        if (ec) {
            seen.set_value("accept: " + ec.message());
            return;
        }
        std::string got(13, '\0');
        asio::read(s, asio::buffer(got), ec);
        seen.set_value(got);
        asio::write(s, asio::buffer(std::string("answer from the machine")), ec);
        s.shutdown(tcp::socket::shutdown_send, ec);
        char c;
        s.read_some(asio::buffer(&c, 1), ec);  // until the server's end closes
    });

    StartLink();
    ASSERT_TRUE(WaitEvent("hello 10.213.40.1"));
    proto::Control fwd;
    fwd.T = "forward";
    fwd.Session = "s+1/x=";
    fwd.Port = port;
    server_.SendControl(fwd);

    ASSERT_TRUE(server_.WaitConnections("/api/v1/forward", 1));
    EXPECT_EQ(server_.LastTarget("/api/v1/forward"), "/api/v1/forward?session=s%2B1%2Fx%3D");
    EXPECT_EQ(server_.Authorization(), "Bearer node-token");
    server_.Send("/api/v1/forward", true, "hello machine");
    auto f = seen.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), "hello machine");
    std::string answer;
    for (;;) {
        auto m = server_.Next("/api/v1/forward", 5s);
        ASSERT_TRUE(m);
        if (m->closed) break;
        EXPECT_TRUE(m->binary);
        answer += m->data;
    }
    // The machine hung up: the forwarded WebSocket ended after the whole answer.
    EXPECT_EQ(answer, "answer from the machine");
    service.join();

    // A port nobody listens on: no connection back.
    tcp::acceptor gone(local_ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    fwd.Port = gone.local_endpoint().port();
    gone.close();
    fwd.Session = "s2";
    server_.SendControl(fwd);
    // Unusable requests are ignored.
    fwd.Session = "";
    server_.SendControl(fwd);
    fwd.Session = "s3";
    fwd.Port = 70000;
    server_.SendControl(fwd);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(server_.Connections("/api/v1/forward"), 1);
    // The link itself is untouched.
    ASSERT_TRUE(server_.NextControl("ping", 5s));
}

}  // namespace
}  // namespace orblat::node
