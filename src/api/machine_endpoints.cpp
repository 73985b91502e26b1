// The owner's decisions about a machine. The store is changed first; the
// hub is told only after that succeeded, from the same job on the worker
// pool (Refresh reads the store). Disconnect comes before Refresh, so the
// rebuilt forwarding table never holds a link that is about to close.

#include "api/machine_endpoints.hpp"

#include "api/respond.hpp"
#include "core/blocking.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "proto/messages.hpp"
#include "relay/hub.hpp"
#include "store/connection.hpp"
#include "store/errors.hpp"
#include "store/store.hpp"

namespace orblat::api {

namespace {

// Texts handed to the hub's Disconnect; a block uses kBlockedReason only when the request gives no
// reason.
constexpr std::string_view kBlockedReason = "blocked by the administrator";
constexpr std::string_view kMovedReason = "the machine was moved to another segment";
constexpr std::string_view kRemovedReason = "the node was removed from the segment";

// Returned by every decode lambda here when the body is JSON but not an object.
Error notObject() { return Error::New("not an object"); }

// Every store failure in this file is answered through respondStoreError with store::ErrNotFound()
// as its second argument, so all handlers share one mapping.
void answerStoreError(Exchange& ex, const Error& err) { respondStoreError(ex, err, store::ErrNotFound()); }

}  // namespace

// Runs an owner's change on the pool; a store failure is answered here.
asio::awaitable<bool> MachineEndpoints::change(Exchange& ex, std::function<Error()> job) {
    // False means the exchange is already answered, so the handler must stop before logging or
    // writing 204; true leaves the answer to the caller.
    auto err = co_await RunBlocking(d_.pool, std::move(job));
    if (err) {
        answerStoreError(ex, err);
        co_return false;
    }
    co_return true;
}

void MachineEndpoints::addRoutes(http::Router& r, const Guards& g) {
    // Every route goes through g.user; ownership of the segment or node is checked inside each
    // handler through d_.own.
    r.add("GET /api/segments/{id}/nodes", g.user(this, &MachineEndpoints::handleList));
    r.add("GET /api/nodes/{id}/connections", g.user(this, &MachineEndpoints::handleConnections));
    r.add("POST /api/nodes/{id}/approve", g.user(this, &MachineEndpoints::handleApprove));
    r.add("POST /api/nodes/{id}/block", g.user(this, &MachineEndpoints::handleBlock));
    r.add("POST /api/nodes/{id}/rename", g.user(this, &MachineEndpoints::handleRename));
    r.add("POST /api/nodes/{id}/color", g.user(this, &MachineEndpoints::handleColor));
    r.add("POST /api/nodes/{id}/notify", g.user(this, &MachineEndpoints::handleNotify));
    r.add("POST /api/nodes/{id}/move", g.user(this, &MachineEndpoints::handleMove));
    r.add("DELETE /api/nodes/{id}", g.user(this, &MachineEndpoints::handleDelete));
}

Task MachineEndpoints::handleList(Exchange& ex) {
    auto seg = co_await d_.own.segmentFromPath(ex);
    if (!seg) co_return;
    // seg is captured by reference; the coroutine stays suspended in RunBlocking while the job
    // runs, so it outlives the job.
    auto job = [this, &seg]() -> Result<std::vector<store::Node>> {
        auto nodes = d_.store->ListNodes(seg->ID);
        // On a store error, or without a hub, the stored rows go out unchanged.
        if (!nodes || !d_.hub) return nodes;
        // Nodes missing from the hub's live stats keep the values read from the store; Sys is
        // copied only when the hub has one.
        const auto live = d_.hub->Stats(seg->ID);
        for (auto& n : *nodes) {
            const auto it = live.find(n.ID);
            if (it == live.end()) continue;
            n.Online = true;
            n.ConnectedAt = it->second.ConnectedAt;
            n.RxRate = it->second.RxRate;
            n.TxRate = it->second.TxRate;
            if (it->second.Sys) n.Sys = proto::ToJSON(*it->second.Sys);
        }
        return nodes;
    };
    auto nodes = co_await RunBlocking(d_.pool, std::move(job));
    // A listing failure is always a 500 with the error's text, not the store mapping that change()
    // uses.
    if (!nodes) {
        httpError(ex, status::internal_server_error, nodes.error().text());
        co_return;
    }
    bj::array a;
    for (const auto& n : *nodes) a.push_back(n.ToJSON());
    writeJSON(ex, status::ok, a);
}

Task MachineEndpoints::handleConnections(Exchange& ex) {
    auto owned = co_await d_.own.nodeFromPath(ex);
    if (!owned) co_return;
    // The list is capped at store::kConnectionsPerNode entries.
    auto job = [this, &owned] { return d_.store->ListConnections(owned->node.ID, store::kConnectionsPerNode); };
    auto list = co_await RunBlocking(d_.pool, std::move(job));
    if (!list) {
        httpError(ex, status::internal_server_error, list.error().text());
        co_return;
    }
    bj::array a;
    for (const auto& c : *list) a.push_back(c.ToJSON());
    // The answer wraps the list with the node's name and address.
    bj::object o;
    o["node"] = owned->node.Name;
    o["address"] = owned->node.Address;
    o["connections"] = std::move(a);
    writeJSON(ex, status::ok, o);
}

Task MachineEndpoints::handleApprove(Exchange& ex) {
    auto owned = co_await d_.own.nodeFromPath(ex);
    if (!owned) co_return;
    const auto& node = owned->node;
    // node refers into owned, which lives in the coroutine frame until the job has finished.
    std::function<Error()> job = [this, &node]() -> Error {
        if (auto e = d_.store->SetNodeState(node.ID, store::StateApproved, "")) return e;
        // Lets the machine and its peers into the switch at once: a waiting
        // machine's link is admitted on its next attempt, the others get
        // their new peer list now.
        if (d_.hub) d_.hub->Refresh(node.SegmentID);
        return {};
    };
    // The log line and the 204 follow only when both the store and the hub step succeeded.
    if (!co_await change(ex, std::move(job))) co_return;
    d_.log.info("node approved", {{"node", node.ID}, {"name", node.Name}});
    writeNoContent(ex);
}

Task MachineEndpoints::handleBlock(Exchange& ex) {
    auto owned = co_await d_.own.nodeFromPath(ex);
    if (!owned) co_return;
    const auto& node = owned->node;
    // The body is optional: none, or one that is not valid JSON, means no reason.
    std::string reason;
    // An oversized body is ignored rather than refused, so the block still happens with the
    // default reason.
    if (!ex.body_too_large() && ex.req().body().size() <= kJSONBodyLimit) {
        if (auto v = json::ParseFirst(ex.req().body()); v && v->is_object()) {
            // A reason that json::Read rejects, such as a number, is dropped, so the default is
            // used.
            if (json::Read(v->as_object(), "reason", reason)) reason.clear();
        }
    }
    // The same text is stored, sent to the machine by Disconnect and logged.
    if (reason.empty()) reason = kBlockedReason;
    std::function<Error()> job = [this, &node, &reason]() -> Error {
        if (auto e = d_.store->SetNodeState(node.ID, store::StateBlocked, reason)) return e;
        if (d_.hub) {
            d_.hub->Disconnect(node.SegmentID, node.ID, reason);
            d_.hub->Refresh(node.SegmentID);
        }
        return {};
    };
    if (!co_await change(ex, std::move(job))) co_return;
    d_.log.info("node blocked", {{"node", node.ID}, {"name", node.Name}, {"reason", reason}});
    writeNoContent(ex);
}

Task MachineEndpoints::handleRename(Exchange& ex) {
    auto owned = co_await d_.own.nodeFromPath(ex);
    if (!owned) co_return;
    std::string name, note, tag;
    // The first field that fails to read stops decoding; all three fields are stored together by
    // RenameNode.
    const auto decode = [&](const bj::value& v) -> Error {
        if (!v.is_object()) return notObject();
        const auto& o = v.as_object();
        if (auto e = json::Read(o, "name", name)) return e;
        if (auto e = json::Read(o, "note", note)) return e;
        return json::Read(o, "tag", tag);
    };
    if (!readJSON(ex, decode)) co_return;
    const auto& node = owned->node;
    std::function<Error()> job = [this, &node, &name, &note, &tag]() -> Error {
        if (auto e = d_.store->RenameNode(node.ID, name, note, tag)) return e;
        if (d_.hub) d_.hub->Refresh(node.SegmentID);  // peers see the new name
        return {};
    };
    if (!co_await change(ex, std::move(job))) co_return;
    writeNoContent(ex);
}

Task MachineEndpoints::handleColor(Exchange& ex) {
    auto owned = co_await d_.own.nodeFromPath(ex);
    if (!owned) co_return;
    std::string color;
    const auto decode = [&](const bj::value& v) -> Error {
        if (!v.is_object()) return notObject();
        return json::Read(v.as_object(), "color", color);
    };
    if (!readJSON(ex, decode)) co_return;
    // Only the store changes; the hub is not refreshed for a colour.
    std::function<Error()> job = [this, &owned, &color] { return d_.store->SetNodeColor(owned->node.ID, color); };
    if (!co_await change(ex, std::move(job))) co_return;
    writeNoContent(ex);
}

Task MachineEndpoints::handleNotify(Exchange& ex) {
    auto owned = co_await d_.own.nodeFromPath(ex);
    if (!owned) co_return;
    bool telegram = false, mail = false;
    const auto decode = [&](const bj::value& v) -> Error {
        if (!v.is_object()) return notObject();
        if (auto e = json::Read(v.as_object(), "telegram", telegram)) return e;
        return json::Read(v.as_object(), "mail", mail);
    };
    if (!readJSON(ex, decode)) co_return;
    // The two flags are captured by value, as they were decoded before the job runs.
    std::function<Error()> job = [this, &owned, telegram, mail] {
        return d_.store->SetNodeNotify(owned->node.ID, telegram, mail);
    };
    if (!co_await change(ex, std::move(job))) co_return;
    writeNoContent(ex);
}

Task MachineEndpoints::handleMove(Exchange& ex) {
    std::string target_id;
    const auto decode = [&](const bj::value& v) -> Error {
        if (!v.is_object()) return notObject();
        return json::Read(v.as_object(), "segmentId", target_id);
    };
    // Unlike the other handlers, the body is decoded before the node lookup, so a malformed body
    // is answered before ownership is checked.
    if (!readJSON(ex, decode)) co_return;
    auto owned = co_await d_.own.nodeFromPath(ex);
    if (!owned) co_return;
    const std::string wanted(str::trim(target_id));
    // The target id is trimmed first; ownedSegment answers the request itself when the segment is
    // not the caller's.
    auto target = co_await d_.own.ownedSegment(ex, wanted);
    if (!target) co_return;
    const auto& node = owned->node;
    // The job returns the moved node, not an Error, so it cannot go through change() and its
    // errors are mapped below.
    auto job = [this, &node, &target]() -> Result<store::Node> {
        auto moved = d_.store->MoveNode(node.ID, target->ID);
        if (!moved) return moved;
        if (d_.hub) {
            // The machine reconnects and finds itself in the new segment.
            d_.hub->Disconnect(node.SegmentID, node.ID, kMovedReason);
            // Both segments are rebuilt: the old one drops the machine from its peers and the new
            // one adds it.
            d_.hub->Refresh(node.SegmentID);
            d_.hub->Refresh(target->ID);
        }
        return moved;
    };
    auto moved = co_await RunBlocking(d_.pool, std::move(job));
    if (!moved) {
        // ErrSameSegment is a 409 and ErrOtherOwner a 403, each with its own code; every other
        // error takes the shared store mapping.
        if (moved.error().is(store::ErrSameSegment())) {
            httpErrorCode(ex, status::conflict, "the machine is already in that segment", "move.same");
        } else if (moved.error().is(store::ErrOtherOwner())) {
            httpErrorCode(ex, status::forbidden, "both segments must belong to the same account", "move.owners");
        } else {
            answerStoreError(ex, moved.error());
        }
        co_return;
    }
    // "from" comes from node, read before the move; the other fields come from the moved record.
    d_.log.info("node moved", {{"node", moved->ID},
                               {"name", moved->Name},
                               {"from", node.SegmentID},
                               {"to", target->ID},
                               {"address", moved->Address}});
    // A move answers with the node's new JSON, where the other changes answer 204.
    writeJSON(ex, status::ok, moved->ToJSON());
}

Task MachineEndpoints::handleDelete(Exchange& ex) {
    auto owned = co_await d_.own.nodeFromPath(ex);
    if (!owned) co_return;
    const auto& node = owned->node;
    std::function<Error()> job = [this, &node]() -> Error {
        // Only after the row is deleted is the machine disconnected with kRemovedReason and its
        // segment rebuilt.
        if (auto e = d_.store->DeleteNode(node.ID)) return e;
        if (d_.hub) {
            d_.hub->Disconnect(node.SegmentID, node.ID, kRemovedReason);
            d_.hub->Refresh(node.SegmentID);
        }
        return {};
    };
    if (!co_await change(ex, std::move(job))) co_return;
    d_.log.info("node deleted", {{"node", node.ID}, {"name", node.Name}});
    writeNoContent(ex);
}

}  // namespace orblat::api
