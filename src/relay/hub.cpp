/*
 * Relays Ethernet frames between a segment's nodes over WebSocket links. Serve checks the request
 * and queues the hello, then hands the link to a detached link coroutine that admits it, runs its
 * Session and undoes it; a LinkHold counts the link so Close can wait for it. Admitted sessions
 * sit in their segment's SegmentSwitch, which forward uses to send each frame to one member or
 * flood it. refresh rebuilds that table from the store's approved nodes and sends each link its
 * peer list. A background thread enforces deadlines and samples rates, and store work runs on the
 * pool.
 */
#include "relay/hub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <ctime>

#include "core/blocking.hpp"
#include "core/json.hpp"
#include "relay/session.hpp"
#include "relay/transport.hpp"
#include "relay/websocket.hpp"

namespace orblat::relay {

namespace {

// Rates are bytes per this period. The background loop wakes every kTick to check deadlines, so a
// deadline is seen at most about half a second late.
constexpr auto kSamplePeriod = std::chrono::seconds(2);
constexpr auto kTick = std::chrono::milliseconds(500);
constexpr auto kFlapWindow = std::chrono::minutes(5);
// With the five-minute window, the sixth connection inside it is the first that warns.
constexpr size_t kFlapConnections = 5;  // more than this within the window warns
// Above this many tracked nodes, noteConnection drops those with no connection within the window.
constexpr size_t kFlapSweepAbove = 512;
constexpr int kDefaultQueueDepth = 512;
// 4 << 20 is 4,194,304 bytes, used when Options gives no positive byte limit.
constexpr int64_t kDefaultQueueBytes = 4 << 20;

// closedBy compares against these texts exactly, so changing one here also changes which counter
// its closes are counted under.
constexpr std::string_view kReplaced = "replaced by a newer connection";
constexpr std::string_view kWithdrawn = "access to the segment was withdrawn";
constexpr std::string_view kRestarting = "the server is restarting";

void plainAnswer(http::Exchange& ex, unsigned status, std::string_view text) {
    auto& res = ex.res();
    res.result(status);
    res.set(http::bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(text) + "\n";
    res.prepare_payload();
}

// A duration as the log prints durations elsewhere: "5m0s".
std::string durationText(std::chrono::seconds d) {
    // Hours appear only from 3600 s up and minutes from 60 s up. For example, 300 s gives "5m0s",
    // 3725 s gives "1h2m5s" and 45 s gives "45s".
    const auto s = d.count();
    std::string out;
    if (s >= 3600) out += std::to_string(s / 3600) + "h";
    if (s >= 60) out += std::to_string(s / 60 % 60) + "m";
    out += std::to_string(s % 60) + "s";
    return out;
}

// Runs f when the object leaves scope, on co_return and on exceptions alike. link uses it so a
// link is unregistered on every path.
template <class F>
struct ScopeExit {
    F f;
    bool armed = true;
    ~ScopeExit() {
        if (armed) f();
    }
};
template <class F>
ScopeExit(F) -> ScopeExit<F>;

}  // namespace

// Each metric name carries its help text on its first counter; the other counters of that name
// differ only in the reason label.
Hub::Counters::Counters(metrics::Registry& r)
    : frames(r.counter("orblat_relay_frames_total", "Ethernet frames received from machines and switched.")),
      bytes(r.counter("orblat_relay_bytes_total", "Bytes of the Ethernet frames received and switched.")),
      dropped_full_queue(r.counter("orblat_relay_frames_dropped_total",
                                   "Frames and messages dropped, by reason.", {{"reason", "full_queue"}})),
      dropped_forged_source(r.counter("orblat_relay_frames_dropped_total", "", {{"reason", "forged_source"}})),
      dropped_too_short(r.counter("orblat_relay_frames_dropped_total", "", {{"reason", "too_short"}})),
      dropped_closed_sender(r.counter("orblat_relay_frames_dropped_total", "", {{"reason", "closed_sender"}})),
      opened(r.counter("orblat_relay_links_opened_total", "Relay links admitted.")),
      closed_lost(r.counter("orblat_relay_links_closed_total", "Relay links ended, by reason.", {{"reason", "lost"}})),
      closed_replaced(r.counter("orblat_relay_links_closed_total", "", {{"reason", "replaced"}})),
      closed_withdrawn(r.counter("orblat_relay_links_closed_total", "", {{"reason", "withdrawn"}})),
      closed_restarting(r.counter("orblat_relay_links_closed_total", "", {{"reason", "server_restarting"}})),
      closed_disconnected(r.counter("orblat_relay_links_closed_total", "", {{"reason", "disconnected"}})) {}

// Reasons are free texts (an owner may write one when blocking), so they are
// sorted into a few fixed kinds: the label set stays bounded and names nobody.
metrics::Counter& Hub::Counters::closedBy(std::string_view reason) {
    if (reason.empty()) return closed_lost;  // the machine hung up, or the connection or its pongs failed
    if (reason == kReplaced) return closed_replaced;
    if (reason == kWithdrawn) return closed_withdrawn;
    if (reason == kRestarting) return closed_restarting;
    return closed_disconnected;  // an owner, the administrator or the machine itself ended it
}

// Non-positive queue limits fall back to the defaults above. Without a registry in Options the hub
// makes and keeps its own, so the counters and gauges always have one.
Hub::Hub(store::Store& store, asio::thread_pool& pool, const log::Logger& log, Options opts)
    : store_(store), pool_(pool), log_(log), opts_([&] {
          if (opts.QueueDepth <= 0) opts.QueueDepth = kDefaultQueueDepth;
          if (opts.QueueBytes <= 0) opts.QueueBytes = kDefaultQueueBytes;
          return opts;
      }()),
      own_metrics_(opts_.metrics ? nullptr : std::make_unique<metrics::Registry>()),
      counters_(opts_.metrics ? *opts_.metrics : *own_metrics_) {
    auto& registry = opts_.metrics ? *opts_.metrics : *own_metrics_;
    // The gauges call back into the hub whenever they are read, taking the switch locks at that
    // moment.
    registry.gauge("orblat_relay_links", "Relay links online.", [this] { return static_cast<double>(OnlineCount()); });
    registry.gauge("orblat_relay_segments_active", "Segments with at least one relay link online.",
                   [this] { return static_cast<double>(activeSegments()); });
    proto::Control pong;
    pong.T = std::string(proto::kPong);
    // The pong reply is encoded once here, and the same message is reused for every ping.
    pong_ = OutMsg::Make(ws::kText, proto::Encode(pong));
    // The thread starts last, after every member it reads has been set.
    bg_ = std::thread([this] { background(); });
}

Hub::~Hub() {
    // Stops the sampler first. It then waits for the notifier tasks posted by noteConnection,
    // which capture this and must finish before the hub goes.
    StopBackground();
    std::unique_lock lock(live_mu_);
    live_cv_.wait(lock, [&] { return tasks_ == 0; });
}

void Hub::StopBackground() {
    {
        // stop_ is set under bg_mu_, so the background wait cannot miss it between checking the
        // flag and sleeping.
        std::lock_guard lock(bg_mu_);
        stop_ = true;
    }
    bg_cv_.notify_all();
    if (bg_.joinable()) bg_.join();
}

// ---- segments ----

std::shared_ptr<SegmentSwitch> Hub::switchFor(const std::string& id) {
    // The common case needs only the shared lock. On a miss the exclusive lock is taken and the
    // slot is checked again, because another thread may have created the switch between the two
    // locks.
    if (auto sw = findSwitch(id)) return sw;
    std::unique_lock lock(mu_);
    auto& slot = segments_[id];
    if (!slot) slot = std::make_shared<SegmentSwitch>(id);
    return slot;
}

std::shared_ptr<SegmentSwitch> Hub::findSwitch(std::string_view id) const {
    std::shared_lock lock(mu_);
    // Returns a shared_ptr copy, so callers keep the switch after the lock is released.
    auto it = segments_.find(std::string(id));
    return it == segments_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<SegmentSwitch>> Hub::allSwitches() const {
    std::shared_lock lock(mu_);
    // The result is a copy, so callers can work on each switch without holding mu_.
    std::vector<std::shared_ptr<SegmentSwitch>> out;
    out.reserve(segments_.size());
    for (const auto& [id, sw] : segments_) out.push_back(sw);
    return out;
}

// ---- switching ----

void Hub::forward(SegmentSwitch& sw, Session& sender, const OutMsgPtr& m) {
    // A closed link (replaced, withdrawn, disconnected) speaks for nobody any
    // more, even while its closing handshake is still under way.
    if (sender.closed()) {
        counters_.dropped_closed_sender.add();
        return;
    }
    // 14 bytes is the Ethernet header: destination MAC at 0, source MAC at 6 and type at 12.
    const size_t n = m->payloadSize();
    if (n < 14) {
        counters_.dropped_too_short.add();
        return;
    }
    const uint8_t* f = m->payload();
    if (macKey(f + 6) != sender.mac()) {  // forged source
        counters_.dropped_forged_source.add();
        return;
    }
    counters_.frames.add();
    counters_.bytes.add(n);
    const MacKey dst = macKey(f);
    // broadcast and every group address have the group bit; the all-zero
    // address is flooded as well
    if ((f[0] & 1) != 0 || dst == 0) {
        // Flooding goes to every member in the snapshot except the sender.
        const auto members = sw.members();
        for (const auto& s : *members) {
            if (s.get() != &sender) s->send(m);
        }
        return;
    }
    // A unicast frame whose destination no member holds is dropped without being counted.
    if (auto to = sw.lookup(dst)) to->send(m);
}

void Hub::Refresh(std::string_view segment_id) { refresh(segment_id); }

void Hub::refresh(std::string_view segment_id) {
    // During shutdown no tables are rebuilt and no lists are sent, since every link is being
    // closed.
    if (closing_.load()) return;
    auto sw = findSwitch(segment_id);
    if (!sw) return;
    // Rebuilds are serialized per segment, so two rebuilds for one segment cannot interleave their
    // tables or their peer lists.
    std::lock_guard serial(sw->refreshLock());
    auto approved = store_.ApprovedNodes(segment_id);
    if (!approved) {
        log_.error("rebuilding the forwarding table", {{"segment", segment_id}, {"err", approved.error()}});
        return;
    }
    std::vector<SegmentSwitch::Approved> table;
    table.reserve(approved->size());
    for (const auto& n : *approved) {
        auto mac = parseMAC(n.MAC);
        // A node whose stored MAC does not parse still enters the table, with no MAC.
        table.push_back({n.ID, mac ? std::optional<MacKey>(*mac) : std::nullopt});
    }
    auto [withdraw, all] = sw->rebuild(table);
    // rebuild hands back the links that are no longer approved, which are closed here with
    // kWithdrawn, and every link that is to get a list.
    for (const auto& s : withdraw) s->close(kWithdrawn);

    const auto online = OnlineIn(segment_id);
    // Each link gets the list without its own entry: encode every entry once
    // and splice, instead of encoding the whole list once per link.
    std::vector<std::string> entries;
    entries.reserve(approved->size());
    for (const auto& n : *approved) {
        proto::PeerInfo p{n.ID, n.Name, n.Address, n.MAC, online.count(n.ID) != 0};
        entries.push_back(json::Encode(proto::ToJSON(p)));
    }
    proto::Control empty;
    empty.T = std::string(proto::kPeers);
    const std::string bare = proto::Encode(empty);  // {"t":"peers","segment":{...}}
    // The splice depends on ToJSON(Control) writing t first and nothing between it and segment
    // when reason and peers are empty. Removing head from bare leaves a tail of "segment":{...}}.
    const std::string head = R"({"t":"peers",)";
    const std::string tail = bare.substr(head.size());
    // Example with approved nodes A, B and C: link B gets
    // {"t":"peers","peers":[A,C],"segment":{...}}. A link whose node is the only approved one gets
    // bare, with no peers key.
    for (const auto& s : all) {
        std::string text = head + R"("peers":[)";
        bool any = false;
        for (size_t i = 0; i < approved->size(); ++i) {
            // entries runs parallel to *approved, so the same index picks the same node.
            if ((*approved)[i].ID == s->nodeID()) continue;
            if (any) text += ',';
            text += entries[i];
            any = true;
        }
        if (!any) {
            s->send(OutMsg::Make(ws::kText, bare));
            continue;
        }
        text += "],";
        text += tail;
        s->send(OutMsg::Make(ws::kText, text));
    }
}

// ---- questions and orders from the rest of the server ----

bool Hub::Online(std::string_view segment_id, std::string_view node_id) const {
    auto sw = findSwitch(segment_id);
    // True only while the node has a session in the segment's switch; with no switch yet the
    // answer is false.
    return sw && sw->has(std::string(node_id));
}

std::set<std::string> Hub::OnlineIn(std::string_view segment_id) const {
    std::set<std::string> out;
    auto sw = findSwitch(segment_id);
    if (!sw) return out;
    const auto members = sw->members();
    for (const auto& s : *members) out.insert(s->nodeID());
    return out;
}

size_t Hub::OnlineCount() const {
    size_t n = 0;
    for (const auto& sw : allSwitches()) n += sw->count();
    return n;
}

size_t Hub::activeSegments() const {
    size_t n = 0;
    for (const auto& sw : allSwitches()) n += sw->count() > 0 ? 1 : 0;
    return n;
}

std::map<std::string, Hub::NodeStats> Hub::Stats(std::string_view segment_id) const {
    std::map<std::string, NodeStats> out;
    auto sw = findSwitch(segment_id);
    if (!sw) return out;
    const auto members = sw->members();
    for (const auto& s : *members) {
        NodeStats st;
        // The rates come from the last two-second sample, in bytes per second.
        st.ConnectedAt = s->connected_at_;
        st.RxRate = s->rate_rx_.load(std::memory_order_relaxed);
        st.TxRate = s->rate_tx_.load(std::memory_order_relaxed);
        if (auto sys = s->sys()) st.Sys = *sys;
        out[s->nodeID()] = std::move(st);
    }
    return out;
}

void Hub::Disconnect(std::string_view segment_id, std::string_view node_id, std::string_view reason) {
    auto sw = findSwitch(segment_id);
    if (!sw) return;
    // A missing segment or node is ignored. The reason is passed to close, and closedBy later
    // sorts it into a counter.
    if (auto s = sw->session(std::string(node_id))) s->close(reason);
}

void Hub::DisconnectSegment(std::string_view segment_id, std::string_view reason) {
    auto sw = findSwitch(segment_id);
    if (!sw) return;
    const auto members = sw->members();
    for (const auto& s : *members) s->close(reason);
}

// Returns false when the node has no session in this segment. True means the forward order was
// queued on its link, not that the node acted on it.
bool Hub::RequestForward(std::string_view segment_id, std::string_view node_id, std::string_view session_id, int port) {
    auto sw = findSwitch(segment_id);
    if (!sw) return false;
    auto s = sw->session(std::string(node_id));
    if (!s) return false;
    proto::Control c;
    c.T = std::string(proto::kForward);
    c.Session = std::string(session_id);
    c.Port = port;
    s->sendControl(c);
    return true;
}

void Hub::Close(clock::duration limit) {
    // Only the first call closes and waits; a later call returns at once.
    if (closing_.exchange(true)) return;
    for (const auto& sw : allSwitches()) {
        // named: a temporary snapshot would be gone before the loop ran
        const auto members = sw->members();
        for (const auto& s : *members) s->close(kRestarting);
    }
    std::unique_lock lock(live_mu_);
    // Waits up to limit for every LinkHold to be released; links still up after that are only
    // logged.
    if (!live_cv_.wait_for(lock, limit, [&] { return live_ == 0; })) {
        log_.warn("some relay connections did not close in time");
    }
}

// ---- one link ----

asio::awaitable<void> Hub::Serve(http::Exchange& ex, const store::Node& node, const store::Segment& segment,
                                 std::string remote_ip) {
    // Capacity, the node record and the upgrade request are all checked before anything is
    // written, so each refusal is still a plain HTTP answer.
    if (closing_.load()) {
        plainAnswer(ex, 503, "the server is shutting down");
        co_return;
    }
    auto sw = switchFor(segment.ID);
    // A node already in the switch may reconnect even when the segment is full, since its new link
    // replaces the old one.
    if (opts_.MaxNodes > 0 && sw->count() >= static_cast<size_t>(opts_.MaxNodes) && !sw->has(node.ID)) {
        plainAnswer(ex, 503, "segment is full");
        co_return;
    }
    auto mac = parseMAC(node.MAC);
    if (!mac) {
        log_.error("node has an unusable MAC address", {{"node", node.ID}, {"mac", node.MAC}, {"err", mac.error()}});
        plainAnswer(ex, 500, "bad node record");
        co_return;
    }
    if (auto refusal = ws::checkUpgrade(ex.req())) {
        plainAnswer(ex, refusal->status, refusal->text);
        for (const auto& [k, v] : refusal->headers) ex.res().set(k, v);
        log_.debug("relay upgrade refused", {{"node", node.ID}, {"err", refusal->text}});
        co_return;
    }
    // An address passed in by the caller is kept; otherwise the socket's peer address is used.
    if (remote_ip.empty()) remote_ip = ex.peer().address().to_string();
    std::string answer = ws::switchingProtocols(ex.req()[http::bhttp::field::sec_websocket_key]);

    // Bytes the HTTP layer read past the request belong to the link.
    auto& buf = ex.buffer();
    // The bytes are copied out and consumed from the buffer, so the session receives them only
    // through early.
    std::string early(static_cast<const char*>(buf.data().data()), buf.size());
    buf.consume(buf.size());

    // The session and its link coroutine run on the same executor as this handler.
    auto strand = co_await asio::this_coro::executor;
    Session::Limits limits;
    limits.queue_msgs = static_cast<size_t>(opts_.QueueDepth);
    limits.queue_bytes = static_cast<size_t>(opts_.QueueBytes);
    limits.ping_interval = opts_.PingInterval;
    limits.pong_timeout = opts_.PongTimeout;
    auto s = std::make_shared<Session>(*this, std::move(sw), node, *mac, MakeTransport(ex.take_stream()),
                                       strand, limits, std::move(remote_ip));
    // Queued now, written first once the link runs: nothing reaches the
    // link before it is in the switch.
    greet(*s, node, segment);
    // From here the link counts as live for Close and the destructor, until the hold is destroyed
    // when link ends.
    LinkHold hold(*this, std::move(s));
    // The link lives on in a coroutine of its own, so the HTTP connection's
    // coroutines, the request and this handler end now instead of staying
    // suspended, with all they hold, for as long as the link lasts.
    asio::co_spawn(strand, link(std::move(hold), std::move(answer), std::move(early), segment.ID, segment.Name),
                   asio::detached);
}

Hub::LinkHold::LinkHold(Hub& hub, std::shared_ptr<Session> s) : hub_(&hub), s_(std::move(s)) {
    std::lock_guard lock(hub.live_mu_);
    ++hub.live_;
    hub.counts_.serves.fetch_add(1, std::memory_order_relaxed);
}

Hub::LinkHold::~LinkHold() {
    // A hold whose hub_ is null does nothing.
    if (!hub_) return;
    s_.reset();  // the session counts itself in the hub: gone before the hub may be
    hub_->liveDone();
}

asio::awaitable<void> Hub::link(LinkHold hold, std::string answer, std::string early, std::string segment_id,
                                std::string segment_name) {
    // A cancelled connection shows up as failed reads and writes, so the
    // bookkeeping at the end still runs.
    co_await asio::this_coro::throw_if_cancelled(false);
    // A reference into hold, which lives in this frame until the coroutine ends.
    const std::shared_ptr<Session>& s = hold.session();
    registerLink(s);
    // In the switch from admit's replace on; admit refuses only before it.
    bool in_switch = true;
    bool ended = false;
    // Guarded by ended, so end runs at most once. It takes the session out of the switch only if
    // it was admitted, then closes it with an empty reason and finishes it.
    const auto end = [&s, &in_switch, &ended] {
        if (in_switch) s->sw_->remove(s);
        s->close({});
        s->finish();
        ended = true;
    };
    // On every exit, including a failed admit and an exception, the link is ended if it was not
    // already and is taken off the background list.
    ScopeExit cleanup{[this, &s, &ended, &end] {
        // also on an exception: a dead link must not stay in the switch
        if (!ended) end();
        unregisterLink(s);
    }};
    // This frame stays for the link's life: the steps before and after the
    // link runs are coroutines of their own, whose frames are gone meanwhile.
    try {
        if (!co_await admit(s, std::move(answer), segment_id, segment_name)) {
            in_switch = false;
            co_return;
        }
        co_await s->run(std::move(early));
        // The link is ended before the counter and linkEnded, so the refresh inside linkEnded no
        // longer finds it in the switch.
        end();
        counters_.closedBy(s->closeReason()).add();
        // The store calls block, so they run on the pool while the strand stays free.
        co_await RunBlocking(pool_, [this, &s, &segment_id, &segment_name] { linkEnded(*s, segment_id, segment_name); });
    } catch (const std::exception& e) {
        log_.error("relay link failed", {{"node", s->nodeID()}, {"err", e.what()}});
    }
}

asio::awaitable<bool> Hub::admit(const std::shared_ptr<Session>& s, std::string answer, const std::string& segment_id,
                                 const std::string& segment_name) {
    // The 101 answer goes out first. If it fails, the link never enters the switch and link skips
    // the ended-link bookkeeping.
    if (auto ec = co_await s->writeRaw(answer)) {
        log_.debug("relay upgrade failed", {{"node", s->nodeID()}, {"err", ec.message()}});
        co_return false;
    }
    // replace puts this session in the switch for its node. An older session of the same node is
    // returned and closed as replaced.
    if (auto previous = s->sw_->replace(s)) previous->close(kReplaced);
    counters_.opened.add();
    // Close may have taken its snapshot before this link was in the switch.
    if (closing_.load()) s->close(kRestarting);
    // Runs on the pool: the store writes, the log line, and a refresh that sends every link in the
    // segment the new list.
    co_await RunBlocking(pool_, [this, &s, &segment_id, &segment_name] {
        linkOpened(*s, segment_id, segment_name);
        refresh(segment_id);
    });
    co_return true;
}

void Hub::linkOpened(Session& s, const std::string& segment_id, const std::string& segment_name) {
    const store::Node node = s.node();
    const std::string& remote_ip = s.remoteIP();
    store_.TouchNode(node.ID, remote_ip);
    auto row = store_.OpenConnection(node.ID, remote_ip);
    // When the row cannot be opened, conn_log_id_ is left as it was; linkEnded closes a connection
    // record only when conn_log_id_ is nonzero.
    if (row) {
        s.conn_log_id_ = *row;
    } else {
        log_.warn("could not record the connection", {{"node", node.ID}, {"err", row.error()}});
    }
    log_.info("node connected", {{"node", node.ID},
                                 {"name", node.Name},
                                 {"segment", segment_id},
                                 {"address", node.Address},
                                 {"from", remote_ip}});
    noteConnection(node.ID, node.Name);
    if (opts_.notifier) opts_.notifier->NodeOnline(node, segment_name);
}

void Hub::linkEnded(Session& s, const std::string& segment_id, const std::string& segment_name) {
    const store::Node node = s.node();
    // Bytes counted since the last flush go to the store before the totals go into the connection
    // record.
    flushTraffic(s);
    store_.TouchNode(node.ID, s.remoteIP());
    const std::string reason = s.closeReason();
    const int64_t rx = s.rx_.load(), tx = s.tx_.load();
    if (s.conn_log_id_ != 0) store_.CloseConnection(s.conn_log_id_, rx, tx, reason);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock::now() - s.admitted_).count();
    log_.info("node disconnected", {{"node", node.ID},
                                    {"name", node.Name},
                                    {"seconds", static_cast<int64_t>(seconds)},
                                    {"rx", rx},
                                    {"tx", tx},
                                    {"reason", reason}});
    if (opts_.notifier) opts_.notifier->NodeOffline(node, segment_name, reason);
    // The refresh sends the remaining links a new list, in which this node is marked offline.
    refresh(segment_id);
}

// Out of Serve: a record built inside the coroutine would keep its slot in
// the link's coroutine frame for as long as the link lives.
void Hub::greet(Session& s, const store::Node& node, const store::Segment& segment) {
    proto::Control hello;
    hello.T = std::string(proto::kHello);
    // The hello carries the segment's prefix as 0 and the CIDR text as stored.
    hello.Segment = {segment.ID, segment.Name, segment.CIDR, 0};
    hello.MAC = node.MAC;
    hello.Address = node.Address;
    hello.MTU = segment.MTU;
    s.sendControl(hello);
}

void Hub::liveDone() {
    {
        std::lock_guard lock(live_mu_);
        --live_;
        counts_.serves.fetch_sub(1, std::memory_order_relaxed);
    }
    // Notified outside the lock; this wakes Close's wait for live_ == 0.
    live_cv_.notify_all();
}

// ---- accounting ----

void Hub::flushTraffic(Session& s) {
    const int64_t rx = s.rx_.load();
    const int64_t tx = s.tx_.load();
    // swaps, so two flushes of one link never add the same bytes twice
    const int64_t prev_rx = s.flushed_rx_.exchange(rx);
    const int64_t prev_tx = s.flushed_tx_.exchange(tx);
    // Example: rx at 1000 after a flush at 600 adds 400 and records 1000, so a second flush with
    // no new traffic adds 0.
    store_.AddTraffic(s.nodeID(), rx - prev_rx, tx - prev_tx);
}

void Hub::afterPong(Session& s) {
    // Store failures are logged here and not thrown to whoever called afterPong.
    try {
        flushTraffic(s);
        store_.TouchNode(s.nodeID(), s.remoteIP());
    } catch (const std::exception& e) {
        log_.error("relay link failed", {{"node", s.nodeID()}, {"err", e.what()}});
    }
}

void Hub::noteConnection(const std::string& node_id, const std::string& name) {
    std::lock_guard lock(flap_mu_);
    const auto now = clock::now();
    auto& rec = flapping_[node_id];
    // Only this node's connection times younger than the window are kept, and then this connection
    // is added.
    std::erase_if(rec.times, [&](clock::time_point t) { return now - t >= kFlapWindow; });
    rec.times.push_back(now);
    // The sweep leaves this node in place, since its newest time is now.
    if (flapping_.size() > kFlapSweepAbove) {
        for (auto it = flapping_.begin(); it != flapping_.end();) {
            const auto& t = it->second.times;
            if (t.empty() || now - t.back() > kFlapWindow) {
                it = flapping_.erase(it);
            } else {
                ++it;
            }
        }
    }
    auto found = flapping_.find(node_id);
    if (found == flapping_.end()) return;
    auto& r = found->second;
    const size_t n = r.times.size();
    // Example: at the sixth connection within five minutes n is 6 and the warning fires. After
    // that it fires at most once per window for the node.
    if (n <= kFlapConnections) return;
    if (r.warned && now - *r.warned < kFlapWindow) return;
    r.warned = now;
    const auto window = std::chrono::duration_cast<std::chrono::seconds>(kFlapWindow);
    log_.warn("node keeps reconnecting",
              {{"node", node_id},
               {"name", name},
               {"connections", static_cast<int64_t>(n)},
               {"within", durationText(window)},
               {"hint", "check the client's log: a message it cannot read, or a link that drops"}});
    if (!opts_.notifier) return;
    {
        std::lock_guard l(live_mu_);
        // tasks_ counts the posted notice, so the destructor waits for it before the hub goes
        // away.
        ++tasks_;
    }
    // its own task: the notice reads the store and must not hold flap_mu_
    asio::post(pool_, [this, node_id, n, window] {
        ScopeExit done{[this] {
            {
                std::lock_guard l(live_mu_);
                --tasks_;
            }
            live_cv_.notify_all();
        }};
        auto node = store_.GetNode(node_id);
        if (!node) return;
        auto seg = store_.GetSegment(node->SegmentID);
        if (!seg) return;
        opts_.notifier->NodeFlapping(*node, seg->Name, static_cast<int>(n), window);
    });
}

// ---- background: rates and deadlines ----

void Hub::registerLink(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(links_mu_);
    links_.insert(s);
}

void Hub::unregisterLink(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(links_mu_);
    links_.erase(s);
}

void Hub::background() {
    auto next_sample = clock::now() + kSamplePeriod;
    std::unique_lock lock(bg_mu_);
    while (!stop_) {
        // Sleeps one tick or until StopBackground. bg_mu_ is released during the work below, so
        // stop_ can be set meanwhile.
        bg_cv_.wait_for(lock, kTick, [&] { return stop_; });
        if (stop_) break;
        lock.unlock();
        enforceDeadlines();
        size_t live = 0;
        {
            std::lock_guard l(links_mu_);
            live = links_.size();
        }
        // what a wave of closed links freed goes back to the system
        if (trim_.Note(live)) core::ReturnFreeMemory();
        const auto now = clock::now();
        if (now >= next_sample && !closing_.load()) {
            sampleRates();
            next_sample += kSamplePeriod;
            // After a stall the schedule restarts from now instead of running several samples to
            // catch up. For example, a next sample of 4 s seen at 7.3 s moves to 6 s, which is
            // still past, so it becomes 9.3 s.
            if (next_sample < now) next_sample = now + kSamplePeriod;
        }
        lock.lock();
    }
}

void Hub::enforceDeadlines() {
    // Deadlines are compared in nanoseconds since the clock's epoch.
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count();
    std::lock_guard lock(links_mu_);
    for (const auto& s : links_) s->checkDeadline(now);
}

void Hub::sampleRates() {
    // Example: rx at 10,000 against 6,000 at the previous sample gives 2,000 bytes per second with
    // the 2 s period.
    constexpr int64_t period = std::chrono::duration_cast<std::chrono::seconds>(kSamplePeriod).count();
    std::lock_guard lock(links_mu_);
    for (const auto& s : links_) {
        const int64_t rx = s->rx_.load(std::memory_order_relaxed);
        const int64_t tx = s->tx_.load(std::memory_order_relaxed);
        s->rate_rx_.store((rx - s->prev_rx_) / period, std::memory_order_relaxed);
        s->rate_tx_.store((tx - s->prev_tx_) / period, std::memory_order_relaxed);
        // prev_rx_ and prev_tx_ are written only here, on the background thread under links_mu_.
        s->prev_rx_ = rx;
        s->prev_tx_ = tx;
    }
}

}  // namespace orblat::relay
