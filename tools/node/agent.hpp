#pragma once
// The client's main loop: enrols (or starts from the stored token), polls
// the node configuration, builds the TAP device once the owner approves the
// machine, reports it, and keeps the relay link up while the machine is an
// approved member; it follows the configuration (address, MTU, MAC, state)
// for as long as it runs.
//
// Threads: the caller's runs the loop and every blocking call (HTTP
// requests, device configuration); the relay link runs on its own thread
// and reports back through a few events that only wake the loop.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/log.hpp"
#include "link.hpp"
#include "netns.hpp"
#include "options.hpp"
#include "proto/messages.hpp"
#include "server_url.hpp"
#include "state.hpp"
#include "tap.hpp"

namespace orblat::node {

// What a network is doing, for `orblat status`.
struct AgentStatus {
    std::string State;    // one of the kAgent... names below
    std::string Address;  // address/prefix once approved
    std::string CIDR;     // the segment's subnet once approved
    std::string Tap;      // the adapter, while it exists
    std::string Detail;   // why, for the states that need a reason
};

inline constexpr const char* kAgentStarting = "starting";
inline constexpr const char* kAgentWaiting = "waiting for approval";
inline constexpr const char* kAgentConnecting = "connecting";
inline constexpr const char* kAgentConnected = "connected";
inline constexpr const char* kAgentReconnecting = "reconnecting";
inline constexpr const char* kAgentBlocked = "blocked";
inline constexpr const char* kAgentRefused = "refused";
inline constexpr const char* kAgentUnreachable = "server unreachable";
inline constexpr const char* kAgentRemoved = "removed";
inline constexpr const char* kAgentFailed = "failed";
inline constexpr const char* kAgentOff = "switched off";
inline constexpr const char* kAgentStopped = "not running";

// What enrolling once gave: the stored node and, when the segment admitted
// the machine at once, its configuration.
struct JoinOutcome {
    StoredNode node;
    std::string state;
    std::string cidr;     // empty until approved
    std::string address;  // likewise
};

class Agent {
public:
    // Asked before the adapter is made or re-addressed: a refusal keeps the
    // network without an adapter (a subnet that another network uses).
    using SubnetCheck = std::function<Error(const std::string& cidr)>;

    Agent(Options opts, const log::Logger& log);
    ~Agent();

    // Runs until RequestStop (no error) or until something only the
    // operator can fix: a refused invitation, a server that cannot be
    // reached at the start, a token the server no longer accepts, a TAP
    // device that cannot be made.
    Error Run();
    // Leaves the segment with the stored token and forgets the token.
    Error Leave();
    // Enrols with the invitation into an empty state directory, saves the
    // token and asks once for the configuration; no adapter, no link.
    Result<JoinOutcome> Join();
    // From any thread.
    AgentStatus Status() const;
    // True when Run ended because the server no longer takes the token.
    bool removed() const { return removed_; }

    // For the service: the hardware identity is taken from this path
    // instead of the state directory, a server that cannot be reached at
    // the start is waited for, and subnets are checked before use.
    void SetHardwarePath(std::string path) { hwid_path_ = std::move(path); }
    void SetKeepTrying(bool on) { keep_trying_ = on; }
    void SetSubnetCheck(SubnetCheck check) { subnet_check_ = std::move(check); }
    // From any thread (the signal handler's).
    void RequestStop();

    // Timing, shortened by tests.
    struct Timing {
        std::chrono::seconds ApprovedPoll{60};
        std::chrono::seconds RequestTimeout{15};
        Link::Options link;
    };
    void SetTiming(const Timing& t) { timing_ = t; }

private:
    Error prepare();
    Error enroll();
    Error loop();
    Error applyConfig(const proto::NodeConfig& cfg);
    void startLink();
    void stopLink();
    void waitFor(std::chrono::steady_clock::duration d);
    void setState(const char* state, std::string detail = {});
    void dropAdapter();
    void wake();
    Reply call(beast::http::verb method, const std::string& path, const std::string& body);

    Options opts_;
    const log::Logger& log_;
    Timing timing_;

    ServerURL url_;
    std::shared_ptr<asio::ssl::context> tls_;
    std::optional<StateDir> state_;
    StoredNode node_;
    std::shared_ptr<Netns> ns_;
    std::unique_ptr<TapDevice> tap_;
    std::unique_ptr<Link> link_;
    std::string reported_mac_;  // the MAC last reported to the server
    std::string name_;          // the machine's name as the server last gave it

    std::string hwid_path_;
    bool keep_trying_ = false;
    SubnetCheck subnet_check_;
    std::atomic<bool> removed_{false};
    std::atomic<bool> link_connected_{false};  // the link has had its hello

    mutable std::mutex status_mu_;  // guards status_
    AgentStatus status_{kAgentStarting, {}, {}, {}, {}};

    std::atomic<bool> stop_{false};
    std::mutex mu_;  // guards woken_
    std::condition_variable cv_;
    bool woken_ = false;
};

}  // namespace orblat::node
