#pragma once
// One segment's switch: which node holds which live link, and which MAC
// leads to which link. Frames are switched by the reader of the sending link
// under the read lock; links come and go under the write lock. The lock
// guards only the maps: nothing is queued, closed or read from the store
// while it is held (callers copy what they need and act afterwards).

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relay/mac.hpp"

namespace orblat::relay {

class Session;
using SessionPtr = std::shared_ptr<Session>;

class SegmentSwitch {
public:
    explicit SegmentSwitch(std::string id) : id_(std::move(id)) {}

    const std::string& id() const { return id_; }

    size_t count() const;
    bool has(const std::string& node_id) const;
    SessionPtr session(const std::string& node_id) const;
    // Puts s in for its node and its admitted MAC; answers the node's
    // previous link (the caller closes it), if any.
    SessionPtr replace(const SessionPtr& s);
    // Takes s out, but only the entries that still point at s: a newer link
    // of the same node stays.
    void remove(const SessionPtr& s);
    SessionPtr lookup(MacKey mac) const;
    // Every live link; shared and immutable, so a flood copies one pointer.
    std::shared_ptr<const std::vector<SessionPtr>> members() const;

    // One approved node as the store has it now: its id and its MAC, when
    // that parses.
    struct Approved {
        std::string node_id;
        std::optional<MacKey> mac;
    };
    // Rebuilds the forwarding table from the approved nodes. Answers the
    // links of nodes that are no longer approved (to be closed) and a
    // snapshot of all links (to be sent their peers).
    std::pair<std::vector<SessionPtr>, std::vector<SessionPtr>> rebuild(const std::vector<Approved>& approved);

    // Held by the hub's refresh across its store read and the rebuild, so
    // two refreshes of one segment cannot land out of order (an older
    // snapshot last). Taken on worker threads only, never with mu_.
    std::mutex& refreshLock() { return refresh_mu_; }

private:
    void updateMembersLocked();

    std::mutex refresh_mu_;

    const std::string id_;
    mutable std::shared_mutex mu_;  // guards by_node_, by_mac_, members_
    std::unordered_map<std::string, SessionPtr> by_node_;
    std::unordered_map<MacKey, SessionPtr> by_mac_;
    std::shared_ptr<const std::vector<SessionPtr>> members_ = std::make_shared<const std::vector<SessionPtr>>();
};

}  // namespace orblat::relay
