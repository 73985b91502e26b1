#pragma once
// The hub: every live relay link, grouped into one switch per segment.
//
// Owns: the segment map (a switch is made on a segment's first link and kept),
// the registry of running links (for the watchdog and the rate sampler), the
// reconnect records, and one background thread that every 500 ms enforces the
// links' I/O deadlines, every 2 s samples their rates, and gives memory back
// to the system after many links closed.
//
// Threads: Serve runs on the strand of the HTTP connection it was called on;
// each link's loops run on that strand. Frames are switched on the thread
// reading the sender. Store work and notifier calls run on the worker pool
// (RunBlocking), never on an I/O thread and never under a lock of the hub.
//
// Locks: `mu_` guards only the segment map, each switch's lock only its maps;
// they are never held together, and nothing is queued, closed or read from
// the store under either. `links_mu_`, `flap_mu_` and `live_mu_` each guard
// what their comment says and are leaves. A switch's refresh lock
// serialises the refreshes of its segment from the store read to the last
// peer list; it is taken with none of the others held.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/memory.hpp"
#include "core/metrics.hpp"
#include "http/exchange.hpp"
#include "proto/messages.hpp"
#include "relay/live_counts.hpp"
#include "relay/notifier.hpp"
#include "relay/out_msg.hpp"
#include "relay/segment_switch.hpp"
#include "store/segment.hpp"
#include "store/store.hpp"

namespace orblat::relay {

namespace asio = boost::asio;

class Hub {
public:
    using clock = std::chrono::steady_clock;

    struct Options {
        clock::duration PingInterval = std::chrono::seconds(25);
        int MaxNodes = 0;      // links per segment; 0 or less: no limit
        int QueueDepth = 512;  // messages per link's send queue; 0 or less: 512
        Notifier* notifier = nullptr;
        // Bytes per link's send queue (queued and being written), so a slow
        // link of a busy segment pins a few MiB at most; 0 or less: 4 MiB.
        int64_t QueueBytes = 4 << 20;
        // Time a keep-alive ping has to be answered; tests shorten it.
        clock::duration PongTimeout = std::chrono::seconds(10);
        // Where the relay's figures are counted; none: a registry of its own.
        metrics::Registry* metrics = nullptr;
    };

    struct NodeStats {
        int64_t ConnectedAt = 0;  // Unix seconds
        int64_t RxRate = 0;       // bytes per second to the node
        int64_t TxRate = 0;       // bytes per second from the node
        std::optional<proto::SysInfo> Sys;
    };

    // Starts the background thread (rates and deadlines).
    Hub(store::Store& store, asio::thread_pool& pool, const log::Logger& log, Options opts);
    // Stops the background thread and waits for the hub's short background
    // tasks. Every link must have ended (see Close).
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // Takes the request's connection for the node's relay link, which runs
    // on the connection's strand until it ends; returns once it is started.
    // `remote_ip` is the client address as the HTTP frame determines it;
    // empty: the connection's peer address.
    asio::awaitable<void> Serve(http::Exchange& ex, const store::Node& node, const store::Segment& segment,
                                std::string remote_ip = {});

    // Blocking (reads the store): rebuilds the segment's forwarding table,
    // closes links of nodes no longer approved, sends every link its peers.
    void Refresh(std::string_view segment_id);

    bool Online(std::string_view segment_id, std::string_view node_id) const;
    std::set<std::string> OnlineIn(std::string_view segment_id) const;
    size_t OnlineCount() const;
    std::map<std::string, NodeStats> Stats(std::string_view segment_id) const;
    void Disconnect(std::string_view segment_id, std::string_view node_id, std::string_view reason);
    void DisconnectSegment(std::string_view segment_id, std::string_view reason);
    // Hands the node the "forward" message; false when it has no live link.
    bool RequestForward(std::string_view segment_id, std::string_view node_id, std::string_view session_id, int port);

    // Blocking: closes every link with "the server is restarting" and waits
    // up to `limit` for them to end. Later calls do nothing; later Serve
    // calls are refused.
    void Close(clock::duration limit);

    // Stops the background thread (deadlines and rates); for the end of
    // shutdown, once the I/O threads have stopped. The destructor does it
    // too; later calls do nothing.
    void StopBackground();

    // Live sessions, coroutines and calls; any thread.
    const LiveCounts& Live() const { return counts_; }

private:
    friend class Session;

    struct FlapRecord {
        // a handful of entries at most: a vector, where a deque would take
        // half a kilobyte per machine for its first block
        std::vector<clock::time_point> times;
        std::optional<clock::time_point> warned;
    };

    std::shared_ptr<SegmentSwitch> switchFor(const std::string& id);
    std::shared_ptr<SegmentSwitch> findSwitch(std::string_view id) const;
    std::vector<std::shared_ptr<SegmentSwitch>> allSwitches() const;

    void forward(SegmentSwitch& sw, Session& sender, const OutMsgPtr& m);
    void refresh(std::string_view segment_id);
    void flushTraffic(Session& s);
    // Worker pool: what a link's answered keep-alive brings to the store.
    void afterPong(Session& s);
    void noteConnection(const std::string& node_id, const std::string& name);
    static void greet(Session& s, const store::Node& node, const store::Segment& segment);

    // A running link: counted in live_ from admission until it is gone, also
    // when its coroutine is destroyed without having run.
    class LinkHold {
    public:
        LinkHold(Hub& hub, std::shared_ptr<Session> s);
        LinkHold(LinkHold&& o) noexcept : hub_(std::exchange(o.hub_, nullptr)), s_(std::move(o.s_)) {}
        LinkHold& operator=(LinkHold&&) = delete;
        ~LinkHold();
        const std::shared_ptr<Session>& session() const { return s_; }

    private:
        Hub* hub_;
        std::shared_ptr<Session> s_;
    };
    asio::awaitable<void> link(LinkHold hold, std::string answer, std::string early, std::string segment_id,
                               std::string segment_name);
    // Writes the 101 answer and puts the link into its switch; false when the answer failed.
    asio::awaitable<bool> admit(const std::shared_ptr<Session>& s, std::string answer, const std::string& segment_id,
                                const std::string& segment_name);
    // Worker pool: the store, the log and the notices when a link starts and ends.
    void linkOpened(Session& s, const std::string& segment_id, const std::string& segment_name);
    void linkEnded(Session& s, const std::string& segment_id, const std::string& segment_name);

    void registerLink(const std::shared_ptr<Session>& s);
    void unregisterLink(const std::shared_ptr<Session>& s);
    void background();
    void sampleRates();
    void enforceDeadlines();
    void liveDone();

    // The relay's counters: handles into the registry, added to without a lock.
    struct Counters {
        explicit Counters(metrics::Registry& r);
        metrics::Counter& frames;
        metrics::Counter& bytes;
        metrics::Counter& dropped_full_queue;
        metrics::Counter& dropped_forged_source;
        metrics::Counter& dropped_too_short;
        metrics::Counter& dropped_closed_sender;
        metrics::Counter& opened;
        metrics::Counter& closed_lost;
        metrics::Counter& closed_replaced;
        metrics::Counter& closed_withdrawn;
        metrics::Counter& closed_restarting;
        metrics::Counter& closed_disconnected;
        metrics::Counter& closedBy(std::string_view reason);
    };
    // Links online and the segments they are in, for the gauges.
    size_t activeSegments() const;

    store::Store& store_;
    asio::thread_pool& pool_;
    const log::Logger& log_;
    const Options opts_;
    std::unique_ptr<metrics::Registry> own_metrics_;  // only when none was given
    Counters counters_;
    OutMsgPtr pong_;  // the "pong" control, encoded once and shared by every link

    mutable std::shared_mutex mu_;  // guards segments_
    std::unordered_map<std::string, std::shared_ptr<SegmentSwitch>> segments_;

    mutable std::mutex links_mu_;  // guards links_
    std::unordered_set<std::shared_ptr<Session>> links_;

    std::mutex flap_mu_;  // guards flapping_
    std::unordered_map<std::string, FlapRecord> flapping_;

    std::mutex live_mu_;  // guards live_ and tasks_
    std::condition_variable live_cv_;
    int live_ = 0;   // running links (LinkHold)
    int tasks_ = 0;  // background notifier tasks

    std::atomic<bool> closing_{false};
    LiveCounts counts_;

    core::TrimPolicy trim_;  // the background thread's alone
    std::mutex bg_mu_;  // guards stop_
    std::condition_variable bg_cv_;
    bool stop_ = false;
    std::thread bg_;
};

}  // namespace orblat::relay
