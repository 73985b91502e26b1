#pragma once
// The relay link: the client's one long-lived WebSocket to the server
// ("GET /api/v1/stream"), and the frame pump between it and the TAP device.
//
// Threads: one, the link's own, runs an I/O context with these coroutines:
// the TAP reader (frames from the machine), the connect loop (dial, then
// reader, writer and pinger per connection, then back-off), and one per
// forwarded connection. Everything the coroutines share lives on that
// thread; Start and Stop are the only calls from outside.
//
// The link frames its WebSocket messages itself. The TAP reader takes every
// frame the device has ready and appends each, as a masked WebSocket frame,
// to one output buffer; the writer sends all of it in one socket write. When
// the buffer holds QueueDepth frames the TAP reader stops reading, so the
// kernel's own device queue takes the excess, the way a congested network
// card does. The server's stream is read in large chunks and its frames are
// written straight into the device.
//
// With a device that has the TCP offloads (LargeFrames), the kernel hands
// over TCP packets of up to 64 KiB. Those go whole to peers that said they
// take them, and are split here for everyone else; the announcements that
// say so and the large frames themselves are handled here too
// (docs/large-frames.md).

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "large_frames.hpp"
#include "netns.hpp"
#include "proto/messages.hpp"
#include "segmenter.hpp"
#include "server_url.hpp"
#include "sysinfo.hpp"
#include "tap.hpp"
#include "transport.hpp"
#include "ws_frames.hpp"

namespace orblat::node {

class Link {
public:
    // Called on the link's thread; they must not block for long.
    struct Events {
        std::function<void(const proto::Control&)> hello;
        std::function<void(const std::string& reason)> bye;
        std::function<void(int status, const std::string& answer)> refused;
        std::function<void()> closed;  // a connection ended; another follows unless stopping
    };

    struct Options {
        std::chrono::seconds PingInterval{20};
        // No message from the server for this long: the link is dead.
        std::chrono::seconds Silence{65};
        std::chrono::seconds SysInfoInterval{60};
        std::chrono::seconds BackoffMax{30};
        std::chrono::seconds DialTimeout{15};
        size_t QueueDepth = 256;  // frames waiting for the writer
        // The device reads and writes a virtio_net_hdr before every frame
        // and has the TCP offloads: large frames to the peers that take them.
        bool LargeFrames = false;
    };

    Link(ServerURL url, std::shared_ptr<asio::ssl::context> tls, std::string token, int tap_fd,
         std::shared_ptr<Netns> ns, const log::Logger& log, Events events, Options opts);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Starts the thread; the link connects and keeps reconnecting until Stop.
    void Start();
    // Closes the link politely (a short wait at most), ends forwarded
    // connections, and joins the thread. Safe to call more than once.
    void Stop();
    bool running() const { return thread_.joinable(); }

private:
    struct Forward;
    struct FrameSink;
    struct SplitSink;
    struct DeviceSink;

    asio::awaitable<void> connectLoop();
    asio::awaitable<void> session(ByteStream& c, std::string early);
    asio::awaitable<void> reader(ByteStream& c, std::string early);
    asio::awaitable<void> writer(ByteStream& c);
    asio::awaitable<void> pinger();
    asio::awaitable<void> tapReader();
    asio::awaitable<void> pause();
    asio::awaitable<void> forward(std::string session_id, int port);
    asio::awaitable<void> sleep(std::chrono::steady_clock::duration d);

    void handleControl(std::string_view text);
    void deliverFrame(const void* data, size_t size);
    void writeDevice(const uint8_t* frame, size_t size);
    bool ownFrame(const uint8_t* frame, size_t size);
    void fromDevice(uint8_t* frame, size_t size, const gso::VnetHeader& h);
    void announce(const MacAddress& to, bool answer_me);
    void enqueue(uint8_t opcode, const void* data, size_t size);
    void wakeWriter();
    void sendControl(const proto::Control& c);
    void endSession();
    void requestStop();

    const ServerURL url_;
    const std::shared_ptr<asio::ssl::context> tls_;
    const std::string token_;
    const int tap_fd_;
    const std::shared_ptr<Netns> ns_;
    const log::Logger& log_;
    const Events events_;
    const Options opts_;

    // Run by one thread: the hint lets it skip waking itself for work posted
    // from that thread (a wake of the writer would cost a system call).
    asio::io_context ioc_{1};
    std::thread thread_;
    std::future<void> ran_dry_;  // ready when the thread's I/O context has no work left

    // Everything below belongs to the link's thread.
    bool stopping_ = false;
    ByteStream* conn_ = nullptr;  // the current connection, while a session runs
    bool alive_ = false;          // the current session has not ended yet
    int loops_ = 0;               // writer and pinger of the current session still running
    // Frames waiting for the writer, already framed and masked, and how
    // many of them carry Ethernet frames; the writer swaps it with `sending_`.
    wsf::Buffer out_, sending_;
    size_t out_frames_ = 0;
    uint64_t out_payload_ = 0;
    bool writer_waiting_ = false;
    bool close_sent_ = false;  // our close frame is queued: nothing may follow it
    bool close_seen_ = false;  // the server's close frame arrived
    wsf::MaskSource masks_;
    std::unique_ptr<uint8_t[]> tap_buf_;
    asio::steady_timer wake_;      // wakes the writer (cancelled, never expires)
    asio::steady_timer space_;     // wakes the TAP reader when the queue has room
    asio::steady_timer tick_;      // the pinger's clock
    asio::steady_timer finished_;  // wakes the session when its loops are done
    asio::steady_timer retry_;     // back-off between connections
    std::optional<asio::posix::stream_descriptor> tap_;
    std::chrono::steady_clock::time_point last_rx_{};
    std::chrono::steady_clock::time_point last_sysinfo_{};
    std::string bye_reason_;
    SysInfoSampler sampler_;
    uint64_t rx_bytes_ = 0, tx_bytes_ = 0;
    std::set<std::shared_ptr<Forward>> forwards_;
    // Large frames: this link's own MAC (from "hello"), the peers that take
    // them, the buffers split frames are built in, and what went which way.
    std::optional<MacAddress> own_mac_;
    large::Peers peers_;
    std::vector<uint8_t> split_buf_, join_buf_;
    uint64_t large_sent_ = 0, split_sent_ = 0, large_received_ = 0, unsplittable_ = 0;
};

}  // namespace orblat::node
