#pragma once
// One live relay link. Its reader and writer are coroutines and its
// keep-alive a chain of timer handlers, all on the link's strand (the strand
// of the HTTP connection it came from), so they share the link's I/O state
// without locks. Other links and the hub's
// callers reach it only through send/sendControl/close, which never wait:
// send pushes onto the bounded queue and, when the writer sleeps, posts one
// wake-up to the strand.
//
// I/O deadlines (10 s per write, 2 s for the "bye", the closing handshake)
// are enforced by the hub's watchdog thread, which reads the armed deadline
// and posts an abort to the strand when it has passed; arming one costs a
// store to an atomic instead of a timer per write.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "proto/messages.hpp"
#include "relay/mac.hpp"
#include "relay/out_msg.hpp"
#include "relay/send_queue.hpp"
#include "relay/transport.hpp"
#include "relay/websocket.hpp"
#include "store/node.hpp"

namespace orblat::relay {

class Hub;
class SegmentSwitch;

class Session : public std::enable_shared_from_this<Session> {
public:
    using clock = std::chrono::steady_clock;

    struct Limits {
        size_t queue_msgs = 512;
        size_t queue_bytes = 4 << 20;
        clock::duration ping_interval = std::chrono::seconds(25);
        clock::duration pong_timeout = std::chrono::seconds(10);
    };

    Session(Hub& hub, std::shared_ptr<SegmentSwitch> sw, store::Node node, MacKey mac,
            std::unique_ptr<Transport> transport, asio::any_io_executor strand, Limits limits, std::string remote_ip);
    ~Session();

    // The machine's record as far as the link keeps it: the fields the log
    // and the notices name (the notifier reads the rest from the store).
    store::Node node() const;
    const std::string& nodeID() const { return node_.ID; }
    const std::string& nodeName() const { return node_.Name; }
    MacKey mac() const { return mac_; }
    const std::string& remoteIP() const { return remote_ip_; }

    // Any thread; never waits. A full queue drops the message for this link only.
    void send(const OutMsgPtr& m);
    void sendControl(const proto::Control& c);
    // Any thread; never waits, never writes. A non-empty reason replaces an
    // earlier one; the writer says "bye" with it and closes.
    void close(std::string_view reason);
    bool closed() const { return closed_.load(std::memory_order_acquire); }
    std::string closeReason() const;
    std::shared_ptr<const proto::SysInfo> sys() const;

    // On the strand, before run: writes bytes under the write limit (the
    // 101 answer).
    asio::awaitable<error_code> writeRaw(std::string_view bytes);
    // On the strand: runs the three loops until the link ends. `early` holds
    // bytes the HTTP layer read past the upgrade request.
    asio::awaitable<void> run(std::string early);
    // On the strand, after run: drops what is still queued and lets go of
    // the connection.
    void finish();

    // Watchdog thread: aborts the link's I/O when its armed deadline passed.
    void checkDeadline(int64_t now_ns);

private:
    friend class Hub;

    asio::awaitable<void> readLoop(std::string early);
    asio::awaitable<void> writeLoop();
    void waitPing();
    void sendPing();
    void checkPong();
    bool keepAliveOver();
    asio::awaitable<void> writeClosing();
    asio::awaitable<void> drain();
    asio::awaitable<error_code> writeFrames(std::vector<iovec>& iov, clock::duration limit);

    bool consume(const uint8_t* p, size_t n);
    bool consumeBatched(const uint8_t* p, size_t n);
    bool startData(const ws::FrameHeader& h);
    bool frameDone();
    bool onControlFrame(uint8_t opcode, const uint8_t* payload, size_t n);
    void handleControl(std::string_view text);
    bool fail(uint16_t code);
    void carry(const uint8_t* p, size_t n);
    void wakeWriter();
    void arm(clock::duration d);
    void disarm() { deadline_.store(0, std::memory_order_relaxed); }

    Hub& hub_;
    const std::shared_ptr<SegmentSwitch> sw_;
    // What the link keeps of the machine's record, for as long as it lives.
    struct Kept {
        std::string ID, SegmentID, Name, Address, MAC;
        bool NotifyTelegram = false, NotifyMail = false;
    };
    const Kept node_;
    const MacKey mac_;
    const std::string remote_ip_;
    const Limits limits_;
    asio::any_io_executor strand_;
    std::unique_ptr<Transport> transport_;  // strand only
    SendQueue queue_;

    // Close signal and reason: any thread.
    std::atomic<bool> closed_{false};
    mutable std::mutex reason_mu_;  // guards reason_
    std::string reason_;

    mutable std::mutex sys_mu_;  // guards sys_
    std::shared_ptr<const proto::SysInfo> sys_;

    // Accounting (see the hub): frame bytes to the node (rx) and from it (tx).
    std::atomic<int64_t> rx_{0}, tx_{0};
    std::atomic<int64_t> flushed_rx_{0}, flushed_tx_{0};
    std::atomic<int64_t> rate_rx_{0}, rate_tx_{0};
    int64_t prev_rx_ = 0, prev_tx_ = 0;  // the sampler's own
    int64_t connected_at_ = 0;           // Unix seconds
    clock::time_point admitted_ = clock::now();
    int64_t conn_log_id_ = 0;  // 0: no connection-log row

    // Armed I/O deadline in steady nanoseconds; 0 when none.
    std::atomic<int64_t> deadline_{0};

    // ---- strand-only state ----
    asio::steady_timer wake_;        // the writer sleeps on it
    asio::steady_timer ka_timer_;    // the keep-alive sleeps on it
    asio::steady_timer loops_done_;  // run() waits on it for writer and keep-alive
    int loops_ = 0;
    bool ended_ = false;        // the reader has finished: the other loops stop
    bool close_sent_ = false;   // our close frame is out
    uint16_t reply_close_ = 0;  // close code owed to the node (its close, or our refusal of its data)
    bool refused_ = false;      // the link ends because of what the node sent (too big, malformed)
    unsigned messages_read_ = 0;  // whole messages read since the reader last gave way

    // WebSocket-level control frames waiting for the writer.
    uint8_t ping_frame_[2 + 4] = {};
    uint8_t ping_len_ = 0;
    uint8_t pong_frame_[2 + ws::kMaxControlPayload] = {};
    uint8_t pong_len_ = 0;
    uint32_t ping_seq_ = 0;
    bool awaiting_pong_ = false;
    bool pong_seen_ = false;

    // Reading: bytes of an incomplete header or control frame carried over
    // to the next read; the data frame whose payload is arriving; the
    // message being assembled from fragments.
    uint8_t carry_[ws::kMaxClientHeader + ws::kMaxControlPayload] = {};
    size_t carry_len_ = 0;
    uint8_t* body_dst_ = nullptr;
    uint64_t body_left_ = 0;
    uint64_t body_off_ = 0;
    uint8_t body_mask_[4] = {};
    bool body_fin_ = false;
    uint8_t msg_opcode_ = 0;  // 0: no message under way
    size_t msg_len_ = 0;
    OutMsgPtr bin_;
    std::string text_;
    std::unique_ptr<uint8_t[]> tls_buf_;  // TLS links only
};

}  // namespace orblat::relay
