/*
 * Indexes one segment's links by node id and by MAC under a shared mutex: lookups take the read
 * lock, and changes take the write lock. replace and remove republish the immutable members
 * snapshot; rebuild swaps in a new MAC table but leaves the node map and the snapshot as they are.
 */
#include "relay/segment_switch.hpp"

#include <mutex>
#include <unordered_set>

#include "relay/session.hpp"

namespace orblat::relay {

size_t SegmentSwitch::count() const {
    std::shared_lock lock(mu_);
    return by_node_.size();
}

bool SegmentSwitch::has(const std::string& node_id) const {
    std::shared_lock lock(mu_);
    return by_node_.count(node_id) != 0;
}

SessionPtr SegmentSwitch::session(const std::string& node_id) const {
    std::shared_lock lock(mu_);
    auto it = by_node_.find(node_id);
    return it == by_node_.end() ? nullptr : it->second;
}

SessionPtr SegmentSwitch::replace(const SessionPtr& s) {
    std::unique_lock lock(mu_);
    SessionPtr previous;
    // operator[] inserts an empty slot for a new node, so previous stays null and the caller has
    // nothing to close.
    auto& slot = by_node_[s->nodeID()];
    previous = std::exchange(slot, s);
    by_mac_[s->mac()] = s;
    updateMembersLocked();
    return previous;
}

void SegmentSwitch::remove(const SessionPtr& s) {
    std::unique_lock lock(mu_);
    bool changed = false;
    // Erase only while the entry is still s; if a newer link replaced it, the node keeps that one
    // and members is left alone.
    if (auto it = by_node_.find(s->nodeID()); it != by_node_.end() && it->second == s) {
        by_node_.erase(it);
        changed = true;
    }
    // the table may map another MAC to s after a refresh; look for s itself
    for (auto it = by_mac_.begin(); it != by_mac_.end();) {
        if (it->second == s) {
            it = by_mac_.erase(it);
        } else {
            ++it;
        }
    }
    if (changed) updateMembersLocked();
}

SessionPtr SegmentSwitch::lookup(MacKey mac) const {
    std::shared_lock lock(mu_);
    auto it = by_mac_.find(mac);
    return it == by_mac_.end() ? nullptr : it->second;
}

std::shared_ptr<const std::vector<SessionPtr>> SegmentSwitch::members() const {
    std::shared_lock lock(mu_);
    return members_;
}

std::pair<std::vector<SessionPtr>, std::vector<SessionPtr>> SegmentSwitch::rebuild(
    const std::vector<Approved>& approved) {
    std::unique_lock lock(mu_);
    std::unordered_set<std::string_view> ids;
    for (const auto& a : approved) ids.insert(a.node_id);
    std::vector<SessionPtr> withdraw;
    std::vector<SessionPtr> all;
    all.reserve(by_node_.size());
    for (const auto& [id, s] : by_node_) {
        // A link is withdrawn when its node is missing from approved, yet it still appears in all,
        // since rebuild never erases from by_node_.
        if (!ids.count(id)) withdraw.push_back(s);
        all.push_back(s);
    }
    std::unordered_map<MacKey, SessionPtr> table;
    for (const auto& a : approved) {
        // A node without a parsed MAC, or approved but with no live link, gets no forwarding
        // entry.
        if (!a.mac) continue;
        auto it = by_node_.find(a.node_id);
        if (it != by_node_.end()) table[*a.mac] = it->second;
    }
    by_mac_.swap(table);
    lock.unlock();
    // the old table's references are dropped outside the lock
    return {std::move(withdraw), std::move(all)};
}

void SegmentSwitch::updateMembersLocked() {
    auto v = std::make_shared<std::vector<SessionPtr>>();
    v->reserve(by_node_.size());
    for (const auto& [id, s] : by_node_) v->push_back(s);
    members_ = std::move(v);
}

}  // namespace orblat::relay
