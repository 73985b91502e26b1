#pragma once
// `orblat` without a command: runs every remembered network at once, one
// agent (and so one TAP adapter and one relay link) per network, and
// answers the commands through the control socket. A network that fails is
// started again after a pause; one whose machine was removed stays stopped
// until it is left or joined again. Two networks never hold overlapping
// subnets at the same time: the first to claim a subnet keeps it.
//
// Threads: the caller's waits for the stop; each network runs on a thread of
// its own (its agent's loop); the control socket has one more. `mu_` guards
// the table of running networks and the claimed subnets.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent.hpp"
#include "control.hpp"
#include "core/log.hpp"
#include "networks.hpp"

namespace orblat::node {

class Service {
public:
    Service(Networks nets, const log::Logger& log) : nets_(std::move(nets)), log_(log) {}
    ~Service();
    // Whether the networks' devices get the TCP offloads (large frames).
    void SetLargeFrames(bool on) { large_frames_ = on; }

    // Runs until RequestStop. Fails only when the control socket cannot be made.
    Error Run();
    void RequestStop();

    // One control request ("ping", "status", "reload", "stop ID") → its JSON answer.
    std::string Handle(const std::string& line);

private:
    class Runner;

    Error reload();
    void stopOne(const std::string& id);
    Error claimSubnet(const std::string& id, const std::string& cidr);
    void releaseSubnet(const std::string& id);

    Networks nets_;
    const log::Logger& log_;
    bool large_frames_ = true;

    std::mutex mu_;  // guards running_, claims_, stop_
    std::map<std::string, std::shared_ptr<Runner>> running_;
    std::map<std::string, std::string> claims_;  // network id -> subnet in use
    bool stop_ = false;
    std::condition_variable cv_;
};

}  // namespace orblat::node
