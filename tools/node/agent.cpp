/*
 * Runs one network's client: prepare opens the state directory, picks the server (the command line
 * first, then the stored one), builds TLS when needed and keeps the stored token only if it was
 * issued by that server. enroll trades the invitation for a node token and saves it. Run, Join and
 * Leave each begin with prepare; Run then drives loop, which polls /api/v1/config, builds and
 * configures the TAP device through applyConfig once the machine is approved, and starts the relay
 * Link. Link events and RequestStop only call wake, which sets woken_ under mu_ and ends the
 * current waitFor early, while status_ is read by other threads under status_mu_.
 */
#include "agent.hpp"

#include <unistd.h>

#include <algorithm>

#include "version/version.hpp"

namespace orblat::node {

namespace http = beast::http;
using namespace std::chrono_literals;

namespace {

// Used when the server sends no PollSeconds, and as the base of the backoff after failed requests.
constexpr auto kPendingPoll = 5s;  // when the server does not say
// The backoff never waits longer than this.
constexpr auto kRetryMax = 60s;

std::string hostName() {
    char host[256] = {};
    // One byte less than the buffer is passed, so the zeroed last byte still ends the string if
    // the name is cut short; a failure or an empty name gives "linux".
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "linux";
    return host;
}

}  // namespace

Agent::Agent(Options opts, const log::Logger& log) : opts_(std::move(opts)), log_(log) {}

// The link's event callbacks capture this, so the link is stopped before the members are
// destroyed.
Agent::~Agent() { stopLink(); }

void Agent::RequestStop() {
    // stop_ is set before the wake so that the waitFor predicate already sees it when it is
    // notified.
    stop_ = true;
    wake();
}

void Agent::wake() {
    {
        // woken_ is set under mu_ so the notify cannot fall between the predicate check and the
        // sleep in waitFor.
        std::lock_guard lk(mu_);
        woken_ = true;
    }
    cv_.notify_all();
}

void Agent::setState(const char* state, std::string detail) {
    std::lock_guard lk(status_mu_);
    status_.State = state;
    status_.Detail = std::move(detail);
}

AgentStatus Agent::Status() const {
    std::lock_guard lk(status_mu_);
    return status_;
}

// The link goes first because it was built on the adapter's fd; clearing reported_mac_ makes the
// next applyConfig report the new device's MAC.
void Agent::dropAdapter() {
    stopLink();
    tap_.reset();
    reported_mac_.clear();
    std::lock_guard lk(status_mu_);
    status_.Tap.clear();
}

// A wake that arrives while no one is waiting leaves woken_ true, so the next waitFor returns at
// once; clearing it afterwards means each wake cuts short only one wait.
void Agent::waitFor(std::chrono::steady_clock::duration d) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [this] { return woken_ || stop_.load(); });
    woken_ = false;
}

// Every call carries node_.NodeToken and uses the URL and TLS context set by prepare, which must
// have run first.
Reply Agent::call(http::verb method, const std::string& path, const std::string& body) {
    return Request(url_, tls_.get(), method, url_.Target(path), node_.NodeToken, body, timing_.RequestTimeout, &stop_);
}

Error Agent::prepare() {
    auto st = StateDir::Open(opts_.stateDir);
    if (!st) return st.error();
    state_.emplace(std::move(*st));
    auto stored = state_->Load();
    if (!stored) return stored.error();

    std::string server = opts_.server;
    // An empty optional means the directory holds no node yet, so only an explicit -server can be
    // used.
    if (server.empty() && *stored) server = (*stored)->Server;
    if (server.empty()) return Error::New("no server given; start the client with -server URL");
    auto url = ParseServerURL(server);
    if (!url) return url.error();
    url_ = std::move(*url);
    // A CA file builds a TLS context even when the URL itself is not TLS.
    if (url_.tls || !opts_.caFile.empty()) {
        auto ctx = MakeTLSContext(opts_.caFile);
        if (!ctx) return ctx.error();
        tls_ = std::move(*ctx);
    }
    if (*stored) {
        // A token from another server is ignored: node_ keeps an empty token, so Run then needs an
        // invitation to enrol.
        if ((*stored)->Server != url_.String()) {
            log_.warn("the stored node token belongs to another server; it is not used",
                      {{"stored", (*stored)->Server}, {"server", url_.String()}});
        } else {
            node_ = std::move(**stored);
        }
    }
    return {};
}

Error Agent::enroll() {
    proto::EnrollRequest req;
    req.Protocol = proto::kProtocolVersion;
    req.Invite = opts_.invite;
    req.Name = opts_.name.empty() ? hostName() : opts_.name;
    req.Platform = "linux";
    req.Version = std::string(version::Version());
    // state_ must be set by prepare; the service passes its shared root through hwid_path_, so the
    // identity does not come from a directory it may remove.
    req.HWID = HardwareID(ReadMachineID(), hwid_path_.empty() ? state_->path() : hwid_path_);
    // The request goes out with an empty token, because the machine has none until this call
    // returns.
    Reply r = Request(url_, tls_.get(), http::verb::post, url_.Target("/api/v1/enroll"), "", proto::Encode(req),
                      timing_.RequestTimeout, &stop_);
    if (r.err) return Error::New("the server cannot be reached: " + r.err.text());
    if (!r.ok()) return Error::New("the server refused to enrol this machine: " + r.Problem());
    auto resp = proto::Decode<proto::EnrollResponse>(r.body);
    // A body that cannot be decoded and one without a token are rejected alike.
    if (!resp || resp->NodeToken.empty()) return Error::New("the server's answer to the enrolment is not usable");
    // A new token for the same network keeps what was asked for locally.
    StoredNode fresh = node_;
    fresh.Server = url_.String();
    fresh.NodeID = resp->NodeID;
    fresh.NodeToken = resp->NodeToken;
    fresh.SegmentID = resp->SegmentID;
    fresh.Segment = resp->Segment;
    fresh.Tap = opts_.tap;
    fresh.Netns = opts_.netns;
    fresh.CA = opts_.caFile;
    node_ = std::move(fresh);
    // node_ already holds the new token, even when saving it fails.
    if (auto err = state_->Save(node_)) return err;
    log_.info("node enrolled", {{"node", resp->NodeID}, {"segment", resp->Segment}, {"state", resp->State}});
    return {};
}

Error Agent::Leave() {
    const Error nothing = Error::New("this machine has no stored node token; there is nothing to leave");
    // This check runs before prepare, so an empty directory is reported without needing a server;
    // a directory that cannot be opened or read falls through to prepare, which reports why.
    if (auto st = StateDir::Open(opts_.stateDir); st) {
        if (auto stored = st->Load(); stored && !stored->has_value()) return nothing;
    }
    if (auto err = prepare()) return err;
    // The token can still be empty here when the stored node belongs to another server.
    if (node_.NodeToken.empty()) return nothing;
    Reply r = call(http::verb::post, "/api/v1/leave", "");
    if (r.err) return Error::New("the server cannot be reached: " + r.err.text());
    // A node the server no longer knows has left already.
    if (!r.ok() && r.status != 401) return Error::New("the server refused to let this machine leave: " + r.Problem());
    // The token is forgotten only after the server accepted the leave or answered 401.
    if (auto err = state_->Forget()) return err;
    log_.info("left the segment", {{"node", node_.NodeID}, {"segment", node_.Segment}});
    return {};
}

Result<JoinOutcome> Agent::Join() {
    if (opts_.invite.empty()) return Error::New("joining needs an invitation code: -invite CODE");
    if (auto err = prepare()) return err;
    if (auto err = enroll()) return err;
    JoinOutcome out;
    out.node = node_;
    Reply r = call(http::verb::get, "/api/v1/config", "");
    // A config request that fails does not fail Join; the outcome then has no state, subnet or
    // address.
    if (r.ok()) {
        if (auto cfg = proto::Decode<proto::NodeConfig>(r.body)) {
            out.state = cfg->State;
            out.cidr = cfg->Segment.CIDR;
            if (!cfg->Address.empty()) out.address = cfg->Address + "/" + std::to_string(cfg->Segment.Prefix);
        }
    }
    return out;
}

Error Agent::Run() {
    log_.info("ORB-Lattice node starting", {{"version", std::string(version::Version())}, {"state", opts_.stateDir}});
    if (auto err = prepare()) return err;
    if (!opts_.netns.empty()) {
        // The namespace is opened before enrolling, and ns_ is shared with the TAP device and the
        // link.
        auto ns = Netns::Open(opts_.netns);
        if (!ns) return ns.error();
        ns_ = std::move(*ns);
    }
    if (node_.NodeToken.empty()) {
        if (opts_.invite.empty()) {
            return Error::New("this machine has not joined a segment yet; start it once with -invite CODE");
        }
        if (auto err = enroll()) return err;
    } else {
        log_.info("using the stored node token", {{"node", node_.NodeID}, {"segment", node_.Segment}});
    }
    auto err = loop();
    // Whatever loop returned, the link and the adapter are taken down.
    dropAdapter();
    // A removed node keeps its removed state instead of being marked failed.
    if (err && !removed_) setState(kAgentFailed, err.text());
    if (!err) log_.info("node stopped");
    return err;
}

Error Agent::loop() {
    bool reached = false;      // the server has answered once in this run
    bool accepted = false;     // the server has taken the token once in this run
    int failures = 0;
    std::string last_state;
    while (!stop_) {
        Reply r = call(http::verb::get, "/api/v1/config", "");
        // A stop during the request leaves without acting on its reply.
        if (stop_) break;
        if (r.err) {
            // Only a failure to reach the server before its first answer ends the run, and never
            // when keep_trying_ is on.
            if (!reached && !keep_trying_) return Error::New("the server cannot be reached: " + r.err.text());
            // While the link still reports a connection, the status is left as it is.
            if (!link_connected_) setState(kAgentUnreachable, r.err.text());
            ++failures;
            // The wait doubles per failure up to four doublings, then the cap applies: 1 failure
            // gives 10s, 2 give 20s, 3 give 40s, and 4 or more would be 80s but are capped at 60s.
            const auto wait = std::min<std::chrono::seconds>(kPendingPoll * (1 << std::min(failures, 4)), kRetryMax);
            log_.warn("the server cannot be reached", {{"err", r.err}, {"retry", static_cast<int64_t>(wait.count())}});
            waitFor(wait);
            continue;
        }
        reached = true;
        failures = 0;
        if (r.status == 401) {
            stopLink();
            // An operator who starts the client with an invitation over a
            // stale token means to join again; a machine removed while it
            // runs stays removed.
            if (!accepted && !opts_.invite.empty()) {
                // accepted is set so that a 401 after this new enrolment goes on to the removed
                // path instead of enrolling again.
                accepted = true;
                log_.warn("the server no longer accepts the stored node token; enrolling again with the invitation");
                if (auto err = enroll()) return err;
                continue;
            }
            removed_ = true;
            dropAdapter();
            setState(kAgentRemoved, r.Problem());
            return Error::New("the server no longer accepts this machine's node token (" + r.Problem() +
                              "); it may have been removed from its segment; start the client with -invite CODE to join again");
        }
        if (!r.ok()) {
            log_.warn("the configuration request failed", {{"status", r.status}, {"err", ErrorText(r.body)}});
            // The approved node's segment is gone: nothing to be connected to.
            if (r.status == 404) {
                stopLink();
                setState(kAgentFailed, ErrorText(r.body));
            }
            waitFor(kPendingPoll);
            continue;
        }
        // A successful answer proves the token was accepted, so a later 401 in this run counts as
        // removal even with an invitation.
        accepted = true;
        auto cfg = proto::Decode<proto::NodeConfig>(r.body);
        if (!cfg) {
            log_.warn("the server's configuration is not usable", {{"err", cfg.error()}});
            waitFor(kPendingPoll);
            continue;
        }
        // The state is logged only when it changes from the last poll.
        if (cfg->State != last_state) {
            if (cfg->State == proto::kStateApproved) {
                log_.info("the machine is approved", {{"node", cfg->NodeID}, {"name", cfg->Name}});
            } else if (cfg->State == proto::kStatePending) {
                log_.info("waiting for the segment owner's approval", {{"node", cfg->NodeID}, {"name", cfg->Name}});
            } else if (cfg->State == proto::kStateBlocked) {
                log_.warn("the segment owner blocked this machine", {{"node", cfg->NodeID}, {"reason", cfg->Reason}});
            } else {
                log_.warn("the server gave an unknown state", {{"state", cfg->State}});
            }
            last_state = cfg->State;
        }
        // name_ is empty at the first answer, so no rename is logged at start-up.
        if (!name_.empty() && !cfg->Name.empty() && cfg->Name != name_) {
            log_.info("the machine was renamed", {{"name", cfg->Name}});
        }
        if (!cfg->Name.empty()) name_ = cfg->Name;

        if (cfg->State == proto::kStateApproved) {
            if (subnet_check_) {
                // A refused subnet takes the adapter and link away and polls again at
                // kPendingPoll.
                if (auto refused = subnet_check_(cfg->Segment.CIDR)) {
                    if (tap_ || last_state != "refused") log_.warn("this network is not started", {{"err", refused}});
                    last_state = "refused";
                    dropAdapter();
                    setState(kAgentRefused, refused.text());
                    waitFor(kPendingPoll);
                    continue;
                }
            }
            if (cfg->Segment.CIDR != node_.CIDR && !cfg->Segment.CIDR.empty() && state_) {
                node_.CIDR = cfg->Segment.CIDR;
                // Only the subnet changes here; the switch and device settings
                // are the operator's and are read again from the file.
                if (auto stored = state_->Load(); stored && *stored) {
                    // A failed load or an empty file leaves the file as it is, while node_.CIDR is
                    // already updated in memory.
                    StoredNode keep = **stored;
                    keep.CIDR = node_.CIDR;
                    if (auto err = state_->Save(keep)) log_.warn("could not save the subnet", {{"err", err}});
                }
            }
            // A configuration that cannot be applied ends the run.
            if (auto err = applyConfig(*cfg)) {
                setState(kAgentFailed, err.text());
                return err;
            }
            {
                std::lock_guard lk(status_mu_);
                status_.Address = cfg->Address + "/" + std::to_string(cfg->Segment.Prefix);
                status_.CIDR = cfg->Segment.CIDR;
                status_.Tap = tap_ ? tap_->name() : "";
                // States set by the link events (connected, reconnecting) are left alone; only a
                // missing link or a state from before approval is replaced, for example waiting
                // becomes connecting.
                if (!link_ || status_.State == kAgentWaiting || status_.State == kAgentBlocked ||
                    status_.State == kAgentUnreachable || status_.State == kAgentStarting) {
                    status_.State = link_ && link_connected_ ? kAgentConnected : kAgentConnecting;
                    status_.Detail.clear();
                }
            }
            // Does nothing when the link already runs; link events wake the wait below early.
            startLink();
            waitFor(timing_.ApprovedPoll);
        } else {
            setState(cfg->State == proto::kStatePending   ? kAgentWaiting
                     : cfg->State == proto::kStateBlocked ? kAgentBlocked
                                                          : kAgentFailed,
                     cfg->Reason);
            stopLink();
            if (tap_) {
                // The adapter is kept with its settings but taken down, so on approval applyConfig
                // finds them unchanged and only brings it up.
                if (auto err = tap_->SetUp(false)) log_.warn("could not take the adapter down", {{"err", err}});
            }
            // The server's PollSeconds is used when it is positive.
            waitFor(cfg->PollSeconds > 0 ? std::chrono::seconds(cfg->PollSeconds) : kPendingPoll);
        }
    }
    return {};
}

Error Agent::applyConfig(const proto::NodeConfig& cfg) {
    // The device is created only once per adapter; dropAdapter resets tap_ so the next call builds
    // a new one.
    if (!tap_) {
        auto dev = TapDevice::Create(opts_.tap, ns_, opts_.largeFrames);
        if (!dev) return dev.error();
        tap_ = std::move(*dev);
        log_.info("adapter created", {{"tap", tap_->name()}, {"netns", opts_.netns}, {"largeFrames", tap_->offloads()}});
        if (opts_.largeFrames && !tap_->offloads()) {
            log_.info("the kernel refused the TAP device's TCP offloads; frames go one at a time");
        }
    }
    AdapterSettings want;
    want.MAC = cfg.MAC;
    want.Address = cfg.Address;
    // A prefix or MTU that is not positive falls back to 24 and 1500.
    want.Prefix = cfg.Segment.Prefix > 0 ? cfg.Segment.Prefix : 24;
    want.MTU = cfg.MTU > 0 ? cfg.MTU : 1500;
    // Settings are applied when none were applied yet or they changed; otherwise the device is
    // only brought up, which undoes the SetUp(false) of a pending or blocked state.
    if (!tap_->applied() || *tap_->applied() != want) {
        if (auto err = tap_->Apply(want)) return err;
        log_.info("adapter configured", {{"tap", tap_->name()},
                                         {"mac", want.MAC},
                                         {"address", want.Address + "/" + std::to_string(want.Prefix)},
                                         {"mtu", want.MTU}});
    } else if (auto err = tap_->SetUp(true)) {
        return err;
    }
    auto mac = tap_->ReadMAC();
    if (!mac) return mac.error();
    // The MAC is reported only when it differs from the last accepted report; a failed report
    // leaves reported_mac_ unchanged, so the next call tries again.
    if (*mac != reported_mac_) {
        proto::AdapterReport rep;
        rep.MAC = *mac;
        rep.MTU = want.MTU;
        rep.Version = std::string(version::Version());
        Reply r = call(http::verb::post, "/api/v1/adapter", proto::Encode(rep));
        if (r.ok()) {
            reported_mac_ = *mac;
        } else {
            log_.warn("could not report the adapter", {{"err", r.Problem()}});
        }
    }
    return {};
}

void Agent::startLink() {
    if (link_) return;
    Link::Events ev;
    // A changed address or MAC, a farewell or a refusal: look at the
    // configuration again at once instead of at the next poll.
    ev.hello = [this](const proto::Control&) {
        // Only hello and refused wake the loop; closed below only changes the state, and the loop
        // keeps its schedule.
        link_connected_ = true;
        setState(kAgentConnected);
        wake();
    };
    ev.bye = [this](const std::string&) { wake(); };
    ev.refused = [this](int, const std::string& answer) {
        setState(kAgentReconnecting, answer);
        wake();
    };
    ev.closed = [this] {
        link_connected_ = false;
        setState(kAgentReconnecting);
    };
    Link::Options link_opts = timing_.link;
    // Large frames follow what the kernel granted the device, not the option; tap_ must exist,
    // which applyConfig ensures before each startLink.
    link_opts.LargeFrames = tap_->offloads();
    link_ = std::make_unique<Link>(url_, tls_, node_.NodeToken, tap_->fd(), ns_, log_, std::move(ev), link_opts);
    link_->Start();
}

void Agent::stopLink() {
    if (!link_) return;
    link_->Stop();
    link_.reset();
    // Cleared after the link is gone, so the status code sees no connection while no link exists.
    link_connected_ = false;
}

}  // namespace orblat::node
