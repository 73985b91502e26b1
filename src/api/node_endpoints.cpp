// The endpoints a node calls for its own membership: enrol (or rejoin),
// poll its configuration, report its adapter, leave, open its relay link.

#include <charconv>

#include "api/request_info.hpp"
#include "api/node_endpoints.hpp"
#include "api/respond.hpp"
#include "core/blocking.hpp"
#include "core/strings.hpp"
#include "notify/notifier.hpp"
#include "proto/messages.hpp"
#include "relay/hub.hpp"
#include "store/errors.hpp"
#include "store/store.hpp"

namespace orblat::api {

namespace {

int prefixOf(std::string_view cidr) {
    const auto slash = cidr.rfind('/');
    if (slash == std::string_view::npos) return 24;
    int n = 0;
    const auto s = cidr.substr(slash + 1);
    auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return 24;
    return n;
}

// Only name, platform, version and both hardware ids reach the store; the invitation, segment,
// protocol and previous id do not.
store::EnrollRequest storeRequest(const proto::EnrollRequest& r) {
    return store::EnrollRequest{r.Name, r.Platform, r.Version, r.HWID, r.HWIDLegacy};
}

// Builds the same answer for a fresh enrolment and for a rejoin: ids, the node token, segment id
// and name, and the state the store gave the node.
bj::object enrollAnswer(const store::Enrollment& e, const store::Segment& seg) {
    proto::EnrollResponse res;
    res.NodeID = e.node.ID;
    res.NodeToken = e.token;
    res.SegmentID = seg.ID;
    res.Segment = seg.Name;
    res.State = e.node.State;
    return proto::ToJSON(res);
}

}  // namespace

void NodeEndpoints::addRoutes(http::Router& r, const Guards& g) {
    // Wrapped so that every enrolment outcome, including rate-limit and error answers, is counted
    // by its final HTTP status after the handler returns.
    r.add("POST /api/v1/enroll", [this](Exchange& ex) -> Task {
        co_await handleEnroll(ex);
        d_.counts.enrolments.byStatus(ex.res().result_int());
    });
    r.add("GET /api/v1/config", g.node(this, &NodeEndpoints::handleNodeConfig));
    r.add("POST /api/v1/adapter", g.node(this, &NodeEndpoints::handleNodeAdapter));
    r.add("POST /api/v1/leave", g.node(this, &NodeEndpoints::handleNodeLeave));
    r.add("GET /api/v1/stream", g.node(this, &NodeEndpoints::handleRelay));
}

// A failed store read yields an empty list, not an error. Without a hub every peer is reported
// offline, and the asking node is left out of its own peer list.
std::vector<proto::PeerInfo> NodeEndpoints::peersOf(const std::string& segment_id, const std::string& own_id) {
    std::vector<proto::PeerInfo> peers;
    auto nodes = d_.store->ApprovedNodes(segment_id);
    if (!nodes) return peers;
    const auto online = d_.hub ? d_.hub->OnlineIn(segment_id) : std::set<std::string>{};
    for (const auto& n : *nodes) {
        if (n.ID == own_id) continue;
        peers.push_back(proto::PeerInfo{n.ID, n.Name, n.Address, n.MAC, online.count(n.ID) > 0});
    }
    return peers;
}

Task NodeEndpoints::handleEnroll(Exchange& ex) {
    const auto from = clientIP(ex);
    // The per-address limit is checked before the body is read, so rejected attempts cost no
    // parsing.
    if (!d_.enrolls.allow(from)) {
        httpError(ex, status::too_many_requests, "too many attempts, try again shortly");
        co_return;
    }
    proto::EnrollRequest req;
    if (!readJSON(ex, [&](const bj::value& v) { return proto::FromJSON(v, req); })) co_return;
    // Only protocol values 0 and 1 are accepted; anything else is refused before the store is
    // touched.
    if (req.Protocol != 0 && req.Protocol != 1) {
        httpError(ex, status::bad_request, "this client speaks a different protocol version; update it");
        co_return;
    }
    // A blank invitation together with a non-blank segment id selects rejoin. Every other
    // combination takes the invitation path.
    if (str::trim(req.Invite).empty() && !str::trim(req.Segment).empty()) {
        co_await rejoin(ex, req, from);
        co_return;
    }

    // Checking the code and counting its use happen in one transaction, so the
    // last use of a limited code can never be taken twice.
    auto enrolled = co_await RunBlocking(d_.pool, [this, &req] {
        return d_.store->EnrollWithInvite(req.Invite, storeRequest(req));
    });
    // Store errors map to answers: an unknown code gives 403, an exhausted address pool gives 409,
    // and anything else is logged and gives 500.
    if (!enrolled) {
        if (enrolled.error().is(store::ErrNotFound())) {
            httpError(ex, status::forbidden, "the invitation code is not valid");
        } else if (enrolled.error().is(store::ErrNoFreeAddress())) {
            httpError(ex, status::conflict, "the segment has no free addresses left");
        } else {
            d_.log.error("enrolling a node", {{"err", enrolled.error()}});
            httpError(ex, status::internal_server_error, "could not enrol this node");
        }
        co_return;
    }
    const auto& node = enrolled->node;
    // The segment is read after the enrolment committed, to name it in the log, the notice and the
    // answer.
    auto read_segment = [this, id = node.SegmentID] { return d_.store->GetSegment(id); };
    auto seg = co_await RunBlocking(d_.pool, std::move(read_segment));
    if (!seg) {
        httpError(ex, status::internal_server_error, "the segment disappeared");
        co_return;
    }
    d_.log.info("node enrolled",
              {{"node", node.ID}, {"name", node.Name}, {"segment", seg->Name}, {"state", node.State}, {"from", from}});
    // An approved node triggers a hub refresh on the pool so its peers learn of it. Any other
    // state triggers the owner's pending notice instead, if a notifier exists.
    if (node.State == proto::kStateApproved) {
        auto refresh = [this, id = seg->ID] { d_.hub->Refresh(id); };
        if (d_.hub) co_await RunBlocking(d_.pool, std::move(refresh));
    } else if (d_.notifier) {
        // it reads the store and the time-zone data: worker pool
        auto pending = [this, &node, &seg] { d_.notifier->NodePending(node, seg->Name); };
        co_await RunBlocking(d_.pool, std::move(pending));
    }
    (node.State == proto::kStateApproved ? d_.counts.enrolments.approved : d_.counts.enrolments.pending).add();
    writeJSON(ex, status::ok, enrollAnswer(*enrolled, *seg));
}

// Readmits a machine by segment id without an invitation. It is always counted as pending, logged
// as a warning, and announced to the owner when a notifier exists. An unknown segment or machine
// gives 403, as on the invitation path.
Task NodeEndpoints::rejoin(Exchange& ex, const proto::EnrollRequest& req, const std::string& from) {
    const std::string segment_id(str::trim(req.Segment));
    // Capturing the request and segment id by reference holds, because the coroutine frame stays
    // alive across the await.
    auto enrolled = co_await RunBlocking(d_.pool, [this, &req, &segment_id] {
        return d_.store->RejoinNode(segment_id, storeRequest(req));
    });
    if (!enrolled) {
        if (enrolled.error().is(store::ErrNoFreeAddress())) {
            httpError(ex, status::conflict, "the segment has no free addresses left");
        } else if (enrolled.error().is(store::ErrNotFound())) {
            httpError(ex, status::forbidden, "this machine cannot rejoin that segment");
        } else {
            d_.log.error("readmitting a node", {{"err", enrolled.error()}});
            httpError(ex, status::internal_server_error, "could not readmit this node");
        }
        co_return;
    }
    auto seg = co_await RunBlocking(d_.pool, [this, &segment_id] { return d_.store->GetSegment(segment_id); });
    if (!seg) {
        httpError(ex, status::internal_server_error, "the segment disappeared");
        co_return;
    }
    const auto& node = enrolled->node;
    d_.log.warn("a machine the server does not know is asking to be let back in",
              {{"node", node.ID}, {"name", node.Name}, {"was", req.Previous}, {"segment", seg->Name}, {"from", from}});
    if (d_.notifier) {
        auto pending = [this, &node, &seg] { d_.notifier->NodePending(node, seg->Name); };
        co_await RunBlocking(d_.pool, std::move(pending));
    }
    d_.counts.enrolments.pending.add();
    writeJSON(ex, status::ok, enrollAnswer(*enrolled, *seg));
}

// Each poll records the node's last contact and address; a failure there is ignored. A node that
// is not approved gets only its state, reason and a five-second poll interval. It receives no
// address, segment or peers.
Task NodeEndpoints::handleNodeConfig(Exchange& ex, const store::Node& node) {
    const auto from = clientIP(ex);
    auto answer = co_await RunBlocking(d_.pool, [this, &node, &from]() -> Result<proto::NodeConfig> {
        d_.store->TouchNode(node.ID, from);
        proto::NodeConfig cfg;
        cfg.State = node.State;
        cfg.Reason = node.Reason;
        cfg.NodeID = node.ID;
        cfg.Name = node.Name;
        if (node.State != proto::kStateApproved) {
            cfg.PollSeconds = 5;
            return cfg;
        }
        auto seg = d_.store->GetSegment(node.SegmentID);
        if (!seg) return seg.error();
        cfg.Segment = proto::SegmentInfo{seg->ID, seg->Name, seg->CIDR, prefixOf(seg->CIDR)};
        cfg.Address = node.Address;
        cfg.MAC = node.MAC;
        cfg.MTU = seg->MTU;
        // peersOf is blocking, so it runs here inside the pool job.
        cfg.Peers = peersOf(seg->ID, node.ID);
        return cfg;
    });
    // The only failure the job can return is the segment read, so every failure answers 404.
    if (!answer) {
        httpError(ex, status::not_found, "the segment no longer exists");
        co_return;
    }
    writeJSON(ex, status::ok, proto::ToJSON(*answer));
}

Task NodeEndpoints::handleNodeAdapter(Exchange& ex, const store::Node& node) {
    proto::AdapterReport report;
    if (!readJSON(ex, [&](const bj::value& v) { return proto::FromJSON(v, report); })) co_return;
    // A failed version write is only logged. A failed MAC write aborts before the hub refresh,
    // answering 404 for an unknown node and 409 with the store's text otherwise.
    auto err = co_await RunBlocking(d_.pool, [this, &node, &report]() -> Error {
        if (auto e = d_.store->SetNodeVersion(node.ID, report.Version)) {
            d_.log.warn("recording the client version", {{"node", node.ID}, {"err", e}});
        }
        if (auto e = d_.store->SetNodeMAC(node.ID, report.MAC)) return e;
        if (d_.hub) d_.hub->Refresh(node.SegmentID);
        return {};
    });
    if (err) {
        if (err.is(store::ErrNotFound())) {
            httpError(ex, status::not_found, "not found");
        } else {
            httpError(ex, status::conflict, err.text());
        }
        co_return;
    }
    writeNoContent(ex);
}

Task NodeEndpoints::handleNodeLeave(Exchange& ex, const store::Node& node) {
    auto err = co_await RunBlocking(d_.pool, [this, &node]() -> Error {
        auto e = d_.store->DeleteNode(node.ID);
        // A node already gone counts as left, so a repeated leave still succeeds and still
        // disconnects the node from the hub.
        if (e && !e.is(store::ErrNotFound())) return e;
        if (d_.hub) {
            d_.hub->Disconnect(node.SegmentID, node.ID, "the node left the segment");
            d_.hub->Refresh(node.SegmentID);
        }
        return {};
    });
    if (err) {
        httpError(ex, status::internal_server_error, "could not remove this node");
        co_return;
    }
    d_.log.info("node left", {{"node", node.ID}, {"name", node.Name}});
    writeNoContent(ex);
}

Task NodeEndpoints::handleRelay(Exchange& ex, const store::Node& node) {
    // A stream is opened only for approved nodes; pending or blocked ones are refused before the
    // segment is read.
    if (node.State != proto::kStateApproved) {
        httpError(ex, status::forbidden, "this node has not been approved");
        co_return;
    }
    auto seg = co_await RunBlocking(d_.pool, [this, &node] { return d_.store->GetSegment(node.SegmentID); });
    if (!seg) {
        httpError(ex, status::not_found, "the segment no longer exists");
        co_return;
    }
    const auto from = clientIP(ex);  // a named object: see the note on coroutine arguments
    co_await d_.hub->Serve(ex, node, *seg, from);
}

}  // namespace orblat::api
