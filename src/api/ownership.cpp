/*
 * Implements the ownership rule in two layers. The blocking functions read the object, then its
 * segment, and compare the segment's owner with the account id. A mismatch becomes ErrNotFound, so
 * another account's object looks exactly like a missing one. The Ownership methods take the
 * account from userOf, run the matching blocking check on the pool, and through `answered` either
 * write the error reply and give nothing or give the value.
 */
#include "api/ownership.hpp"

#include <string>

#include "api/guards.hpp"
#include "api/respond.hpp"
#include "core/blocking.hpp"
#include "store/errors.hpp"
#include "store/store.hpp"

namespace orblat::api {

Result<store::Segment> OwnedSegment(store::Store& store, std::string_view user_id, std::string_view segment_id) {
    auto seg = store.GetSegment(segment_id);
    if (!seg) return seg.error();
    // Orphaned segments (no owner yet) have an empty owner: never equal to a
    // signed-in account, because an empty user id is refused first.
    if (user_id.empty() || seg->UserID != user_id) return store::ErrNotFound();
    return seg;
}

Result<OwnedInvite> OwnedInviteOf(store::Store& store, std::string_view user_id, std::string_view code) {
    auto inv = store.LookupInviteAny(code);
    if (!inv) return inv.error();
    // An invitation belongs to its segment's owner. Any error from the segment check, including a
    // missing segment, is passed through unchanged.
    auto seg = OwnedSegment(store, user_id, inv->SegmentID);
    if (!seg) return seg.error();
    return OwnedInvite{std::move(*inv), std::move(*seg)};
}

Result<OwnedNode> OwnedNodeOf(store::Store& store, std::string_view user_id, std::string_view node_id) {
    auto node = store.GetNode(node_id);
    if (!node) return node.error();
    auto seg = OwnedSegment(store, user_id, node->SegmentID);
    if (!seg) return seg.error();
    return OwnedNode{std::move(*node), std::move(*seg)};
}

namespace {

// A request with no attached user yields an empty id, which OwnedSegment refuses.
std::string accountOf(const Exchange& ex) {
    const auto* u = userOf(ex);
    return u ? u->ID : std::string();
}

// Writes the answer of a failed check and gives nothing, or gives the value.
template <class T>
std::optional<T> answered(Exchange& ex, Result<T>&& r) {
    // The store error is written as the reply here, so callers only test the optional and return.
    if (!r) {
        respondStoreError(ex, r.error(), store::ErrNotFound());
        return std::nullopt;
    }
    return std::move(*r);
}

}  // namespace

asio::awaitable<std::optional<store::Segment>> Ownership::ownedSegment(Exchange& ex,
                                                                        std::string_view segment_id) const {
    const std::string user = accountOf(ex);
    // The path view is copied into an owned string before the suspension, so the pool lambda's
    // reference points at the coroutine frame.
    const std::string id(segment_id);
    auto check = [this, &user, &id] { return OwnedSegment(*store_, user, id); };
    auto r = co_await RunBlocking(pool_, std::move(check));
    co_return answered(ex, std::move(r));
}

asio::awaitable<std::optional<store::Segment>> Ownership::segmentFromPath(Exchange& ex) const {
    co_return co_await ownedSegment(ex, ex.param("id"));
}

asio::awaitable<std::optional<OwnedInvite>> Ownership::ownedInvite(Exchange& ex) const {
    const std::string user = accountOf(ex);
    const std::string code(ex.param("code"));
    auto check = [this, &user, &code] { return OwnedInviteOf(*store_, user, code); };
    auto r = co_await RunBlocking(pool_, std::move(check));
    co_return answered(ex, std::move(r));
}

asio::awaitable<std::optional<OwnedNode>> Ownership::nodeFromPath(Exchange& ex) const {
    const std::string user = accountOf(ex);
    const std::string id(ex.param("id"));
    auto check = [this, &user, &id] { return OwnedNodeOf(*store_, user, id); };
    auto r = co_await RunBlocking(pool_, std::move(check));
    co_return answered(ex, std::move(r));
}

}  // namespace orblat::api
