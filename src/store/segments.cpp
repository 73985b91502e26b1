// Segments and their subnets. No two segments of the server may have
// overlapping subnets, whoever owns them; every write of a subnet checks that
// inside the transaction that writes it, so neither a suggestion that fell
// back to a taken subnet nor two owners at the same instant can break it.

#include <vector>

#include "auth/password.hpp"
#include "store/names.hpp"
#include "store/store.hpp"
#include "store/subnet.hpp"

namespace orblat::store {

namespace {

// Already holds "SELECT … FROM segments " with a trailing blank, so a `WHERE` clause can be
// appended directly. The column order is the one `scanSegment` reads.
const char* const kSegmentColumns = "SELECT id, user_id, name, cidr, mtu, auto_approve, created_at FROM segments ";

// Reads positions 0–6 only. `ListSegments` adds its counts at 7 and 8 and relies on this.
Segment scanSegment(const Row& r) {
    Segment s;
    s.ID = r.text(0);
    s.UserID = r.text(1);
    s.Name = r.text(2);
    s.CIDR = r.text(3);
    s.MTU = static_cast<int>(r.int64(4));
    s.AutoApprove = r.flag(5);
    s.CreatedAt = r.int64(6);
    return s;
}

// For example, 1400 is kept, 576 is kept, while 9000 or 0 become 1400.
int mtuRule(int mtu) { return mtu >= 576 && mtu <= 1500 ? mtu : 1400; }

Error needsName() { return Error::New("store: the segment needs a name"); }

// The subnets suggested for a new segment, in the order they are tried.
std::vector<std::string> suggestionCandidates() {
    // 272 candidates in all: 10.77 first, then 10.78 to 10.255, then 10.0 to 10.76, then 172.16 to
    // 172.31. Each 10.x/16 appears once.
    std::vector<std::string> out;
    out.push_back("10.77.0.0/16");
    for (int n = 78; n <= 255; ++n) out.push_back("10." + std::to_string(n) + ".0.0/16");
    for (int n = 0; n <= 76; ++n) out.push_back("10." + std::to_string(n) + ".0.0/16");
    for (int n = 16; n <= 31; ++n) out.push_back("172." + std::to_string(n) + ".0.0/16");
    return out;
}

}  // namespace

// `UserID` is left out, so browsers never see who owns a segment.
boost::json::object Segment::ToJSON() const {
    boost::json::object o;
    o["id"] = ID;
    o["name"] = Name;
    o["cidr"] = CIDR;
    o["mtu"] = MTU;
    o["autoApprove"] = AutoApprove;
    o["createdAt"] = CreatedAt;
    o["nodeCount"] = NodeCount;
    o["onlineCount"] = OnlineCount;
    o["pendingCount"] = PendingCount;
    return o;
}

Result<Segment> Store::segmentTx(Conn& c, std::string_view id) {
    Segment seg;
    static const std::string sql = std::string(kSegmentColumns) + "WHERE id = ?";
    if (auto e = c.one(sql, {id}, [&](const Row& r) {
            seg = scanSegment(r);
            return Error{};
        })) {
        return e;
    }
    return seg;
}

// The query is cut short with a placeholder error once an overlap is seen. `found` is tested
// before `e` so that placeholder is never reported. An empty `except_id` compares against every
// segment; an id compares against all but that segment. Stored subnets that do not parse are
// skipped.
Result<bool> Store::overlapsTx(Conn& c, std::string_view cidr, std::string_view except_id) {
    auto want = parsePrefix(cidr);
    if (!want) return want.error();
    bool found = false;
    Error e = c.query("SELECT id, cidr FROM segments WHERE id != ?", {except_id}, [&](const Row& r) {
        auto have = parsePrefix(r.text(1));
        if (have && overlaps(*have, *want)) {
            found = true;
            return Error::New("found");  // ends the query early
        }
        return Error{};
    });
    if (found) return true;
    if (e) return e;
    return false;
}

std::string Store::suggestTx(Conn& c) {
    std::vector<Prefix> taken;
    Error e = c.query("SELECT cidr FROM segments", {}, [&](const Row& r) {
        if (auto p = parsePrefix(r.text(0))) taken.push_back(*p);  // unreadable subnets block nothing
        return Error{};
    });
    if (e) return "10.77.0.0/16";
    for (const auto& cand : suggestionCandidates()) {
        auto p = parsePrefix(cand);
        if (!p) continue;
        bool free = true;
        for (const auto& t : taken) {
            if (overlaps(*p, t)) {
                free = false;
                break;
            }
        }
        if (free) return cand;
    }
    return "10.77.0.0/16";
}

// Everything that needs no database is checked here, outside any transaction. The subnet is kept
// in `Prefix`'s text form rather than as typed, and the MTU goes through `mtuRule`.
Result<Segment> Store::newSegmentRecord(std::string_view user_id, std::string_view name, std::string_view cidr,
                                        int mtu, bool auto_approve) {
    Segment seg;
    seg.Name = std::string(trimSpace(name));
    if (seg.Name.empty()) return needsName();
    auto prefix = parsePrefix(cidr);
    if (!prefix) return prefix.error();
    auto id = auth::NewSegmentID();
    if (!id) return id.error();
    seg.ID = *id;
    seg.UserID = std::string(user_id);
    seg.CIDR = prefix->text();
    seg.MTU = mtuRule(mtu);
    seg.AutoApprove = auto_approve;
    seg.CreatedAt = now();
    return seg;
}

Error Store::insertSegmentTx(Conn& c, const Segment& seg) {
    // The overlap check and the insert share one transaction, so no other segment can take the
    // subnet between them.
    auto taken = overlapsTx(c, seg.CIDR, "");
    if (!taken) return taken.error();
    if (*taken) return ErrSubnetTaken();
    int64_t position = 1;
    // Appends the segment after the owner's others. For example, positions 1, 2 and 5 give 6, and
    // an owner with no segments gets 1.
    if (auto err = c.one("SELECT COALESCE(MAX(position), 0) + 1 FROM segments WHERE user_id = ?", {seg.UserID},
                         [&](const Row& r) {
                             position = r.int64(0);
                             return Error{};
                         })) {
        return err;
    }
    return c.exec(
        "INSERT INTO segments (id, user_id, name, cidr, mtu, auto_approve, created_at, position) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {seg.ID, seg.UserID, seg.Name, seg.CIDR, seg.MTU, seg.AutoApprove, seg.CreatedAt, position});
}

Result<Segment> Store::CreateSegment(std::string_view user_id, std::string_view name, std::string_view cidr, int mtu,
                                     bool auto_approve) {
    auto seg = newSegmentRecord(user_id, name, cidr, mtu, auto_approve);
    if (!seg) return seg.error();
    if (auto e = db_->transaction([&](Conn& c) { return insertSegmentTx(c, *seg); })) return e;
    return seg;
}

Result<std::vector<Segment>> Store::ListSegments(std::string_view user_id) {
    std::vector<Segment> out;
    auto c = db_->lock();
    // `? = ''` lets an empty `user_id` list every owner's segments. The `LEFT JOIN` keeps segments
    // without nodes: `COUNT(n.id)` is 0 for them, and `COALESCE` turns their empty `SUM` into 0.
    // `OnlineCount` stays 0 here.
    Error e = c.query(
        "SELECT s.id, s.user_id, s.name, s.cidr, s.mtu, s.auto_approve, s.created_at, COUNT(n.id), "
        "COALESCE(SUM(CASE WHEN n.state = 'pending' THEN 1 ELSE 0 END), 0) "
        "FROM segments s LEFT JOIN nodes n ON n.segment_id = s.id "
        "WHERE ? = '' OR s.user_id = ? GROUP BY s.id ORDER BY s.position, s.name",
        {user_id, user_id}, [&](const Row& r) {
            Segment s = scanSegment(r);
            s.NodeCount = static_cast<int>(r.int64(7));
            s.PendingCount = static_cast<int>(r.int64(8));
            out.push_back(std::move(s));
            return Error{};
        });
    if (e) return e;
    return out;
}

Error Store::ReorderSegments(std::string_view user_id, const std::vector<std::string>& ids) {
    // Numbers the given ids 1, 2, 3… in order. Segments left out of the list keep their old
    // positions and may tie with new ones.
    return db_->transaction([&](Conn& c) -> Error {
        int64_t position = 1;
        for (const auto& id : ids) {
            // Someone else's or unknown ids change nothing and are no error.
            if (auto e = c.exec("UPDATE segments SET position = ? WHERE id = ? AND user_id = ?",
                                {position, id, user_id})) {
                return e;
            }
            ++position;
        }
        return Error{};
    });
}

Result<int64_t> Store::AdoptOrphanSegments(std::string_view user_id) {
    auto c = db_->lock();
    // Gives every ownerless segment to this user and returns how many rows changed.
    return c.change("UPDATE segments SET user_id = ? WHERE user_id = ''", {user_id});
}

Result<Segment> Store::GetSegment(std::string_view id) {
    auto c = db_->lock();
    return segmentTx(c, id);
}

Error Store::UpdateSegment(std::string_view id, std::string_view name, int mtu, bool auto_approve) {
    const std::string trimmed(trimSpace(name));
    if (trimmed.empty()) return needsName();
    auto c = db_->lock();
    // The subnet is not touched here.
    return c.affected("UPDATE segments SET name = ?, mtu = ?, auto_approve = ? WHERE id = ?",
                      {trimmed, mtuRule(mtu), auto_approve, id});
}

Error Store::DeleteSegment(std::string_view id) {
    auto c = db_->lock();
    return c.affected("DELETE FROM segments WHERE id = ?", {id});
}

Result<bool> Store::CIDROverlaps(std::string_view cidr, std::string_view except_id) {
    // An unreadable subnet is reported before the lock is taken.
    if (auto p = parsePrefix(cidr); !p) return p.error();
    auto c = db_->lock();
    return overlapsTx(c, cidr, except_id);
}

std::string Store::SuggestCIDR() {
    auto c = db_->lock();
    return suggestTx(c);
}

Result<Segment> Store::ReissueSubnet(std::string_view id) {
    Segment seg;
    Error e = db_->transaction([&](Conn& c) -> Error {
        auto cur = segmentTx(c, id);
        if (!cur) return cur.error();
        seg = *cur;
        // Chosen inside the transaction, so nothing can take it meanwhile.
        auto next = parsePrefix(suggestTx(c));
        if (!next) return next.error();
        // `suggestTx` counts this segment's own subnet as taken, so only its fallback can return
        // it.
        if (next->text() == seg.CIDR) return ErrSubnetTaken();
        // When no subnet is free the suggestion falls back to one in use.
        auto taken = overlapsTx(c, next->text(), seg.ID);
        if (!taken) return taken.error();
        if (*taken) return ErrSubnetTaken();
        seg.CIDR = next->text();
        if (auto err = c.exec("UPDATE segments SET cidr = ? WHERE id = ?", {seg.CIDR, seg.ID})) return err;

        std::vector<std::string> nodes;
        if (auto err = c.query("SELECT id FROM nodes WHERE segment_id = ? ORDER BY created_at, id", {seg.ID},
                               [&](const Row& r) {
                                   nodes.push_back(r.text(0));
                                   return Error{};
                               })) {
            return err;
        }
        for (const auto& node : nodes) {
            auto addr = allocateAddressTx(c, seg);
            if (!addr) return addr.error();
            if (auto err = c.exec("UPDATE nodes SET address = ? WHERE id = ?", {*addr, node})) return err;
        }
        return Error{};
    });
    if (e) return e;
    return seg;
}

}  // namespace orblat::store
