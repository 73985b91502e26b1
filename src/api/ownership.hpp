#pragma once
// Who may touch what: the one rule every per-segment, per-invitation and
// per-machine route applies. A segment belongs to the account that owns it;
// an invitation and a machine belong to their segment's owner. Another
// account's object is answered exactly as one that does not exist (404
// "not found"), so ids cannot be probed.
//
// Two forms of each check:
// - the blocking ones (OwnedSegment, ...) for code already on the worker
//   pool: they answer the store's ErrNotFound for another account's object;
// - the awaitable ones (ownedSegment, ...) for handlers: they run the check
//   on the worker pool and, when it fails, write the answer themselves and
//   give an empty optional, so a handler only has to `co_return`:
//
//       auto owned = co_await own.nodeFromPath(ex);
//       if (!owned) co_return;
//       const store::Node& node = owned->node;

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "http/exchange.hpp"
#include "store/invite.hpp"
#include "store/node.hpp"
#include "store/segment.hpp"

namespace orblat::store { class Store; }

namespace orblat::api {

struct OwnedInvite {
    store::Invite invite;    // read in any state: revoked, expired and used-up ones too
    store::Segment segment;  // the invitation's segment
};

struct OwnedNode {
    store::Node node;
    store::Segment segment;  // the machine's segment
};

// Blocking. An empty user id owns nothing.
Result<store::Segment> OwnedSegment(store::Store& store, std::string_view user_id, std::string_view segment_id);
// `code` in any form that normalises to the invitation's code.
Result<OwnedInvite> OwnedInviteOf(store::Store& store, std::string_view user_id, std::string_view code);
Result<OwnedNode> OwnedNodeOf(store::Store& store, std::string_view user_id, std::string_view node_id);

class Ownership {
public:
    Ownership(store::Store* store, boost::asio::thread_pool& pool) : store_(store), pool_(pool) {}

    // The account is the one the user guard attached (userOf); none owns nothing.
    // On failure the answer is written: 404 "not found" for an unknown or
    // another account's object, 400 with the text of any other store error.
    boost::asio::awaitable<std::optional<store::Segment>> ownedSegment(http::Exchange& ex,
                                                                       std::string_view segment_id) const;
    // ownedSegment of the path value {id}.
    boost::asio::awaitable<std::optional<store::Segment>> segmentFromPath(http::Exchange& ex) const;
    // The invitation named by the path value {code}.
    boost::asio::awaitable<std::optional<OwnedInvite>> ownedInvite(http::Exchange& ex) const;
    // The machine named by the path value {id}.
    boost::asio::awaitable<std::optional<OwnedNode>> nodeFromPath(http::Exchange& ex) const;

private:
    store::Store* store_;
    boost::asio::thread_pool& pool_;
};

}  // namespace orblat::api
