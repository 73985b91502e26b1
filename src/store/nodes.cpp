// Nodes: enrolment, lookups, what machines and the relay report, moving.
// Address, name and MAC of a new node are chosen inside the transaction that
// writes it, so two machines enrolling at once never get the same ones.

#include <unordered_set>

#include "auth/password.hpp"
#include "core/strings.hpp"
#include "store/mac.hpp"
#include "store/names.hpp"
#include "store/store.hpp"
#include "store/subnet.hpp"

namespace orblat::store {

// `scanNodeRow` reads these columns by position, so reordering or inserting a column here needs
// the same change to its indexes. `token_hash` is deliberately absent, so no `Node` ever carries
// the digest.
const char* const kNodeColumns =
    "id, segment_id, name, note, tag, color, notify_tg, notify_mail, ssh_user, ssh_secret, platform, version, "
    "hwid, state, reason, address, mac, created_at, last_seen, last_ip, rx_bytes, tx_bytes";

namespace {

// For example, `selectNodes("WHERE id = ?")` gives "SELECT id, segment_id, … FROM nodes WHERE id =
// ?". Callers keep the result in a function-local static, so the text is assembled once.
std::string selectNodes(std::string_view where) {
    return std::string("SELECT ") + kNodeColumns + " FROM nodes " + std::string(where);
}

// Collects rows in query order. On an error from the query, the partly filled list is dropped and
// only the error is returned.
Result<std::vector<Node>> nodeList(Conn& c, const std::string& sql, Params params) {
    std::vector<Node> out;
    if (auto e = c.query(sql, params, [&](const Row& r) {
            out.push_back(scanNodeRow(r));
            return Error{};
        })) {
        return e;
    }
    return out;
}

// When no row matches, `c.one` reports an error, the same one that `enrollTx` tests with
// `ErrNotFound`, and the caller receives that instead of an empty node.
Result<Node> nodeOne(Conn& c, const std::string& sql, Params params) {
    Node n;
    if (auto e = c.one(sql, params, [&](const Row& r) {
            n = scanNodeRow(r);
            return Error{};
        })) {
        return e;
    }
    return n;
}

}  // namespace

// The positions 0–21 follow `kNodeColumns` exactly. The live fields (`Online`, `ConnectedAt`, the
// rates, `Sys`) keep their defaults here.
Node scanNodeRow(const Row& r) {
    Node n;
    n.ID = r.text(0);
    n.SegmentID = r.text(1);
    n.Name = r.text(2);
    n.Note = r.text(3);
    n.Tag = r.text(4);
    n.Color = r.text(5);
    n.NotifyTelegram = r.flag(6);
    n.NotifyMail = r.flag(7);
    n.SSHUser = r.text(8);
    n.SSHSecret = r.text(9);
    // Derived, so the JSON form can tell an owner that a sealed secret exists without ever sending
    // it.
    n.HasSSHSecret = !n.SSHSecret.empty();
    n.Platform = r.text(10);
    n.Version = r.text(11);
    n.HWID = r.text(12);
    n.State = r.text(13);
    n.Reason = r.text(14);
    n.Address = r.text(15);
    n.MAC = r.text(16);
    n.CreatedAt = r.int64(17);
    n.LastSeen = r.int64(18);
    n.LastIP = r.text(19);
    n.RxBytes = r.int64(20);
    n.TxBytes = r.int64(21);
    return n;
}

// `SSHSecret` and `HWID` are never written. `sshUser`, `reason`, `connectedAt`, `rxRate`, `txRate`
// and `sys` appear only when set, so a reader must treat a missing key as empty or zero.
boost::json::object Node::ToJSON() const {
    boost::json::object o;
    o["id"] = ID;
    o["segmentId"] = SegmentID;
    o["name"] = Name;
    o["note"] = Note;
    o["tag"] = Tag;
    o["color"] = Color;
    o["notifyTelegram"] = NotifyTelegram;
    o["notifyMail"] = NotifyMail;
    if (!SSHUser.empty()) o["sshUser"] = SSHUser;
    o["hasSshSecret"] = HasSSHSecret;
    o["platform"] = Platform;
    o["version"] = Version;
    o["state"] = State;
    if (!Reason.empty()) o["reason"] = Reason;
    o["address"] = Address;
    o["mac"] = MAC;
    o["createdAt"] = CreatedAt;
    o["lastSeen"] = LastSeen;
    o["lastIp"] = LastIP;
    o["rxBytes"] = RxBytes;
    o["txBytes"] = TxBytes;
    o["online"] = Online;
    if (ConnectedAt != 0) o["connectedAt"] = ConnectedAt;
    if (RxRate != 0) o["rxRate"] = RxRate;
    if (TxRate != 0) o["txRate"] = TxRate;
    if (Sys) o["sys"] = *Sys;
    return o;
}

// ---- helpers inside a transaction ----

Result<Node> Store::nodeTx(Conn& c, std::string_view id) {
    // Shared by every lookup by id inside a transaction and by `GetNode`. The statement text is
    // built on first use only.
    static const std::string sql = selectNodes("WHERE id = ?");
    return nodeOne(c, sql, {id});
}

Result<std::string> Store::allocateAddressTx(Conn& c, const Segment& seg) {
    auto p = parsePrefix(seg.CIDR);
    if (!p) return p.error();
    std::unordered_set<std::string> used;
    if (auto e = c.query("SELECT address FROM nodes WHERE segment_id = ?", {seg.ID}, [&](const Row& r) {
            used.insert(r.text(0));
            return Error{};
        })) {
        return e;
    }
    // The lowest free host address; an address given back is used again first.
    for (uint32_t a = p->network + 1; p->contains(a) && !isBroadcast(*p, a); ++a) {
        // Compared as text, so this relies on stored addresses being in `formatIPv4`'s form.
        std::string text = formatIPv4(a);
        if (!used.count(text)) return text;
    }
    return ErrNoFreeAddress();
}

// Compares names case-insensitively against the segment's other nodes, leaving out `except_id` so
// that a node being moved never clashes with itself. The requested spelling is kept. For example,
// with "Laptop" and "laptop-2" taken, "laptop" becomes "laptop-3". Suffixes run from 2 to 999.
Result<std::string> Store::uniqueNameTx(Conn& c, std::string_view segment_id, const std::string& name,
                                        std::string_view except_id) {
    std::unordered_set<std::string> taken;
    if (auto e = c.query("SELECT name FROM nodes WHERE segment_id = ? AND id != ?", {segment_id, except_id},
                         [&](const Row& r) {
                             taken.insert(str::lower(r.text(0)));
                             return Error{};
                         })) {
        return e;
    }
    if (!taken.count(str::lower(name))) return name;
    for (int n = 2; n <= 999; ++n) {
        std::string candidate = name + "-" + std::to_string(n);
        if (!taken.count(str::lower(candidate))) return candidate;
    }
    // Reached only when the name itself and all 998 suffixed forms are taken.
    return Error::New("store: too many nodes named " + quote(name) + " in this segment");
}

// Picks the address, the id and a unique name, then writes the row. The token is stored only as
// its digest. Note, tag, colour, notifications and SSH fields are left to the column defaults,
// which match the empty values of the returned in-memory `Node`.
Result<Node> Store::insertNodeTx(Conn& c, const Segment& seg, const std::string& name, const std::string& hwid,
                                 std::string_view state, const EnrollRequest& req, const std::string& token) {
    auto addr = allocateAddressTx(c, seg);
    if (!addr) return addr.error();
    auto id = auth::NewSegmentID();
    if (!id) return id.error();
    auto unique = uniqueNameTx(c, seg.ID, name, "");
    if (!unique) return unique.error();
    Node n;
    n.ID = *id;
    n.SegmentID = seg.ID;
    n.Name = *unique;
    n.Platform = req.Platform;
    n.Version = req.Version;
    n.HWID = hwid;
    n.State = std::string(state);
    n.Address = *addr;
    // Derived from the id, so the id must be assigned first.
    n.MAC = macForNode(n.ID);
    n.CreatedAt = now();
    if (auto e = c.exec(
            "INSERT INTO nodes (id, segment_id, name, platform, version, hwid, token_hash, state, address, mac, "
            "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {n.ID, n.SegmentID, n.Name, n.Platform, n.Version, n.HWID, auth::HashToken(token), n.State, n.Address,
             n.MAC, n.CreatedAt})) {
        return e;
    }
    return n;
}

// Cleans the request and draws a fresh token before searching, so both the rejoin path and the
// new-node path hand out a new token. The identities are tried in order: current `HWID` first,
// then the legacy one. The first one that finds a node wins. A known machine keeps its state,
// address, MAC and note; only a machine with no match gets a new node.
Result<Enrollment> Store::enrollTx(Conn& c, const Invite& invite, const EnrollRequest& req) {
    auto seg = segmentTx(c, invite.SegmentID);
    if (!seg) return seg.error();
    const std::string name = sanitizeName(req.Name);
    const std::string hwid(trimSpace(req.HWID));
    std::string legacy(trimSpace(req.HWIDLegacy));
    // An equal legacy identity would only repeat the first lookup.
    if (legacy == hwid) legacy.clear();
    auto token = auth::NewToken(32);
    if (!token) return token.error();

    // A machine enrolling again is known by its hardware identity and keeps
    // its node; only its token, name and client details are renewed.
    for (const std::string* ident : {&hwid, static_cast<const std::string*>(&legacy)}) {
        // Without this skip, an empty identity would match every node whose `hwid` column still
        // holds its empty default.
        if (ident->empty()) continue;
        std::string found;
        // When several nodes share the identity, the oldest is taken, with ties broken by id, so
        // the choice is stable across enrolments.
        Error e = c.one("SELECT id FROM nodes WHERE segment_id = ? AND hwid = ? ORDER BY created_at, id",
                        {seg->ID, *ident}, [&](const Row& r) {
                            found = r.text(0);
                            return Error{};
                        });
        // No match on this identity moves on to the next one. Any other error aborts the
        // enrolment.
        if (e.is(ErrNotFound())) continue;
        if (e) return e;
        // The node's `hwid` becomes the current identity when one was sent, so a later enrolment
        // finds it by `HWID` alone. If only the legacy identity was sent, that value stays.
        if (auto err = c.exec(
                "UPDATE nodes SET token_hash = ?, name = ?, platform = ?, version = ?, hwid = ? WHERE id = ?",
                {auth::HashToken(*token), name, req.Platform, req.Version, hwid.empty() ? *ident : hwid, found})) {
            return err;
        }
        // A machine enrolled anew may well be a reinstalled one: its SSH
        // server's key is learnt again at the next login.
        if (auto err = c.exec("DELETE FROM node_host_keys WHERE node_id = ?", {found})) return err;
        // Read back, so the enrolment returns the stored row, including fields this update left
        // alone, such as state and address.
        auto n = nodeTx(c, found);
        if (!n) return n.error();
        return Enrollment{std::move(*n), std::move(*token)};
    }

    // A segment with `AutoApprove` admits the new machine at once; otherwise it waits as pending.
    auto n = insertNodeTx(c, *seg, name, hwid, seg->AutoApprove ? StateApproved : StatePending, req, *token);
    if (!n) return n.error();
    return Enrollment{std::move(*n), std::move(*token)};
}

// ---- operations ----

Result<Enrollment> Store::EnrollNode(const Invite& invite, const EnrollRequest& req) {
    // Starts as an error only because `Result` needs a value. Returning the enrolment's error from
    // the lambda makes a failed enrolment fail the whole transaction. A failure of the transaction
    // itself is returned even when `out` holds an enrolment.
    Result<Enrollment> out = ErrNotFound();
    Error e = db_->transaction([&](Conn& c) -> Error {
        out = enrollTx(c, invite, req);
        return out.error();
    });
    if (e) return e;
    return out;
}

// Looks the normalised code up and checks it is usable at this moment. An unusable invite answers
// `ErrNotFound`, exactly like an unknown code, so the two cannot be told apart from outside.
Result<Enrollment> Store::EnrollWithInvite(std::string_view code, const EnrollRequest& req) {
    Result<Enrollment> out = ErrNotFound();
    Error e = db_->transaction([&](Conn& c) -> Error {
        auto inv = inviteTx(c, auth::NormalizeInvite(code));
        if (!inv) return inv.error();
        if (!inv->Usable(now())) return ErrNotFound();
        out = enrollTx(c, *inv, req);
        if (!out) return out.error();
        // Counted in the same transaction as the check, and only when the
        // machine was really admitted.
        return c.exec("UPDATE invites SET uses = uses + 1 WHERE code = ?", {inv->Code});
    });
    if (e) return e;
    return out;
}

// Unlike invite enrolment, this never looks for an existing node by hardware identity. It ignores
// the legacy identity and the segment's `AutoApprove`: it always inserts a new node that waits as
// pending.
Result<Enrollment> Store::RejoinNode(std::string_view segment_id, const EnrollRequest& req) {
    Result<Enrollment> out = ErrNotFound();
    Error e = db_->transaction([&](Conn& c) -> Error {
        auto seg = segmentTx(c, segment_id);
        if (!seg) return seg.error();
        auto token = auth::NewToken(32);
        if (!token) return token.error();
        auto n = insertNodeTx(c, *seg, sanitizeName(req.Name), std::string(trimSpace(req.HWID)), StatePending, req,
                              *token);
        if (!n) return n.error();
        out = Enrollment{std::move(*n), std::move(*token)};
        return Error{};
    });
    if (e) return e;
    return out;
}

// Matched by digest, never by the token itself. The unique `nodes_token` index leaves at most one
// row.
Result<Node> Store::NodeByToken(std::string_view token) {
    static const std::string sql = selectNodes("WHERE token_hash = ?");
    auto c = db_->lock();
    return nodeOne(c, sql, {auth::HashToken(token)});
}

Result<Node> Store::GetNode(std::string_view id) {
    auto c = db_->lock();
    return nodeTx(c, id);
}

// An empty `segment_id` lists the nodes of every segment. Both listings sort names
// case-insensitively.
Result<std::vector<Node>> Store::ListNodes(std::string_view segment_id) {
    // Two statements rather than one with an OR, so a segment's listing uses its index.
    static const std::string all = selectNodes("ORDER BY name COLLATE NOCASE");
    static const std::string one = selectNodes("WHERE segment_id = ? ORDER BY name COLLATE NOCASE");
    auto c = db_->lock();
    if (segment_id.empty()) return nodeList(c, all, {});
    return nodeList(c, one, {segment_id});
}

Result<std::vector<Node>> Store::ApprovedNodes(std::string_view segment_id) {
    // The literal must stay equal to `StateApproved`.
    static const std::string sql =
        selectNodes("WHERE segment_id = ? AND state = 'approved' ORDER BY name COLLATE NOCASE");
    auto c = db_->lock();
    return nodeList(c, sql, {segment_id});
}

Error Store::SetNodeState(std::string_view id, std::string_view state, std::string_view reason) {
    // Validated before the lock is taken, so an unknown state never reaches the database. The
    // reason is stored as given, whatever the state.
    if (state != StateApproved && state != StateBlocked && state != StatePending) {
        return Error::New("store: unknown state " + quote(state));
    }
    auto c = db_->lock();
    return c.affected("UPDATE nodes SET state = ?, reason = ? WHERE id = ?", {state, reason, id});
}

Error Store::SetNodeVersion(std::string_view id, std::string_view version) {
    // A blank version is ignored and the stored one kept. Longer text is cut to its first 32
    // bytes. The plain `exec` means an unknown id is no error.
    std::string_view v = trimSpace(version);
    if (v.empty()) return {};
    v = v.substr(0, 32);
    auto c = db_->lock();
    return c.exec("UPDATE nodes SET version = ? WHERE id = ?", {v, id});
}

Error Store::SetNodeMAC(std::string_view id, std::string_view text) {
    const std::string t = str::lower(trimSpace(text));
    auto mac = parseMAC(t);
    if (!mac) return Error::New("store: " + quote(t) + " is not a 48-bit MAC address");
    // Bit 0 of the first octet marks group addresses. For example, 01:00:5e:… is refused, while
    // 02:… is accepted.
    if ((*mac)[0] & 1) return Error::New("store: a node's MAC address must be a unicast address");
    // One canonical form, so the same address in another notation is the
    // same address to the uniqueness check, the index and the relay.
    const std::string canonical = formatMAC(*mac);
    return db_->transaction([&](Conn& c) -> Error {
        auto n = nodeTx(c, id);
        if (!n) return n.error();
        // An unchanged address writes nothing.
        if (n->MAC == canonical) return Error{};
        bool clash = false;
        if (auto e = c.query("SELECT mac FROM nodes WHERE segment_id = ? AND id != ?", {n->SegmentID, n->ID},
                             [&](const Row& r) {
                                 // Stored values are parsed rather than compared as text, so a row
                                 // kept in another notation still counts. Unreadable rows block
                                 // nothing.
                                 auto other = parseMAC(str::lower(r.text(0)));
                                 if (other && *other == *mac) clash = true;
                                 return Error{};
                             })) {
            return e;
        }
        if (clash) {
            return Error::New("store: MAC address " + canonical + " is already used by another node in this segment");
        }
        return c.affected("UPDATE nodes SET mac = ? WHERE id = ?", {canonical, n->ID});
    });
}

void Store::TouchNode(std::string_view id, std::string_view ip) {
    auto c = db_->lock();
    (void)c.exec("UPDATE nodes SET last_seen = ?, last_ip = ? WHERE id = ?", {now(), ip, id});
}

void Store::AddTraffic(std::string_view id, int64_t rx, int64_t tx) {
    // Nothing to add, so the write is skipped. Otherwise the deltas are added to the stored
    // totals, and failures are dropped.
    if (rx == 0 && tx == 0) return;
    auto c = db_->lock();
    (void)c.exec("UPDATE nodes SET rx_bytes = rx_bytes + ?, tx_bytes = tx_bytes + ? WHERE id = ?", {rx, tx, id});
}

Error Store::DeleteNode(std::string_view id) {
    auto c = db_->lock();
    // The schema declares `ON DELETE CASCADE` from `connections` and `node_host_keys` to `nodes`.
    return c.affected("DELETE FROM nodes WHERE id = ?", {id});
}

// A move stays within one owner: two segments that both have no owner also pass the check. The
// node gets a fresh address in the target and a name made unique there, excluding itself, while
// its MAC, state and token are kept. The returned node is the row read before the move, with
// segment, address and name replaced.
Result<Node> Store::MoveNode(std::string_view id, std::string_view target_segment_id) {
    Node moved;
    Error e = db_->transaction([&](Conn& c) -> Error {
        auto n = nodeTx(c, id);
        if (!n) return n.error();
        if (n->SegmentID == target_segment_id) return ErrSameSegment();
        auto from = segmentTx(c, n->SegmentID);
        if (!from) return from.error();
        auto to = segmentTx(c, target_segment_id);
        if (!to) return to.error();
        if (from->UserID != to->UserID) return ErrOtherOwner();
        auto addr = allocateAddressTx(c, *to);
        if (!addr) return addr.error();
        auto name = uniqueNameTx(c, to->ID, n->Name, n->ID);
        if (!name) return name.error();
        if (auto err = c.exec("UPDATE nodes SET segment_id = ?, address = ?, name = ? WHERE id = ?",
                              {to->ID, *addr, *name, n->ID})) {
            return err;
        }
        moved = std::move(*n);
        moved.SegmentID = to->ID;
        moved.Address = *addr;
        moved.Name = *name;
        return Error{};
    });
    if (e) return e;
    return moved;
}

}  // namespace orblat::store
