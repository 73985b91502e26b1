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

class Agent {
public:
    Agent(Options opts, const log::Logger& log);
    ~Agent();

    // Runs until RequestStop (no error) or until something only the
    // operator can fix: a refused invitation, a server that cannot be
    // reached at the start, a token the server no longer accepts, a TAP
    // device that cannot be made.
    Error Run();
    // Leaves the segment with the stored token and forgets the token.
    Error Leave();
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

    std::atomic<bool> stop_{false};
    std::mutex mu_;  // guards woken_
    std::condition_variable cv_;
    bool woken_ = false;
};

}  // namespace orblat::node
