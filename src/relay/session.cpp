#include "relay/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <exception>

#include "relay/hub.hpp"
#include "relay/segment_switch.hpp"

namespace orblat::relay {

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Largest message a node may send; a larger one ends the link.
constexpr size_t kMaxMessage = 1 << 20;
// Each I/O thread reads plain links through one buffer of this size: a link
// borrows it only between a read and the end of switching what was read.
constexpr size_t kReadChunk = 64 << 10;
// TLS links read through a buffer of their own, one TLS record long.
constexpr size_t kTlsReadBuffer = 16 << 10;
// Payload left of a frame at or above this is read straight into its place.
constexpr size_t kDirectRead = 16 << 10;

// The reader gives the strand back after this much work, so the link's own
// writer and keep-alive (and the thread's other links) get their turn while
// a node sends at full speed.
constexpr size_t kYieldBytes = 256 << 10;
constexpr unsigned kYieldMessages = 64;

constexpr auto kWriteLimit = std::chrono::seconds(10);
constexpr auto kByeLimit = std::chrono::seconds(2);
// Time the node has to answer our close frame before the link is cut.
constexpr auto kCloseHandshake = std::chrono::seconds(5);

uint8_t* threadChunk() {
    thread_local std::unique_ptr<uint8_t[]> chunk(new uint8_t[kReadChunk]);
    return chunk.get();
}

// Writer wake-ups owed by the reader switching on this thread. They go out
// when its pass over a read ends, one per receiving link, so a read of many
// frames costs each receiver one wake-up instead of one per frame, and the
// receiver's writer finds the whole pass's frames queued.
struct WakeBatch {
    bool open = false;
    std::vector<std::shared_ptr<Session>> links;
};
thread_local WakeBatch t_wakes;

int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Session::clock::now().time_since_epoch()).count();
}

}  // namespace

Session::Session(Hub& hub, std::shared_ptr<SegmentSwitch> sw, store::Node node, MacKey mac,
                 std::unique_ptr<Transport> transport, asio::any_io_executor strand, Limits limits,
                 std::string remote_ip)
    : hub_(hub),
      sw_(std::move(sw)),
      node_{std::move(node.ID), std::move(node.SegmentID), std::move(node.Name), std::move(node.Address),
            std::move(node.MAC), node.NotifyTelegram, node.NotifyMail},
      mac_(mac),
      remote_ip_(std::move(remote_ip)),
      limits_(limits),
      strand_(strand),
      transport_(std::move(transport)),
      queue_(limits.queue_msgs, limits.queue_bytes),
      connected_at_(static_cast<int64_t>(std::time(nullptr))),
      wake_(strand, clock::time_point::max()),
      ka_timer_(strand),
      loops_done_(strand, clock::time_point::max()) {
    hub_.counts_.sessions.fetch_add(1, std::memory_order_relaxed);
}

Session::~Session() { hub_.counts_.sessions.fetch_sub(1, std::memory_order_relaxed); }

store::Node Session::node() const {
    store::Node n;
    n.ID = node_.ID;
    n.SegmentID = node_.SegmentID;
    n.Name = node_.Name;
    n.Address = node_.Address;
    n.MAC = node_.MAC;
    n.NotifyTelegram = node_.NotifyTelegram;
    n.NotifyMail = node_.NotifyMail;
    n.State = std::string(store::StateApproved);
    return n;
}

// ---- used from any thread ----

void Session::send(const OutMsgPtr& m) {
    bool wake = false;
    if (!queue_.push(m, wake)) {  // full: this receiver loses the message, nobody else
        hub_.counters_.dropped_full_queue.add();
        return;
    }
    if (!wake) return;
    if (t_wakes.open) {
        t_wakes.links.push_back(shared_from_this());
    } else {
        wakeWriter();
    }
}

bool Session::consumeBatched(const uint8_t* p, size_t n) {
    struct Pass {
        Pass() { t_wakes.open = true; }
        ~Pass() {
            // also when switching threw: nobody may be left asleep with frames queued
            t_wakes.open = false;
            for (auto& s : t_wakes.links) s->wakeWriter();
            t_wakes.links.clear();
        }
    } pass;
    return consume(p, n);
}

void Session::sendControl(const proto::Control& c) { send(OutMsg::Make(ws::kText, proto::Encode(c))); }

void Session::close(std::string_view reason) {
    if (!reason.empty()) {
        // The first reason is the one the machine is told: a block or a move
        // is followed at once by a refresh that withdraws the same link, and
        // that must not replace the owner's reason.
        std::lock_guard lock(reason_mu_);
        if (reason_.empty()) reason_ = std::string(reason);
    }
    if (!closed_.exchange(true, std::memory_order_acq_rel)) wakeWriter();
}

std::string Session::closeReason() const {
    std::lock_guard lock(reason_mu_);
    return reason_;
}

std::shared_ptr<const proto::SysInfo> Session::sys() const {
    std::lock_guard lock(sys_mu_);
    return sys_;
}

void Session::wakeWriter() {
    asio::post(strand_, [self = shared_from_this()] { self->wake_.cancel(); });
}

void Session::checkDeadline(int64_t now_ns) {
    const int64_t d = deadline_.load(std::memory_order_relaxed);
    if (d == 0 || now_ns < d) return;
    asio::post(strand_, [self = shared_from_this(), d] {
        // a deadline re-armed meanwhile belongs to a later write
        if (self->deadline_.load(std::memory_order_relaxed) != d) return;
        self->deadline_.store(0, std::memory_order_relaxed);
        self->transport_->abort();
    });
}

void Session::arm(clock::duration d) {
    deadline_.store(steadyNanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(),
                    std::memory_order_relaxed);
}

// ---- strand only ----

asio::awaitable<error_code> Session::writeRaw(std::string_view bytes) {
    std::vector<iovec> iov{{const_cast<char*>(bytes.data()), bytes.size()}};
    co_return co_await writeFrames(iov, kWriteLimit);
}

asio::awaitable<error_code> Session::writeFrames(std::vector<iovec>& iov, clock::duration limit) {
    arm(limit);
    auto ec = co_await transport_->writeAll(iov);
    disarm();
    co_return ec;
}

asio::awaitable<void> Session::run(std::string early) {
    auto self = shared_from_this();
    loops_ = 2;
    // the reader (this coroutine), the writer and the keep-alive
    hub_.counts_.loops.fetch_add(3, std::memory_order_relaxed);
    auto done = [self](std::exception_ptr e) {
        self->hub_.counts_.loops.fetch_sub(1, std::memory_order_relaxed);
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                self->hub_.log_.error("relay link failed", {{"node", self->nodeID()}, {"err", ex.what()}});
            }
            self->transport_->abort();
        }
        if (--self->loops_ == 0) self->loops_done_.cancel();
    };
    asio::co_spawn(strand_, writeLoop(), asio::bind_executor(strand_, done));
    waitPing();
    try {
        co_await readLoop(std::move(early));
    } catch (const std::exception& ex) {
        hub_.log_.error("relay link failed", {{"node", nodeID()}, {"err", ex.what()}});
    }
    hub_.counts_.loops.fetch_sub(1, std::memory_order_relaxed);
    ended_ = true;
    // Out of the switch first: nothing is switched to a link that can no
    // longer be written, and the others see it gone without waiting for
    // the writer's last write.
    sw_->remove(self);
    close({});
    ka_timer_.cancel();
    wake_.cancel();
    while (loops_ > 0) co_await loops_done_.async_wait(nothrow);
    if (refused_ && close_sent_) co_await drain();
}

asio::awaitable<void> Session::drain() {
    // The node may still be sending what we refused. Closing a socket with
    // unread data makes the kernel answer with a reset, which can overtake
    // our close frame; so stop writing, discard what comes until the node
    // closes too, and give up after a short while.
    transport_->shutdownSend();
    arm(kByeLimit);
    uint8_t discard[4096];
    for (;;) {
        auto [ec, n] = co_await transport_->readSome(discard, sizeof discard);
        if (ec) break;
    }
    disarm();
}

void Session::finish() {
    queue_.shut();
    bin_.reset();
    text_ = {};
    tls_buf_.reset();
    disarm();
    transport_->close();
}

// -- reading --

asio::awaitable<void> Session::readLoop(std::string early) {
    if (!early.empty()) {
        if (!consume(reinterpret_cast<const uint8_t*>(early.data()), early.size())) co_return;
        early = {};
    }
    const bool pooled = transport_->readsWithoutWaiting();
    size_t read_bytes = 0;
    for (;;) {
        if (read_bytes >= kYieldBytes || messages_read_ >= kYieldMessages) {
            // Reads that find data never wait, so without this the reader
            // would keep the strand for as long as the node keeps sending.
            read_bytes = 0;
            messages_read_ = 0;
            co_await asio::post(strand_, asio::use_awaitable);
        }
        if (body_left_ >= kDirectRead) {
            // a long payload goes straight to its place and is unmasked there
            const size_t want = static_cast<size_t>(std::min<uint64_t>(body_left_, kMaxMessage));
            auto [ec, got] = co_await transport_->readSome(body_dst_, want);
            if (ec) co_return;
            read_bytes += got;
            ws::unmask(body_dst_, body_dst_, got, body_mask_, body_off_);
            body_dst_ += got;
            body_off_ += got;
            body_left_ -= got;
            if (body_left_ == 0 && !frameDone()) co_return;
            continue;
        }
        if (pooled) {
            // Nothing is awaited between the read and the end of consume, so
            // the thread's chunk cannot be borrowed by another link meanwhile.
            uint8_t* chunk = threadChunk();
            const size_t have = carry_len_;
            std::memcpy(chunk, carry_, have);
            error_code ec;
            const size_t got = transport_->readNow(chunk + have, kReadChunk - have, ec);
            if (ec == asio::error::would_block) {
                if (co_await transport_->waitReadable()) co_return;
                continue;
            }
            if (ec) co_return;
            read_bytes += got;
            carry_len_ = 0;
            if (!consumeBatched(chunk, have + got)) co_return;
        } else {
            if (!tls_buf_) tls_buf_.reset(new uint8_t[kTlsReadBuffer]);
            const size_t have = carry_len_;
            std::memcpy(tls_buf_.get(), carry_, have);
            auto [ec, got] = co_await transport_->readSome(tls_buf_.get() + have, kTlsReadBuffer - have);
            if (ec) co_return;
            read_bytes += got;
            carry_len_ = 0;
            if (!consumeBatched(tls_buf_.get(), have + got)) co_return;
        }
    }
}

void Session::carry(const uint8_t* p, size_t n) {
    // only an incomplete header or control frame is carried, never more
    std::memcpy(carry_, p, n);
    carry_len_ = n;
}

bool Session::fail(uint16_t code) {
    reply_close_ = code;
    refused_ = true;
    return false;
}

bool Session::consume(const uint8_t* p, size_t n) {
    while (n > 0) {
        if (body_left_ > 0) {
            const size_t k = static_cast<size_t>(std::min<uint64_t>(n, body_left_));
            ws::unmask(body_dst_, p, k, body_mask_, body_off_);
            body_dst_ += k;
            body_off_ += k;
            body_left_ -= k;
            p += k;
            n -= k;
            if (body_left_ == 0 && !frameDone()) return false;
            continue;
        }
        ws::FrameHeader h;
        const auto st = ws::parseClientHeader(p, n, h);
        if (st == ws::HeaderStatus::NeedMore) {
            carry(p, n);
            return true;
        }
        if (st == ws::HeaderStatus::Bad) return fail(ws::kCloseProtocolError);
        if (h.opcode >= ws::kClose) {
            const size_t whole = h.size + static_cast<size_t>(h.length);
            if (n < whole) {
                carry(p, n);
                return true;
            }
            uint8_t payload[ws::kMaxControlPayload];
            ws::unmask(payload, p + h.size, static_cast<size_t>(h.length), h.mask, 0);
            p += whole;
            n -= whole;
            if (!onControlFrame(h.opcode, payload, static_cast<size_t>(h.length))) return false;
            continue;
        }
        p += h.size;
        n -= h.size;
        if (!startData(h)) return false;
    }
    return true;
}

bool Session::startData(const ws::FrameHeader& h) {
    if (h.opcode == ws::kContinuation) {
        if (msg_opcode_ == 0) return fail(ws::kCloseProtocolError);
    } else {
        if (msg_opcode_ != 0) return fail(ws::kCloseProtocolError);
        msg_opcode_ = h.opcode;
        msg_len_ = 0;
    }
    if (h.length > kMaxMessage - msg_len_) return fail(ws::kCloseTooBig);
    const size_t total = msg_len_ + static_cast<size_t>(h.length);
    if (msg_opcode_ == ws::kBinary) {
        if (!bin_) {
            bin_ = OutMsg::Make(total);
        } else if (bin_->capacity() < total) {
            // fragments: grow geometrically so many small pieces copy little
            const size_t want = std::min(kMaxMessage, std::max(total, bin_->capacity() * 2));
            bin_ = OutMsg::Grow(*bin_, msg_len_, want);
        }
        body_dst_ = bin_->payload() + msg_len_;
    } else {
        text_.resize(total);
        body_dst_ = reinterpret_cast<uint8_t*>(text_.data()) + msg_len_;
    }
    msg_len_ = total;
    body_left_ = h.length;
    body_off_ = 0;
    std::memcpy(body_mask_, h.mask, 4);
    body_fin_ = h.fin;
    if (body_left_ == 0) return frameDone();
    return true;
}

bool Session::frameDone() {
    if (!body_fin_) return true;
    ++messages_read_;
    const uint8_t op = msg_opcode_;
    msg_opcode_ = 0;
    if (op == ws::kBinary) {
        OutMsgPtr m = std::move(bin_);
        if (!m) m = OutMsg::Make(0);
        m->setSize(msg_len_);
        m->seal(ws::kBinary);
        tx_.fetch_add(static_cast<int64_t>(msg_len_), std::memory_order_relaxed);
        hub_.forward(*sw_, *this, m);
    } else {
        handleControl(std::string_view(text_.data(), msg_len_));
        text_.clear();
        if (text_.capacity() > 4096) text_.shrink_to_fit();
    }
    msg_len_ = 0;
    return true;
}

bool Session::onControlFrame(uint8_t opcode, const uint8_t* payload, size_t n) {
    switch (opcode) {
        case ws::kPing: {
            // only the newest ping needs an answer
            const size_t h = ws::writeServerHeader(pong_frame_, ws::kPong, n);
            std::memcpy(pong_frame_ + h, payload, n);
            pong_len_ = static_cast<uint8_t>(h + n);
            wake_.cancel();
            return true;
        }
        case ws::kPong:
            if (awaiting_pong_ && n == 4 && std::memcmp(payload, ping_frame_ + 2, 4) == 0) {
                awaiting_pong_ = false;
                pong_seen_ = true;
                ka_timer_.cancel();
            }
            return true;
        case ws::kClose:
            if (close_sent_) return false;  // the node answered our close: done
            if (n == 1) return fail(ws::kCloseProtocolError);
            reply_close_ =
                n >= 2 ? static_cast<uint16_t>(payload[0] << 8 | payload[1]) : static_cast<uint16_t>(ws::kCloseNormal);
            return false;
        default:
            return true;
    }
}

void Session::handleControl(std::string_view text) {
    auto c = proto::Decode<proto::Control>(text);
    if (!c) return;  // not ours to answer
    if (c->T == proto::kPing) {
        send(hub_.pong_);
    } else if (c->T == proto::kSysinfo && c->Sys) {
        auto s = std::make_shared<const proto::SysInfo>(*c->Sys);
        std::lock_guard lock(sys_mu_);
        sys_ = std::move(s);
    }
}

// -- writing --

asio::awaitable<void> Session::writeLoop() {
    std::vector<OutMsgPtr> batch;
    std::vector<iovec> iov;
    uint8_t ctl[sizeof pong_frame_ + sizeof ping_frame_];
    for (;;) {
        if (ended_) break;
        if (closed()) {
            co_await writeClosing();
            break;
        }
        // Control frames are copied out: the reader may replace the pending
        // pong while this write is under way.
        size_t ctl_len = 0;
        if (pong_len_) {
            std::memcpy(ctl, pong_frame_, pong_len_);
            ctl_len = pong_len_;
            pong_len_ = 0;
        }
        if (ping_len_) {
            std::memcpy(ctl + ctl_len, ping_frame_, ping_len_);
            ctl_len += ping_len_;
            ping_len_ = 0;
        }
        const bool any = queue_.takeAll(batch);
        if (!any && ctl_len == 0) {
            co_await wake_.async_wait(nothrow);
            continue;
        }
        iov.clear();
        if (ctl_len) iov.push_back({ctl, ctl_len});
        size_t queued_bytes = 0;
        int64_t frame_bytes = 0;
        for (const auto& m : batch) {
            iov.push_back({const_cast<uint8_t*>(m->wire()), m->wireSize()});
            queued_bytes += m->wireSize();
            if (m->opcode() == ws::kBinary) frame_bytes += static_cast<int64_t>(m->payloadSize());
        }
        const auto ec = co_await writeFrames(iov, kWriteLimit);
        batch.clear();
        queue_.done(queued_bytes);
        if (ec) {
            close({});
            transport_->abort();
            break;
        }
        rx_.fetch_add(frame_bytes, std::memory_order_relaxed);
    }
    // A close the node sent, or our refusal of what it sent, is answered
    // even though the link is ending.
    if (reply_close_ != 0 && !close_sent_) {
        uint8_t frame[4];
        const size_t h = ws::writeServerHeader(frame, ws::kClose, 2);
        frame[h] = static_cast<uint8_t>(reply_close_ >> 8);
        frame[h + 1] = static_cast<uint8_t>(reply_close_);
        std::vector<iovec> v{{frame, h + 2}};
        co_await writeFrames(v, kByeLimit);
        close_sent_ = true;
    }
}

asio::awaitable<void> Session::writeClosing() {
    const std::string reason = closeReason();
    if (!reason.empty()) {
        proto::Control bye;
        bye.T = std::string(proto::kBye);
        bye.Reason = reason;
        auto m = OutMsg::Make(ws::kText, proto::Encode(bye));
        std::vector<iovec> v{{const_cast<uint8_t*>(m->wire()), m->wireSize()}};
        co_await writeFrames(v, kByeLimit);  // a failure is of no consequence: we close anyway
    }
    uint8_t frame[4];
    const size_t h = ws::writeServerHeader(frame, ws::kClose, 2);
    frame[h] = static_cast<uint8_t>(ws::kCloseNormal >> 8);
    frame[h + 1] = static_cast<uint8_t>(ws::kCloseNormal & 0xFF);
    std::vector<iovec> v{{frame, h + 2}};
    co_await writeFrames(v, kByeLimit);
    close_sent_ = true;
    // The node's answering close ends the reader; the watchdog cuts a node
    // that does not answer.
    arm(kCloseHandshake);
}

// -- keep-alive --
//
// Plain timer handlers rather than a coroutine: an idle link spends its
// life waiting here, and a pending timer wait is far smaller than a
// suspended coroutine. The reader's end cancels the timer, which reaches
// only a wait under way: so the end is looked for after every wait, the
// store call too.

bool Session::keepAliveOver() {
    if (!ended_ && !closed()) return false;
    hub_.counts_.loops.fetch_sub(1, std::memory_order_relaxed);
    if (--loops_ == 0) loops_done_.cancel();
    return true;
}

void Session::waitPing() {
    if (keepAliveOver()) return;
    ka_timer_.expires_after(limits_.ping_interval);
    ka_timer_.async_wait([self = shared_from_this()](error_code) { self->sendPing(); });
}

void Session::sendPing() {
    if (keepAliveOver()) return;
    ++ping_seq_;
    const size_t h = ws::writeServerHeader(ping_frame_, ws::kPing, 4);
    std::memcpy(ping_frame_ + h, &ping_seq_, 4);
    ping_len_ = static_cast<uint8_t>(h + 4);
    awaiting_pong_ = true;
    pong_seen_ = false;
    wake_.cancel();
    ka_timer_.expires_after(limits_.pong_timeout);
    ka_timer_.async_wait([self = shared_from_this()](error_code) { self->checkPong(); });
}

void Session::checkPong() {
    if (keepAliveOver()) return;
    if (!pong_seen_) {
        awaiting_pong_ = false;
        close({});
        keepAliveOver();
        return;
    }
    // the store work on the worker pool, the next wait back on the strand
    asio::post(hub_.pool_, [self = shared_from_this()]() mutable {
        self->hub_.afterPong(*self);
        auto& strand = self->strand_;
        asio::post(strand, [self = std::move(self)] { self->waitPing(); });
    });
}

}  // namespace orblat::relay
