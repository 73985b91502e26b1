// The owner's segments. Every change is committed to the store first and
// only then told to the hub, from the same job on the worker pool, so a
// machine that reconnects at once already finds the new state.

#include "api/segment_endpoints.hpp"

#include "api/request_info.hpp"
#include "api/respond.hpp"
#include "core/blocking.hpp"
#include "core/json.hpp"
#include "relay/hub.hpp"
#include "store/errors.hpp"
#include "store/store.hpp"

namespace orblat::api {

namespace {

// Used whenever a create or update body gives mtu 0 or omits it.
constexpr int kDefaultMTU = 1400;

// Body of create and update; an empty cidr and a zero mtu mean that defaults are filled in later.
struct SegmentBody {
    std::string name;
    std::string cidr;
    int mtu = 0;
    bool auto_approve = false;
};

// Reads the four fields in order and stops at the first read error.
Error decodeSegment(const bj::value& v, SegmentBody& out) {
    if (!v.is_object()) return Error::New("not an object");
    const auto& o = v.as_object();
    if (auto e = json::Read(o, "name", out.name)) return e;
    if (auto e = json::Read(o, "cidr", out.cidr)) return e;
    if (auto e = json::Read(o, "mtu", out.mtu)) return e;
    return json::Read(o, "autoApprove", out.auto_approve);
}

bj::array listOf(const std::vector<store::Segment>& segs) {
    bj::array a;
    for (const auto& s : segs) a.push_back(s.ToJSON());
    return a;
}

// Empty when no user is attached to the exchange; every handler then acts as for an account that
// has no segments.
std::string accountOf(const Exchange& ex) {
    const auto* u = userOf(ex);
    return u ? u->ID : std::string();
}

}  // namespace

void SegmentEndpoints::addRoutes(http::Router& r, const Guards& g) {
    r.add("GET /api/overview", g.user(this, &SegmentEndpoints::handleOverview));
    r.add("GET /api/segments", g.user(this, &SegmentEndpoints::handleList));
    r.add("GET /api/segments/suggest-cidr", g.user(this, &SegmentEndpoints::handleSuggest));
    r.add("POST /api/segments", g.user(this, &SegmentEndpoints::handleCreate));
    r.add("PUT /api/segments/order", g.user(this, &SegmentEndpoints::handleOrder));
    r.add("PUT /api/segments/{id}", g.user(this, &SegmentEndpoints::handleUpdate));
    r.add("DELETE /api/segments/{id}", g.user(this, &SegmentEndpoints::handleDelete));
    r.add("POST /api/segments/{id}/subnet", g.user(this, &SegmentEndpoints::handleSubnet));
}

Result<std::vector<store::Segment>> SegmentEndpoints::listWithPresence(const std::string& user_id) {
    // An account without an id would list every segment of the server.
    if (user_id.empty()) return std::vector<store::Segment>{};
    auto segs = d_.store->ListSegments(user_id);
    if (!segs) return segs.error();
    // OnlineCount is replaced with the hub's live count only when a hub exists; otherwise the
    // store's value stays.
    if (d_.hub) {
        for (auto& s : *segs) s.OnlineCount = static_cast<int>(d_.hub->OnlineIn(s.ID).size());
    }
    return segs;
}

Task SegmentEndpoints::handleOverview(Exchange& ex) {
    const auto user = accountOf(ex);
    // user lives in the coroutine frame, which persists while the job runs, so capturing it by
    // reference reaches a live string.
    auto job = [this, &user] { return listWithPresence(user); };
    auto segs = co_await RunBlocking(d_.pool, std::move(job));
    if (!segs) {
        httpError(ex, status::internal_server_error, segs.error().text());
        co_return;
    }
    // Totals are summed into int64_t across all segments of the account.
    int64_t nodes = 0, pending = 0, online = 0;
    for (const auto& s : *segs) {
        nodes += s.NodeCount;
        pending += s.PendingCount;
        online += s.OnlineCount;
    }
    bj::object o;
    o["segments"] = static_cast<int64_t>(segs->size());
    o["nodes"] = nodes;
    o["pending"] = pending;
    o["online"] = online;
    // The configured public URL, or one built from this request's scheme and Host header.
    o["publicUrl"] = publicURL(ex, d_.public_url);
    writeJSON(ex, status::ok, o);
}

Task SegmentEndpoints::handleList(Exchange& ex) {
    const auto user = accountOf(ex);
    auto job = [this, &user] { return listWithPresence(user); };
    auto segs = co_await RunBlocking(d_.pool, std::move(job));
    if (!segs) {
        httpError(ex, status::internal_server_error, segs.error().text());
        co_return;
    }
    writeJSON(ex, status::ok, listOf(*segs));
}

Task SegmentEndpoints::handleSuggest(Exchange& ex) {
    auto cidr = co_await RunBlocking(d_.pool, [this] { return d_.store->SuggestCIDR(); });
    bj::object o;
    o["cidr"] = cidr;
    writeJSON(ex, status::ok, o);
}

Task SegmentEndpoints::handleCreate(Exchange& ex) {
    SegmentBody body;
    // The body is decoded before the account is looked at, so a malformed body answers 400 in
    // every case.
    if (!readJSON(ex, [&](const bj::value& v) { return decodeSegment(v, body); })) co_return;
    const auto user = accountOf(ex);
    // The defaults are filled inside the pool job because SuggestCIDR reads the store; an empty
    // account gives not-found, which this handler answers as 400 with its text.
    auto job = [this, &user, &body]() -> Result<store::Segment> {
        if (user.empty()) return store::ErrNotFound();
        if (body.cidr.empty()) body.cidr = d_.store->SuggestCIDR();
        if (body.mtu == 0) body.mtu = kDefaultMTU;
        return d_.store->CreateSegment(user, body.name, body.cidr, body.mtu, body.auto_approve);
    };
    auto seg = co_await RunBlocking(d_.pool, std::move(job));
    if (!seg) {
        // A subnet already used elsewhere becomes 409 with code "cidr.taken"; every other error is
        // 400 with the store's text.
        if (seg.error().is(store::ErrSubnetTaken())) {
            httpErrorCode(ex, status::conflict, "that subnet is already used by another segment on this server",
                          "cidr.taken");
        } else {
            httpError(ex, status::bad_request, seg.error().text());
        }
        co_return;
    }
    d_.log.info("segment created", {{"segment", seg->ID}, {"name", seg->Name}, {"cidr", seg->CIDR}});
    writeJSON(ex, status::ok, seg->ToJSON());
}

Task SegmentEndpoints::handleOrder(Exchange& ex) {
    std::vector<std::string> ids;
    const auto decode = [&](const bj::value& v) -> Error {
        if (!v.is_object()) return Error::New("not an object");
        return json::Read(v.as_object(), "ids", ids);
    };
    if (!readJSON(ex, decode)) co_return;
    const auto user = accountOf(ex);
    // The store's rule keeps this safe for any list: other accounts' and
    // unknown ids change nothing, missing ones keep their places.
    auto job = [this, &user, &ids]() -> Error {
        // Without an account the request succeeds and nothing is reordered.
        if (user.empty()) return {};
        return d_.store->ReorderSegments(user, ids);
    };
    auto err = co_await RunBlocking(d_.pool, std::move(job));
    if (err) {
        httpError(ex, status::internal_server_error, err.text());
        co_return;
    }
    writeNoContent(ex);
}

Task SegmentEndpoints::handleUpdate(Exchange& ex) {
    SegmentBody body;
    if (!readJSON(ex, [&](const bj::value& v) { return decodeSegment(v, body); })) co_return;
    // The body is read before ownership is checked; when segmentFromPath gives nothing, this
    // handler writes no answer of its own.
    auto seg = co_await d_.own.segmentFromPath(ex);
    if (!seg) co_return;
    auto job = [this, &seg, &body]() -> Error {
        // An update never changes the subnet, so body.cidr is ignored here; a zero mtu is stored
        // as kDefaultMTU, e.g. {"mtu":0} stores 1400.
        if (auto e = d_.store->UpdateSegment(seg->ID, body.name, body.mtu == 0 ? kDefaultMTU : body.mtu,
                                             body.auto_approve)) {
            return e;
        }
        // The hub is refreshed only after the store accepted the change, so a failed update tells
        // the hub nothing.
        if (d_.hub) d_.hub->Refresh(seg->ID);
        return {};
    };
    auto err = co_await RunBlocking(d_.pool, std::move(job));
    if (err) {
        // Not-found becomes 404; any other store error becomes 400 with its text.
        respondStoreError(ex, err, store::ErrNotFound());
        co_return;
    }
    writeNoContent(ex);
}

Task SegmentEndpoints::handleDelete(Exchange& ex) {
    auto seg = co_await d_.own.segmentFromPath(ex);
    if (!seg) co_return;
    auto job = [this, &seg]() -> Error {
        if (auto e = d_.store->DeleteSegment(seg->ID)) return e;
        // Machines still connected to the segment are dropped only after the row is gone, with
        // this text as the reason.
        if (d_.hub) d_.hub->DisconnectSegment(seg->ID, "the segment was deleted");
        return {};
    };
    auto err = co_await RunBlocking(d_.pool, std::move(job));
    if (err) {
        respondStoreError(ex, err, store::ErrNotFound());
        co_return;
    }
    d_.log.info("segment deleted", {{"segment", seg->ID}});
    writeNoContent(ex);
}

Task SegmentEndpoints::handleSubnet(Exchange& ex) {
    auto seg = co_await d_.own.segmentFromPath(ex);
    if (!seg) co_return;
    // The new subnet is committed before any machine is disconnected, so each one fetches the new
    // address when it comes back.
    auto job = [this, &seg]() -> Result<store::Segment> {
        auto updated = d_.store->ReissueSubnet(seg->ID);
        if (!updated) return updated;
        // Every machine reconnects and fetches its new address.
        if (d_.hub) d_.hub->DisconnectSegment(seg->ID, "this network was given a different subnet");
        return updated;
    };
    auto updated = co_await RunBlocking(d_.pool, std::move(job));
    if (!updated) {
        respondStoreError(ex, updated.error(), store::ErrNotFound());
        co_return;
    }
    // seg still holds the CIDR read before the job, so the log shows the old and the new subnet
    // side by side.
    d_.log.info("segment given a different subnet",
                {{"segment", seg->ID}, {"name", updated->Name}, {"was", seg->CIDR}, {"now", updated->CIDR}});
    writeJSON(ex, status::ok, updated->ToJSON());
}

}  // namespace orblat::api
