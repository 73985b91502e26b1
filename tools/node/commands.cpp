/*
 * Carries out the command-line verbs over the networks kept under the state root: join, list and
 * status, leave, and down and up. Each opens Networks and may talk to the service through its
 * control socket, where a service that does not run counts as nothing to tell. join enrols through
 * an Agent into a staging directory and adopts it only after checking for the same segment and for
 * overlapping subnets; leave stops the service's agent before leaving with the stored token. down
 * and up flip the stored Off flag and ask for a reload.
 */
#include "commands.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <ostream>

#include "agent.hpp"
#include "control.hpp"
#include "core/json.hpp"
#include "networks.hpp"

namespace orblat::node {

namespace bj = boost::json;

namespace {

// The service's view of each running network, or none when it does not run.
struct Live {
    // Stays false when the control socket reports that the service does not run.
    bool running = false;
    std::map<std::string, AgentStatus> byID;
};

Result<Live> askService(const Networks& nets) {
    Live live;
    auto answer = ControlRequest(nets.socketPath(), "status");
    if (!answer) {
        // A service that does not run gives an empty Live, not an error.
        if (answer.error().is(ErrNotRunning())) return live;
        return answer.error();
    }
    live.running = true;
    auto v = json::Parse(*answer);
    if (!v || !v->is_object()) return Error::New("the orblat service gave an answer that cannot be read");
    const bj::object* o = v->if_object();
    if (const auto* list = o->if_contains("networks"); list && list->is_array()) {
        // Items that are not objects are skipped, unreadable fields stay empty, and a repeated id
        // keeps the last item.
        for (const auto& item : list->as_array()) {
            if (!item.is_object()) continue;
            const auto& n = item.as_object();
            std::string id;
            AgentStatus st;
            (void)json::Read(n, "id", id);
            (void)json::Read(n, "state", st.State);
            (void)json::Read(n, "address", st.Address);
            (void)json::Read(n, "tap", st.Tap);
            (void)json::Read(n, "detail", st.Detail);
            live.byID[id] = std::move(st);
        }
    }
    return live;
}

// Tells a running service to look at the networks again; a service that
// does not run reads them when it starts.
Error tellService(const Networks& nets, const std::string& request) {
    auto answer = ControlRequest(nets.socketPath(), request);
    // ErrNotRunning becomes success; any other failure is returned.
    if (!answer) return answer.error().is(ErrNotRunning()) ? Error{} : answer.error();
    auto v = json::Parse(*answer);
    if (v && v->is_object()) {
        // Only an answer with a string "error" field counts as a refusal; an answer that cannot be
        // parsed is accepted.
        if (const auto* e = v->as_object().if_contains("error"); e && e->is_string()) {
            return Error::New("the orblat service refused: " + std::string(e->as_string()));
        }
    }
    return {};
}

// Any failure of the ping counts as not running.
bool serviceRunning(const Networks& nets) { return static_cast<bool>(ControlRequest(nets.socketPath(), "ping")); }

// Carries no invitation, so an Agent built from it can only use the stored token.
Options agentOptions(const Network& n) {
    Options o;
    o.server = n.Node.Server;
    o.stateDir = n.Dir;
    o.tap = n.Node.Tap;
    o.netns = n.Node.Netns;
    o.caFile = n.Node.CA;
    return o;
}

// A network without a segment name shows its segment id.
std::string displayName(const StoredNode& n) { return n.Segment.empty() ? n.SegmentID : n.Segment; }

int join(const Options& opts, const log::Logger& log, std::ostream& out, std::ostream& err) {
    auto nets = Networks::Open(opts.StateOrDefault());
    if (!nets) {
        err << "error: " << nets.error().text() << "\n";
        return 1;
    }
    // Enrolment happens in a staging directory, so a failed join leaves the known networks
    // untouched.
    auto staged = nets->Staging();
    if (!staged) {
        err << "error: " << staged.error().text() << "\n";
        return 1;
    }
    // Every failure after staging removes the staging directory.
    auto fail = [&](const std::string& text) {
        (void)nets->Remove(staged->path());
        err << "error: " << text << "\n";
        return 1;
    };
    Options o = opts;
    o.stateDir = staged->path();
    Agent agent(o, log);
    // The hardware identity comes from the shared root, not from the staging directory that is
    // removed or moved.
    agent.SetHardwarePath(nets->root());
    auto joined = agent.Join();
    if (!joined) return fail(joined.error().text());
    StoredNode fresh = joined->node;
    fresh.CIDR = joined->cidr;

    auto known = nets->List();
    if (!known) return fail(known.error().text());
    for (auto& n : *known) {
        // The same server and segment ID mean the same network.
        if (n.Node.Server != fresh.Server || n.Node.SegmentID != fresh.SegmentID) continue;
        if (n.Node.NodeID == fresh.NodeID) {
            // Enrolling again gave the same machine a new token: the old one
            // is void now, so the remembered network takes the new one.
            n.Node.NodeToken = fresh.NodeToken;
            // Errors are ignored here, since the join fails below either way.
            auto dir = StateDir::Open(n.Dir);
            if (dir) (void)dir->Save(n.Node);
            (void)tellService(*nets, "reload");
        } else {
            (void)agent.Leave();
        }
        // Both cases end the join, and the staged directory is removed.
        return fail("this machine is already in the network " + displayName(n.Node) + " on " + n.Node.Server +
                    "; the same segment cannot be joined twice");
    }
    // The subnet is known only when the segment approved the machine at once, so only then can
    // overlap be checked.
    if (!fresh.CIDR.empty()) {
        for (const auto& n : *known) {
            if (n.Node.CIDR.empty() || !SubnetsOverlap(n.Node.CIDR, fresh.CIDR)) continue;
            (void)agent.Leave();
            return fail("the network " + displayName(fresh) + " uses the subnet " + fresh.CIDR + ", which overlaps " +
                        n.Node.CIDR + " of the network " + displayName(n.Node) +
                        "; one machine cannot be in two networks on overlapping subnets");
        }
        // Join saved the node without its subnet, so it is saved again with it.
        if (auto e = staged->Save(fresh)) return fail(e.text());
    }
    if (auto e = nets->Adopt(*staged, fresh.SegmentID)) return fail(e.text());
    const bool running = serviceRunning(*nets);
    if (running) {
        if (auto e = tellService(*nets, "reload")) err << "warning: " << e.text() << "\n";
    }
    out << "joined the network " << displayName(fresh) << " on " << fresh.Server << "\n";
    // The state is compared to the server's literal state name.
    if (joined->state == "approved") {
        out << "the machine is approved" << (joined->address.empty() ? "" : "; its address is " + joined->address)
            << "\n";
    } else {
        out << "the machine waits for the segment owner's approval\n";
    }
    if (!running) out << "start the service to connect: systemctl start orblat\n";
    return 0;
}

int show(const Options& opts, bool details, std::ostream& out, std::ostream& err) {
    auto nets = Networks::Open(opts.StateOrDefault());
    if (!nets) {
        err << "error: " << nets.error().text() << "\n";
        return 1;
    }
    auto list = nets->List();
    if (!list) {
        err << "error: " << list.error().text() << "\n";
        return 1;
    }
    auto live = askService(*nets);
    if (!live) {
        err << "error: " << live.error().text() << "\n";
        return 1;
    }
    if (details) {
        out << (live->running ? "service: running\n" : "service: not running (start it: systemctl start orblat)\n");
    }
    if (list->empty()) {
        out << "no networks; join one: orblat join -server URL -invite CODE\n";
        return 0;
    }
    // By name, as a person looks for them; the id keeps equal names apart.
    auto lower = [](std::string t) {
        for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return t;
    };
    // Names compare without case, then by id: "Lab" with id b and "lab" with id a sort a first.
    std::sort(list->begin(), list->end(), [&](const Network& a, const Network& b) {
        return std::pair(lower(displayName(a.Node)), a.ID) < std::pair(lower(displayName(b.Node)), b.ID);
    });
    std::vector<NetworkRow> rows;
    std::vector<std::string> notes;
    for (const auto& n : *list) {
        // Networks the service does not report show "-" for address and adapter and the stopped
        // state.
        NetworkRow row{displayName(n.Node), n.Node.Server, "-", "-", kAgentStopped};
        // A switched-off network shows as off even when the service reports it.
        if (n.Node.Off) {
            row.State = kAgentOff;
        } else if (auto it = live->byID.find(n.ID); it != live->byID.end()) {
            const AgentStatus& st = it->second;
            row.State = st.State;
            if (!st.Address.empty()) row.Address = st.Address;
            if (!st.Tap.empty()) row.Adapter = st.Tap;
            // Notes are gathered in every case but printed only with details.
            if (!st.Detail.empty()) notes.push_back(row.Network + ": " + st.Detail);
        }
        if (details) notes.push_back(row.Network + ": segment " + n.Node.SegmentID + ", machine " + n.Node.NodeID +
                                     (n.Node.CIDR.empty() ? "" : ", subnet " + n.Node.CIDR));
        rows.push_back(std::move(row));
    }
    out << FormatTable(rows);
    if (details && !notes.empty()) {
        out << "\n";
        for (const auto& line : notes) out << line << "\n";
    }
    return 0;
}

int leave(const Options& opts, const log::Logger& log, std::ostream& out, std::ostream& err) {
    auto nets = Networks::Open(opts.StateOrDefault());
    if (!nets) {
        err << "error: " << nets.error().text() << "\n";
        return 1;
    }
    auto n = nets->Find(opts.network);
    if (!n) {
        err << "error: " << n.error().text() << "\n";
        return 1;
    }
    // The running agent goes first, so it never sees its token refused.
    if (auto e = tellService(*nets, "stop " + n->ID)) {
        err << "error: " << e.text() << "\n";
        return 1;
    }
    Agent agent(agentOptions(*n), log);
    // On failure a reload lets the service start again the agent stopped above.
    if (auto e = agent.Leave()) {
        (void)tellService(*nets, "reload");
        err << "error: " << e.text() << "\n";
        return 1;
    }
    // The server already let the machine go, so a directory that cannot be removed is only a
    // warning.
    if (auto e = nets->Remove(n->Dir)) err << "warning: " << e.text() << "\n";
    (void)tellService(*nets, "reload");
    out << "left the network " << displayName(n->Node) << "\n";
    return 0;
}

int toggle(const Options& opts, bool on, std::ostream& out, std::ostream& err) {
    auto nets = Networks::Open(opts.StateOrDefault());
    if (!nets) {
        err << "error: " << nets.error().text() << "\n";
        return 1;
    }
    auto n = nets->Find(opts.network);
    if (!n) {
        err << "error: " << n.error().text() << "\n";
        return 1;
    }
    const std::string name = displayName(n->Node);
    // Off equal to !on means the network is already in the asked state, and nothing is saved.
    if (n->Node.Off == !on) {
        out << "the network " << name << " is already switched " << (on ? "on" : "off") << "\n";
        return 0;
    }
    n->Node.Off = !on;
    auto dir = StateDir::Open(n->Dir);
    if (!dir) {
        err << "error: " << dir.error().text() << "\n";
        return 1;
    }
    if (auto e = dir->Save(n->Node)) {
        err << "error: " << e.text() << "\n";
        return 1;
    }
    // With no service running this succeeds, and the new flag is read when the service starts.
    if (auto e = tellService(*nets, "reload")) {
        err << "error: " << e.text() << "\n";
        return 1;
    }
    out << "switched " << (on ? "on" : "off") << " the network " << name << "\n";
    return 0;
}

}  // namespace

// Each column is as wide as its widest cell, header included; columns are two spaces apart, and
// the last one is not padded.
std::string FormatTable(const std::vector<NetworkRow>& rows) {
    std::vector<std::array<std::string, 5>> cells{{"NETWORK", "SERVER", "ADDRESS", "ADAPTER", "STATE"}};
    for (const auto& r : rows) cells.push_back({r.Network, r.Server, r.Address, r.Adapter, r.State});
    std::array<size_t, 5> width{};
    for (const auto& c : cells) {
        for (size_t i = 0; i < c.size(); ++i) width[i] = std::max(width[i], c[i].size());
    }
    std::string out;
    for (const auto& c : cells) {
        std::string line;
        for (size_t i = 0; i < c.size(); ++i) {
            line += c[i];
            // With NETWORK seven wide, a cell "lab" gets 7 - 3 + 2 = 6 spaces.
            if (i + 1 < c.size()) line += std::string(width[i] - c[i].size() + 2, ' ');
        }
        out += line + "\n";
    }
    return out;
}

// Returns 0 on success, 1 when a command fails, and 2 for an unknown command.
int RunCommand(const Options& opts, const log::Logger& log, std::ostream& out, std::ostream& err) {
    if (opts.command == "join") return join(opts, log, out, err);
    if (opts.command == "list") return show(opts, false, out, err);
    if (opts.command == "status") return show(opts, true, out, err);
    if (opts.command == "leave") return leave(opts, log, out, err);
    if (opts.command == "down") return toggle(opts, false, out, err);
    if (opts.command == "up") return toggle(opts, true, out, err);
    err << "unknown command: " << opts.command << "\n";
    return 2;
}

}  // namespace orblat::node
