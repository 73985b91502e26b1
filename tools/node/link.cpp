#include "link.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <cctype>

namespace orblat::node {

namespace {

using clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The largest frame a TAP device hands over (a 64 KiB packet with its
// Ethernet, VLAN and virtio headers), with room to spare.
constexpr size_t kFrameBuffer = 65536 + 256;
// The TAP reader stops when this much waits for the writer.
constexpr size_t kMaxQueued = 2 << 20;
// The server never sends more than a frame or a short control; a megabyte
// matches its own limit for what nodes send.
constexpr size_t kLinkReadLimit = 1 << 20;
// The server's stream is read in chunks of this size: many frames a read.
constexpr size_t kReadChunk = 128 << 10;
constexpr auto kCloseWait = std::chrono::seconds(2);
constexpr auto kLocalConnectWait = std::chrono::seconds(10);

std::string encodeQuery(std::string_view v) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : v) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace

// One forwarded connection: a local TCP connection joined to a WebSocket.
struct Link::Forward {
    std::unique_ptr<WsConn> ws;
    std::optional<tcp::socket> sock;
    void Abort() {
        if (ws) ws->Abort();
        beast::error_code ec;
        if (sock) sock->close(ec);
    }
};

Link::Link(ServerURL url, std::shared_ptr<asio::ssl::context> tls, std::string token, int tap_fd,
           std::shared_ptr<Netns> ns, const log::Logger& log, Events events, Options opts)
    : url_(std::move(url)),
      tls_(std::move(tls)),
      token_(std::move(token)),
      tap_fd_(tap_fd),
      ns_(std::move(ns)),
      log_(log),
      events_(std::move(events)),
      opts_(opts),
      wake_(ioc_),
      space_(ioc_),
      tick_(ioc_),
      finished_(ioc_),
      retry_(ioc_) {}

Link::~Link() { Stop(); }

void Link::Start() {
    if (thread_.joinable()) return;
    ioc_.restart();
    stopping_ = false;
    const int fd = ::dup(tap_fd_);
    if (fd < 0) {
        log_.error("could not use the TAP device", {{"err", std::strerror(errno)}});
        return;
    }
    tap_.emplace(ioc_, fd);
    asio::co_spawn(ioc_, tapReader(), asio::detached);
    asio::co_spawn(ioc_, connectLoop(), asio::detached);
    std::promise<void> done;
    ran_dry_ = done.get_future();
    thread_ = std::thread([this, done = std::move(done)]() mutable {
        ioc_.run();
        done.set_value();
    });
}

void Link::Stop() {
    if (!thread_.joinable()) return;
    // Told to stop, every coroutine ends by itself after a polite close. A
    // dial or a write into a server that stopped reading has no such end,
    // so past a short grace the I/O context is stopped under them.
    asio::post(ioc_, [this] { requestStop(); });
    if (ran_dry_.wait_for(kCloseWait + std::chrono::seconds(1)) != std::future_status::ready) {
        log_.debug("the relay link did not close in time; dropping it");
        ioc_.stop();
    }
    thread_.join();
    tap_.reset();
}

void Link::requestStop() {
    stopping_ = true;
    retry_.cancel();
    beast::error_code ec;
    if (tap_) tap_->close(ec);
    space_.cancel();
    for (const auto& f : forwards_) f->Abort();
    if (alive_) {
        wake_.cancel();  // the writer closes the connection politely
    }
}

asio::awaitable<void> Link::sleep(clock::duration d) {
    retry_.expires_after(d);
    co_await retry_.async_wait(kTuple);
}

asio::awaitable<void> Link::connectLoop() {
    auto backoff = std::chrono::seconds(1);
    const std::string target = url_.Target("/api/v1/stream");
    while (!stopping_) {
        log_.debug("connecting the relay link", {{"server", url_.String()}});
        StreamDialResult d = co_await DialStream(url_, tls_.get(), target, token_, opts_.DialTimeout);
        if (stopping_) break;
        if (d.conn) {
            const auto started = clock::now();
            bye_reason_.clear();
            rx_bytes_ = tx_bytes_ = 0;
            large_sent_ = split_sent_ = large_received_ = unsplittable_ = 0;
            log_.info("relay link connected", {{"server", url_.String()}});
            co_await session(*d.conn, std::move(d.early));
            const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(clock::now() - started);
            log_.info("relay link closed", {{"seconds", static_cast<int64_t>(lasted.count())},
                                            {"rx", rx_bytes_},
                                            {"tx", tx_bytes_},
                                            {"largeSent", large_sent_},
                                            {"split", split_sent_},
                                            {"largeReceived", large_received_},
                                            {"unsplittable", unsplittable_},
                                            {"reason", bye_reason_}});
            if (events_.closed) events_.closed();
            // A link that held for a while was no flapping: start again from short waits.
            if (lasted >= std::chrono::seconds(60)) backoff = std::chrono::seconds(1);
        } else if (d.status != 0) {
            log_.warn("the server refused the relay link", {{"status", d.status}, {"err", d.answer}});
            if (events_.refused) events_.refused(d.status, d.answer);
        } else {
            log_.warn("the server cannot be reached", {{"server", url_.String()}, {"err", d.err}});
        }
        if (stopping_) break;
        log_.info("reconnecting", {{"seconds", static_cast<int64_t>(backoff.count())}});
        co_await sleep(backoff);
        backoff = std::min(backoff * 2, opts_.BackoffMax);
    }
    // Nothing else will run: let the I/O context run dry.
    for (const auto& f : forwards_) f->Abort();
}

asio::awaitable<void> Link::session(ByteStream& c, std::string early) {
    conn_ = &c;
    alive_ = true;
    close_sent_ = close_seen_ = false;
    loops_ = 2;
    out_.clear();
    out_frames_ = out_payload_ = 0;
    last_rx_ = clock::now();
    last_sysinfo_ = {};
    auto loop_done = [this](std::exception_ptr) {
        if (--loops_ == 0) finished_.cancel();
    };
    asio::co_spawn(ioc_, writer(c), loop_done);
    asio::co_spawn(ioc_, pinger(), loop_done);
    co_await reader(c, std::move(early));
    if (alive_ && close_seen_) {
        // The server closed: our answering close goes out before the
        // connection does, within a short wait.
        asio::steady_timer guard(ioc_);
        guard.expires_after(kCloseWait);
        guard.async_wait([this](const beast::error_code& ec) {
            if (!ec) endSession();
        });
        wakeWriter();
        while (loops_ > 1 && alive_) {
            finished_.expires_at(clock::time_point::max());
            co_await finished_.async_wait(kTuple);
        }
        guard.cancel();
    }
    endSession();
    while (loops_ > 0) {
        finished_.expires_at(clock::time_point::max());
        co_await finished_.async_wait(kTuple);
    }
    conn_ = nullptr;
    out_.clear();
    sending_.clear();
    out_frames_ = out_payload_ = 0;
    space_.cancel();
}

void Link::endSession() {
    if (!alive_) return;
    alive_ = false;
    if (conn_) conn_->Abort();
    wake_.cancel();
    tick_.cancel();
    space_.cancel();
    finished_.cancel();
}

// What the server's stream carries, as the frame reader hands it over.
struct Link::FrameSink final : wsf::Reader::Sink {
    explicit FrameSink(Link& l) : link(l) {}
    void message(uint8_t opcode, const uint8_t* p, size_t n) override {
        if (opcode == wsf::kBinary) {
            link.rx_bytes_ += n;
            link.deliverFrame(p, n);
        } else {
            link.handleControl(std::string_view(reinterpret_cast<const char*>(p), n));
        }
    }
    void control(uint8_t opcode, const uint8_t* p, size_t n) override {
        if (opcode == wsf::kPing) {
            link.enqueue(wsf::kPong, p, n);
        } else if (opcode == wsf::kClose) {
            link.close_seen_ = true;
            // answer with the server's own code, as the protocol asks
            if (!link.close_sent_) {
                link.enqueue(wsf::kClose, p, std::min<size_t>(n, 2));
                link.close_sent_ = true;
            }
        }
    }
    Link& link;
};

asio::awaitable<void> Link::reader(ByteStream& c, std::string early) {
    wsf::Reader frames(kLinkReadLimit);
    FrameSink sink(*this);
    if (!early.empty()) {
        last_rx_ = clock::now();
        if (!frames.feed(reinterpret_cast<const uint8_t*>(early.data()), early.size(), sink)) co_return;
    }
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kReadChunk]);
    while (alive_ && !close_seen_) {
        auto [ec, n] = co_await c.ReadSome(buf.get(), kReadChunk);
        if (ec) {
            if (alive_ && !stopping_ && !close_sent_) log_.debug("relay link read ended", {{"err", ec.message()}});
            co_return;
        }
        last_rx_ = clock::now();
        if (!frames.feed(buf.get(), n, sink)) {
            log_.debug("the server's stream broke the WebSocket protocol", {{"code", frames.closeCode()}});
            co_return;
        }
    }
}

void Link::wakeWriter() {
    if (writer_waiting_) wake_.cancel();
}

asio::awaitable<void> Link::writer(ByteStream& c) {
    asio::steady_timer guard(ioc_);
    while (alive_) {
        if (stopping_ && !close_sent_) {
            // A polite close, bounded: the server may be gone already.
            const uint8_t code[2] = {0x03, 0xE8};  // 1000
            enqueue(wsf::kClose, code, sizeof code);
            close_sent_ = true;
            guard.expires_after(kCloseWait);
            guard.async_wait([this](const beast::error_code& ec) {
                if (!ec) endSession();
            });
        }
        if (out_.empty()) {
            if (close_sent_ && close_seen_) break;  // the closing handshake is complete
            writer_waiting_ = true;
            wake_.expires_at(clock::time_point::max());
            co_await wake_.async_wait(kTuple);
            writer_waiting_ = false;
            continue;
        }
        // Everything queued goes out in one write; the TAP reader fills the
        // other buffer meanwhile.
        sending_.swap(out_);
        const uint64_t payload = out_payload_;
        out_frames_ = out_payload_ = 0;
        space_.cancel();
        auto ec = co_await c.WriteAll(sending_.data(), sending_.size());
        sending_.clear();
        if (ec) {
            if (alive_ && !stopping_) log_.debug("relay link write failed", {{"err", ec.message()}});
            break;
        }
        tx_bytes_ += payload;
    }
    guard.cancel();
    endSession();
}
asio::awaitable<void> Link::pinger() {
    while (alive_) {
        tick_.expires_after(opts_.PingInterval);
        co_await tick_.async_wait(kTuple);
        if (!alive_) co_return;
        if (clock::now() - last_rx_ > opts_.Silence) {
            log_.warn("the server stopped answering; dropping the relay link");
            endSession();
            co_return;
        }
        proto::Control ping;
        ping.T = std::string(proto::kPing);
        sendControl(ping);
        if (clock::now() - last_sysinfo_ >= opts_.SysInfoInterval) {
            proto::Control c;
            c.T = std::string(proto::kSysinfo);
            c.Sys = sampler_.Sample();
            sendControl(c);
            last_sysinfo_ = clock::now();
        }
    }
}

void Link::enqueue(uint8_t opcode, const void* data, size_t size) {
    if (!alive_ || close_sent_) return;  // nothing may follow our close frame
    wsf::AppendFrame(out_, opcode, data, size, masks_.next());
    if (opcode == wsf::kBinary) {
        ++out_frames_;
        out_payload_ += size;
    }
    wakeWriter();
}

void Link::sendControl(const proto::Control& c) {
    const std::string text = proto::Encode(c);
    enqueue(wsf::kText, text.data(), text.size());
}

void Link::handleControl(std::string_view text) {
    auto decoded = proto::Decode<proto::Control>(text);
    if (!decoded) {
        log_.debug("ignored a relay message that is not a control record");
        return;
    }
    const proto::Control& c = *decoded;
    if (c.T == proto::kHello) {
        log_.info("joined the segment", {{"segment", c.Segment.Name}, {"address", c.Address}, {"mac", c.MAC}});
        // A new link: whoever takes large frames says so again.
        own_mac_ = ParseMAC(c.MAC);
        peers_.Clear();
        announce(MacAddress{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, true);
        if (events_.hello) events_.hello(c);
        proto::Control info;
        info.T = std::string(proto::kSysinfo);
        info.Sys = sampler_.Sample();
        sendControl(info);
        last_sysinfo_ = clock::now();
    } else if (c.T == proto::kPeers) {
        int online = 0;
        for (const auto& p : c.Peers) online += p.Online ? 1 : 0;
        log_.debug("peers", {{"count", static_cast<int64_t>(c.Peers.size())}, {"online", online}});
        // Someone came, went or came back: every peer confirms again before
        // it gets large frames.
        std::vector<MacAddress> present;
        for (const auto& p : c.Peers) {
            if (auto mac = ParseMAC(p.MAC); mac && p.Online) present.push_back(*mac);
        }
        peers_.Changed(present);
    } else if (c.T == proto::kBye) {
        bye_reason_ = c.Reason;
        log_.info("the server is closing the relay link", {{"reason", c.Reason}});
        if (events_.bye) events_.bye(c.Reason);
    } else if (c.T == proto::kForward) {
        if (c.Session.empty() || c.Port < 1 || c.Port > 65535) {
            log_.warn("ignored a forward request without a session or a usable port", {{"port", c.Port}});
            return;
        }
        asio::co_spawn(ioc_, forward(c.Session, c.Port), asio::detached);
    }
    // "pong" and anything unknown: the read itself was the sign of life.
}

void Link::deliverFrame(const void* data, size_t size) {
    if (size < 14) return;
    const auto* f = static_cast<const uint8_t*>(data);
    if (ownFrame(f, size)) return;
    writeDevice(f, size);
}

void Link::writeDevice(const uint8_t* frame, size_t size) {
    ssize_t r;
    if (opts_.LargeFrames) {
        static const uint8_t kPlain[gso::kVnetHeaderSize] = {};  // nothing to finish, nothing to split
        iovec iov[2] = {{const_cast<uint8_t*>(kPlain), sizeof kPlain}, {const_cast<uint8_t*>(frame), size}};
        r = ::writev(tap_fd_, iov, 2);
    } else {
        r = ::write(tap_fd_, frame, size);
    }
    // A TAP write injects the frame whole or not at all; a device that is
    // down or busy drops it, as a network card would.
    if (r < 0 && errno != EAGAIN && errno != EIO) {
        log_.debug("could not hand a frame to the TAP device", {{"err", std::strerror(errno)}});
    }
}

// Split frames go to the server one by one.
struct Link::SplitSink final : gso::SegmentSink {
    explicit SplitSink(Link& l) : link(l) {}
    void segment(const uint8_t* p, size_t n) override { link.enqueue(wsf::kBinary, p, n); }
    Link& link;
};

// Split frames go into the device one by one.
struct Link::DeviceSink final : gso::SegmentSink {
    explicit DeviceSink(Link& l) : link(l) {}
    void segment(const uint8_t* p, size_t n) override { link.writeDevice(p, n); }
    Link& link;
};

bool Link::ownFrame(const uint8_t* f, size_t n) {
    switch (large::KindOf(f, n)) {
        case large::Kind::None:
            return false;
        case large::Kind::Announcement: {
            if (!opts_.LargeFrames) return true;
            const auto a = large::ParseAnnouncement(f, n);
            MacAddress from;
            std::memcpy(from.data(), f + 6, 6);
            if (!a || (from[0] & 1)) return true;
            if (peers_.Heard(from, *a, clock::now())) {
                log_.debug("a peer takes large frames", {{"mac", FormatMAC(from)}});
            }
            if (a->answer_me) announce(from, false);
            return true;
        }
        case large::Kind::LargeFrame: {
            const auto u = large::Unwrap(f, n);
            if (!u) return true;
            ++large_received_;
            const uint8_t type[2] = {static_cast<uint8_t>(u->ether_type >> 8), static_cast<uint8_t>(u->ether_type)};
            if (opts_.LargeFrames) {
                // The device takes it whole; its kernel checks the headers.
                uint8_t vh[gso::kVnetHeaderSize];
                gso::WriteVnetHeader(u->vnet, vh);
                iovec iov[4] = {{vh, sizeof vh},
                                {const_cast<uint8_t*>(f), 12},
                                {const_cast<uint8_t*>(type), 2},
                                {const_cast<uint8_t*>(u->rest), u->rest_len}};
                if (::writev(tap_fd_, iov, 4) < 0 && errno != EAGAIN && errno != EIO) {
                    log_.debug("could not hand a large frame to the TAP device", {{"err", std::strerror(errno)}});
                }
                return true;
            }
            // A device without offloads gets it split, as a network card would.
            join_buf_.assign(f, f + 12);
            join_buf_.insert(join_buf_.end(), type, type + 2);
            join_buf_.insert(join_buf_.end(), u->rest, u->rest + u->rest_len);
            DeviceSink sink(*this);
            if (!gso::Segment(join_buf_.data(), join_buf_.size(), u->vnet, split_buf_, sink)) ++unsplittable_;
            return true;
        }
    }
    return true;
}

void Link::announce(const MacAddress& to, bool answer_me) {
    if (!opts_.LargeFrames || !own_mac_) return;
    const auto frame = large::BuildAnnouncement(
        to, *own_mac_, {answer_me, large::kTcpV4 | large::kTcpV6, static_cast<uint32_t>(kLinkReadLimit)});
    enqueue(wsf::kBinary, frame.data(), frame.size());
}

void Link::fromDevice(uint8_t* f, size_t n, const gso::VnetHeader& h) {
    if (h.gso_type == gso::kGsoNone) {
        // Small packets travel as plain frames with their checksum finished,
        // whatever the peer takes.
        if ((h.flags & gso::kNeedsChecksum) && !gso::FinishChecksum(f, n, h.csum_start, h.csum_offset)) return;
        enqueue(wsf::kBinary, f, n);
        return;
    }
    const uint8_t needs = large::Needs(h);
    if (needs && !(f[0] & 1)) {
        MacAddress dst;
        std::memcpy(dst.data(), f, 6);
        const auto d = peers_.For(dst, needs, n + large::kHeaderSize, clock::now());
        if (d.ask) announce(dst, true);
        if (d.whole && alive_ && !close_sent_) {
            const auto hdr = large::WrapHeader(h, static_cast<uint16_t>(f[12] << 8 | f[13]));
            wsf::AppendFrame(out_, wsf::kBinary, {{f, 12}, {hdr.data(), hdr.size()}, {f + 14, n - 14}}, masks_.next());
            ++out_frames_;
            out_payload_ += n - 2 + hdr.size();
            ++large_sent_;
            wakeWriter();
            return;
        }
    }
    SplitSink sink(*this);
    if (gso::Segment(f, n, h, split_buf_, sink)) {
        ++split_sent_;
    } else {
        ++unsplittable_;
    }
}

asio::awaitable<void> Link::tapReader() {
    if (!tap_buf_) tap_buf_.reset(new uint8_t[kFrameBuffer]);
    while (!stopping_ && tap_) {
        auto [ec] = co_await tap_->async_wait(asio::posix::stream_descriptor::wait_read, kTuple);
        if (stopping_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        if (ec) {
            log_.warn("reading the TAP device failed", {{"err", ec.message()}});
            co_await pause();
            continue;
        }
        // Every frame the device has ready joins the writer's next write.
        for (;;) {
            while (alive_ && (out_frames_ >= opts_.QueueDepth || out_.size() >= kMaxQueued)) {
                space_.expires_at(clock::time_point::max());
                co_await space_.async_wait(kTuple);
                if (stopping_ || !tap_) co_return;
            }
            const ssize_t n = ::read(tap_->native_handle(), tap_buf_.get(), kFrameBuffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                log_.warn("reading the TAP device failed", {{"err", std::strerror(errno)}});
                co_await pause();
                break;
            }
            const size_t vnet = opts_.LargeFrames ? gso::kVnetHeaderSize : 0;
            if (static_cast<size_t>(n) < vnet + 14 || !alive_) continue;  // no link: the frame is lost, like on an unplugged cable
            if (vnet) {
                fromDevice(tap_buf_.get() + vnet, static_cast<size_t>(n) - vnet, gso::ReadVnetHeader(tap_buf_.get()));
            } else {
                enqueue(wsf::kBinary, tap_buf_.get(), static_cast<size_t>(n));
            }
        }
    }
}

asio::awaitable<void> Link::pause() {
    asio::steady_timer t(ioc_);
    t.expires_after(std::chrono::seconds(1));
    co_await t.async_wait(kTuple);
}

asio::awaitable<void> Link::forward(std::string session_id, int port) {
    auto f = std::make_shared<Forward>();
    forwards_.insert(f);
    struct Unregister {
        Link* link;
        std::shared_ptr<Forward> f;
        ~Unregister() { link->forwards_.erase(f); }
    } unregister{this, f};

    // The port is on this machine: with a namespace, the machine is the
    // namespace, so the socket is made there.
    auto fd = SocketIn(ns_.get(), AF_INET, SOCK_STREAM);
    if (!fd) {
        log_.warn("could not open a forwarded connection", {{"port", port}, {"err", fd.error()}});
        co_return;
    }
    f->sock.emplace(ioc_);
    beast::error_code ec;
    f->sock->assign(tcp::v4(), *fd, ec);
    if (ec) {
        ::close(*fd);
        log_.warn("could not open a forwarded connection", {{"port", port}, {"err", ec.message()}});
        co_return;
    }
    {
        asio::steady_timer guard(ioc_);
        guard.expires_after(kLocalConnectWait);
        guard.async_wait([f](const beast::error_code& e) {
            if (!e) f->Abort();
        });
        auto [cec] = co_await f->sock->async_connect(
            tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), kTuple);
        guard.cancel();
        if (cec || stopping_) {
            log_.warn("could not reach the forwarded port", {{"port", port}, {"err", cec.message()}});
            co_return;
        }
    }
    const std::string target = url_.Target("/api/v1/forward") + "?session=" + encodeQuery(session_id);
    DialResult d = co_await DialWebSocket(url_, tls_.get(), target, token_, opts_.DialTimeout);
    if (!d.conn || stopping_) {
        log_.warn("could not open a forwarded connection", {{"port", port}, {"err", d.err}});
        co_return;
    }
    f->ws = std::move(d.conn);
    log_.info("forwarding a connection", {{"port", port}});
    uint64_t up = 0, down = 0;

    auto to_server = [&]() -> asio::awaitable<void> {
        std::vector<char> buf(32 * 1024);
        for (;;) {
            auto [rec, n] = co_await f->sock->async_read_some(asio::buffer(buf), kTuple);
            if (rec) break;
            if (co_await f->ws->Write(true, asio::buffer(buf.data(), n))) {
                f->Abort();
                co_return;
            }
            up += n;
        }
        // The local side is done: finish the WebSocket properly.
        asio::steady_timer guard(ioc_);
        guard.expires_after(kCloseWait);
        guard.async_wait([f](const beast::error_code& e) {
            if (!e) f->Abort();
        });
        co_await f->ws->Close();
        guard.cancel();
    };
    auto to_local = [&]() -> asio::awaitable<void> {
        beast::flat_buffer buf;
        for (;;) {
            auto r = co_await f->ws->Read(buf);
            if (r.ec || !r.binary) break;
            auto [wec, n] = co_await asio::async_write(*f->sock, buf.data(), kTuple);
            if (wec) break;
            down += n;
            buf.consume(buf.size());
        }
        beast::error_code ignored;
        f->sock->shutdown(tcp::socket::shutdown_send, ignored);
        // The server ended its side: the local reader must not wait for ever.
        f->sock->close(ignored);
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (to_server() && to_local());
    log_.info("forwarded connection ended", {{"port", port}, {"sent", up}, {"received", down}});
}

}  // namespace orblat::node
