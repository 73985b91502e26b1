/*
 * Keeps one Runner per enabled network, each restarting its Agent on its own thread, and answers
 * the control socket's requests against that table. reload compares the stored networks with
 * running_: it stops runners whose network is gone, switched off or carries a new token, then
 * starts the missing ones. Agents claim subnets through claimSubnet and release them when a run
 * ends. A runner is stopped only after it has left running_ and mu_ is released, because stopping
 * joins a thread whose loop locks mu_ to release its subnet.
 */
#include "service.hpp"

#include <sstream>

#include "core/json.hpp"

namespace orblat::node {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kRestartPause = 30s;  // a failed network starts again after this

std::string answerError(const std::string& text) {
    bj::object o;
    o["error"] = text;
    return json::Encode(o);
}

std::string answerOK() {
    bj::object o;
    o["ok"] = true;
    return json::Encode(o);
}

}  // namespace

// One network's agent, started again after failures until it is stopped.
class Service::Runner {
public:
    Runner(Service& svc, Network n) : svc_(svc), net_(std::move(n)) {}
    // A second Stop finds the thread already joined and only sets the flag again.
    ~Runner() { Stop(); }

    const Network& network() const { return net_; }

    void Start() {
        thread_ = std::thread([this] { loop(); });
    }

    // Setting stop_ and stopping the agent under one lock means the loop either sees stop_ before
    // publishing an agent, or has published it and receives RequestStop; the notify cuts short a
    // restart pause.
    void Stop() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
            if (agent_) agent_->RequestStop();
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    AgentStatus Status() {
        std::lock_guard lk(mu_);
        // Between attempts, and after the last one, this is the status recorded when the agent
        // ended.
        return agent_ ? agent_->Status() : last_;
    }

private:
    void loop() {
        for (;;) {
            // The options are rebuilt from the stored node, and a fresh Agent is made, on every
            // attempt.
            Options o;
            o.server = net_.Node.Server;
            o.stateDir = net_.Dir;
            o.tap = net_.Node.Tap;
            o.netns = net_.Node.Netns;
            o.caFile = net_.Node.CA;
            o.largeFrames = svc_.large_frames_;
            auto agent = std::make_shared<Agent>(o, svc_.log_);
            agent->SetHardwarePath(svc_.nets_.root());
            agent->SetKeepTrying(true);
            // Before using a subnet, the agent asks the service, which refuses one that overlaps
            // another network's claim.
            agent->SetSubnetCheck([this](const std::string& cidr) { return svc_.claimSubnet(net_.ID, cidr); });
            {
                std::lock_guard lk(mu_);
                if (stop_) return;
                agent_ = agent;
            }
            const Error err = agent->Run();
            // The subnet is freed whenever an attempt ends, so another network may claim it during
            // the pause.
            svc_.releaseSubnet(net_.ID);
            std::unique_lock lk(mu_);
            last_ = agent->Status();
            agent_.reset();
            if (stop_) return;
            // A removed machine is not restarted; the runner stays in running_ with its last
            // status until it is stopped.
            if (agent->removed()) {
                svc_.log_.warn("the network's machine was removed; leave the network or join it again",
                               {{"segment", net_.Node.Segment}});
                return;
            }
            if (err) {
                last_.State = kAgentFailed;
                last_.Detail = err.text();
                svc_.log_.error("the network stopped; it starts again shortly",
                                {{"segment", net_.Node.Segment}, {"err", err}});
            }
            // The pause ends early when Stop sets stop_.
            cv_.wait_for(lk, kRestartPause, [this] { return stop_; });
            if (stop_) return;
        }
    }

    Service& svc_;
    const Network net_;
    std::thread thread_;
    std::mutex mu_;  // guards stop_, agent_, last_
    std::condition_variable cv_;
    bool stop_ = false;
    std::shared_ptr<Agent> agent_;
    AgentStatus last_{kAgentStarting, {}, {}, {}, {}};
};

Service::~Service() {
    std::map<std::string, std::shared_ptr<Runner>> all;
    {
        std::lock_guard lk(mu_);
        all.swap(running_);
    }
    for (auto& [id, r] : all) r->Stop();
}

void Service::RequestStop() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
}

Error Service::Run() {
    auto control = ControlServer::Start(nets_.socketPath(), [this](const std::string& line) { return Handle(line); });
    if (!control) return control.error();
    // If listing the networks fails, the error is logged and the service keeps running with no
    // network started.
    if (auto err = reload()) log_.error("reading the networks", {{"err", err}});
    {
        std::lock_guard lk(mu_);
        log_.info("orblat service started",
                  {{"state", nets_.root()}, {"networks", static_cast<int64_t>(running_.size())}});
        if (running_.empty()) log_.info("no network to run; join one with: orblat join -server URL -invite CODE");
    }
    {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return stop_; });
    }
    // The control server goes first, so no reload can start runners while the others are stopped.
    control->reset();  // no more requests while the networks stop
    std::map<std::string, std::shared_ptr<Runner>> all;
    {
        std::lock_guard lk(mu_);
        all.swap(running_);
    }
    for (auto& [id, r] : all) r->Stop();
    log_.info("orblat service stopped");
    return {};
}

Error Service::reload() {
    auto list = nets_.List();
    if (!list) return list.error();
    std::map<std::string, Network> want;
    for (auto& n : *list) {
        // Networks switched off are left out of want, so any that are running are stopped below.
        if (!n.Node.Off) want.emplace(n.ID, std::move(n));
    }
    std::vector<std::string> gone;
    {
        std::lock_guard lk(mu_);
        for (auto& [id, r] : running_) {
            auto it = want.find(id);
            // A new token (the network was joined again) needs a new agent.
            if (it == want.end() || it->second.Node.NodeToken != r->network().Node.NodeToken) gone.push_back(id);
        }
    }
    for (const auto& id : gone) stopOne(id);
    std::lock_guard lk(mu_);
    // Once a stop is requested, no new runner is started.
    if (stop_) return {};
    for (auto& [id, n] : want) {
        if (running_.count(id)) continue;
        log_.info("starting the network", {{"segment", n.Node.Segment}, {"server", n.Node.Server}});
        auto r = std::make_shared<Runner>(*this, n);
        running_.emplace(id, r);
        r->Start();
    }
    return {};
}

void Service::stopOne(const std::string& id) {
    std::shared_ptr<Runner> r;
    {
        std::lock_guard lk(mu_);
        auto it = running_.find(id);
        if (it == running_.end()) return;
        r = it->second;
        running_.erase(it);
    }
    log_.info("stopping the network", {{"segment", r->network().Node.Segment}});
    r->Stop();
    releaseSubnet(id);
}

Error Service::claimSubnet(const std::string& id, const std::string& cidr) {
    std::lock_guard lk(mu_);
    for (const auto& [other, used] : claims_) {
        // A network's own earlier claim never conflicts and is replaced below.
        if (other == id || !SubnetsOverlap(used, cidr)) continue;
        std::string name = other;
        // The other network is named by its segment while it runs, otherwise by its id.
        if (auto it = running_.find(other); it != running_.end()) name = it->second->network().Node.Segment;
        return Error::New("the subnet " + cidr + " overlaps " + used + " of the network " + name +
                          "; one machine cannot be in two networks on overlapping subnets");
    }
    claims_[id] = cidr;
    return {};
}

void Service::releaseSubnet(const std::string& id) {
    std::lock_guard lk(mu_);
    claims_.erase(id);
}

std::string Service::Handle(const std::string& line) {
    std::istringstream in(line);
    std::string verb, arg;
    in >> verb >> arg;
    if (verb == "ping") return answerOK();
    if (verb == "reload") {
        if (auto err = reload()) return answerError(err.text());
        return answerOK();
    }
    if (verb == "stop" && !arg.empty()) {
        // Stopping does not switch the network off, so a later reload starts it again unless its
        // stored node is Off.
        stopOne(arg);
        return answerOK();
    }
    if (verb == "status") {
        std::vector<std::pair<std::string, std::shared_ptr<Runner>>> all;
        {
            std::lock_guard lk(mu_);
            // The runners are copied out so their statuses are read without mu_; the shared
            // pointers keep them alive if stopOne removes one meanwhile.
            all.assign(running_.begin(), running_.end());
        }
        bj::array list;
        for (auto& [id, r] : all) {
            const AgentStatus st = r->Status();
            bj::object o;
            o["id"] = id;
            o["state"] = st.State;
            o["address"] = st.Address;
            o["tap"] = st.Tap;
            o["detail"] = st.Detail;
            list.push_back(std::move(o));
        }
        bj::object o;
        o["networks"] = std::move(list);
        return json::Encode(o);
    }
    return answerError("unknown request: " + verb);
}

}  // namespace orblat::node
