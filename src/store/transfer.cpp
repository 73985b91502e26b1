// Segment export and import. An export file comes from outside, so every
// imported machine and invitation passes the same rules as one made through
// the API (names, addresses inside the segment's subnet, MAC addresses,
// states, token digests, invitation codes); a row that fails is counted as
// skipped and never stored in part. One segment is imported in one
// transaction: a database failure half-way leaves nothing of it behind.

#include <unordered_map>
#include <unordered_set>

#include "auth/password.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "store/mac.hpp"
#include "store/names.hpp"
#include "store/store.hpp"
#include "store/subnet.hpp"

namespace orblat::store {

namespace {

namespace bj = boost::json;

// Caps on imported texts. Only Version is cut to its cap; a longer platform, hardware identity,
// reason, login name, sealed password or invitation display form refuses the whole record.
constexpr size_t kMaxVersion = 32;        // as a machine's own report keeps it
constexpr size_t kMaxMachineText = 256;   // platform, hardware identity, reason, login name
constexpr size_t kMaxSealedSecret = 4096;  // a sealed password of any sensible length
constexpr size_t kMaxInviteDisplay = 64;

// A function-local static, so this error is built only on first use.
const Error& errNoOwner() {
    static const Error e = Error::New("store: that segment names no owner");
    return e;
}

// These build a fresh error on each call, because the refusal reason is part of the text.
Error errMachineIncomplete() { return Error::New("store: that machine is missing what it is known by"); }
Error errInviteIncomplete() { return Error::New("store: that invitation code is incomplete"); }
Error errMachineRefused(std::string_view why) { return Error::New("store: that machine cannot be imported: " + std::string(why)); }
Error errInviteRefused(std::string_view why) {
    return Error::New("store: that invitation cannot be imported: " + std::string(why));
}

// The digest HashToken writes: 32 bytes in URL-safe base64 without padding.
bool tokenDigestShape(std::string_view s) {
    // 43 is what 32 bytes take in base64 without padding (ceil(32*4/3)); only the URL-safe
    // alphabet passes, so '+', '/' and '=' fail.
    if (s.size() != 43) return false;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool printableASCII(std::string_view s) {
    for (char c : s) {
        // Bytes of 0x80 and above fail one test or the other, whether char is signed or not.
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

// A single line of bounded length, control characters refused.
bool plainLine(std::string_view s, size_t max) {
    if (s.size() > max) return false;
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes of 0x80 and above pass, so UTF-8 text is allowed; tab and line breaks lie below
        // 0x20 and are refused.
        if (u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

// Reads an array of records; an element that is not a readable object is
// kept with its Unreadable mark so it is counted.
template <class T>
Error readList(const bj::object& o, std::string_view key, std::vector<T>& out) {
    const bj::value* v = json::Find(o, key);
    // A missing or null key leaves the list empty and is not an error.
    if (!v || v->is_null()) return {};
    // Only a value that is not a list fails the whole record; bad elements never do.
    if (!v->is_array()) return Error::New("json: field " + std::string(key) + " is not a list");
    for (const auto& item : v->get_array()) {
        T rec;
        // Decode answers a non-empty Error on failure; the partly filled record is replaced, so no
        // half-read field reaches the checks.
        if (!item.is_object() || rec.Decode(item.get_object())) {
            rec = T{};
            rec.Unreadable = true;
        }
        // Unreadable records stay in the list, so checkNode or checkInvite refuses them and the
        // import counts them as skipped.
        out.push_back(std::move(rec));
    }
    return {};
}

// The machine as it will be stored, or why it cannot be.
Result<PortableNode> checkNode(const Prefix& subnet, const PortableNode& in, int64_t now) {
    if (in.Unreadable) return errMachineRefused("its record cannot be read");
    // Works on a copy and normalises fields as it goes; the record as read is left untouched.
    PortableNode n = in;
    n.Name = std::string(trimSpace(in.Name));
    // The name is trimmed before this test, so a name made only of blanks counts as missing.
    if (n.Name.empty() || n.TokenHash.empty() || n.Address.empty() || n.MAC.empty()) return errMachineIncomplete();
    if (auto e = CheckNodeName(n.Name)) return errMachineRefused(e.text());
    if (!tokenDigestShape(n.TokenHash)) return errMachineRefused("its token digest is malformed");

    auto addr = parseIPv4(n.Address);
    if (!addr || !subnet.contains(*addr) || *addr == subnet.network || isBroadcast(subnet, *addr)) {
        return errMachineRefused("its address is not a host address of the segment's subnet");
    }
    // The stored text is rebuilt from the parsed value, so it has one canonical spelling.
    n.Address = formatIPv4(*addr);

    auto mac = parseMAC(str::lower(trimSpace(n.MAC)));
    // The low bit of the first octet marks a group address; multicast and broadcast MACs such as
    // ff:ff:ff:ff:ff:ff are refused.
    if (!mac || ((*mac)[0] & 1)) return errMachineRefused("its MAC address is not a unicast MAC address");
    n.MAC = formatMAC(*mac);

    // A record without a state is imported as pending; any state other than the three known ones
    // refuses it.
    if (n.State.empty()) n.State = std::string(StatePending);
    if (n.State != StatePending && n.State != StateApproved && n.State != StateBlocked) {
        return errMachineRefused("its state is unknown");
    }
    // Zero passes every test here. A zero CreatedAt becomes the import time below, while a zero
    // LastSeen or byte count is stored as zero.
    if (n.CreatedAt < 0 || n.LastSeen < 0 || n.RxBytes < 0 || n.TxBytes < 0) {
        return errMachineRefused("it carries a negative time or byte count");
    }
    if (n.CreatedAt == 0) n.CreatedAt = now;

    // Note, tag and colour are cleaned instead of refused; a colour that normalizeColor rejects is
    // stored empty.
    n.Note = sanitizeNote(n.Note);
    n.Tag = sanitizeTag(n.Tag);
    n.Color = normalizeColor(n.Color).value_or("");
    n.Version = std::string(trimSpace(n.Version).substr(0, kMaxVersion));
    n.SSHUser = std::string(trimSpace(n.SSHUser));
    if (n.SSHUser.empty()) n.SSHSecret.clear();  // a password without a login name is of no use
    // The login name is measured after trimming, and Version was already cut, so only these four
    // texts can still refuse the machine for length.
    for (const std::string* t : {&n.Platform, &n.HWID, &n.Reason, &n.SSHUser}) {
        if (!plainLine(*t, kMaxMachineText)) return errMachineRefused("one of its texts is too long or not one line");
    }
    // The sealed password is checked only as printable text of bounded length; its content is
    // never opened here.
    if (!printableASCII(n.SSHSecret) || n.SSHSecret.size() > kMaxSealedSecret) {
        return errMachineRefused("its sealed password is malformed");
    }
    return n;
}

Result<PortableInvite> checkInvite(const PortableInvite& in, int64_t now) {
    if (in.Unreadable) return errInviteRefused("its record cannot be read");
    PortableInvite inv = in;
    // Unlike checkNode, nothing is trimmed first, so a blank-padded code fails the match below.
    if (inv.Code.empty() || inv.Display.empty()) return errInviteIncomplete();
    // The key must be what the display form normalises to, or nobody could
    // type the code and find it.
    if (inv.Code != auth::NormalizeInvite(inv.Code) || auth::NormalizeInvite(inv.Display) != inv.Code) {
        return errInviteRefused("its code and display form do not match");
    }
    if (!printableASCII(inv.Display) || inv.Display.size() > kMaxInviteDisplay) {
        return errInviteRefused("its display form is malformed");
    }
    // An ExpiresAt of zero passes and is stored as zero; only CreatedAt is defaulted to the import
    // time.
    if (inv.Uses < 0 || inv.CreatedAt < 0 || inv.ExpiresAt < 0) {
        return errInviteRefused("it carries a negative count or time");
    }
    inv.Note = sanitizeNote(inv.Note);
    if (inv.CreatedAt == 0) inv.CreatedAt = now;
    return inv;
}

}  // namespace

// ---- Records ----

bj::object PortableNode::ToJSON() const {
    // Name, token digest, state, address, MAC and creation time are always written; the other
    // fields are left out when they are empty, zero or false.
    bj::object o;
    o["name"] = Name;
    if (!Note.empty()) o["note"] = Note;
    if (!Tag.empty()) o["tag"] = Tag;
    if (!Color.empty()) o["color"] = Color;
    if (NotifyTelegram) o["notifyTelegram"] = true;
    o["tokenHash"] = TokenHash;
    if (!HWID.empty()) o["hwid"] = HWID;
    if (!Platform.empty()) o["platform"] = Platform;
    if (!Version.empty()) o["version"] = Version;
    o["state"] = State;
    if (!Reason.empty()) o["reason"] = Reason;
    o["address"] = Address;
    o["mac"] = MAC;
    o["createdAt"] = CreatedAt;
    if (LastSeen != 0) o["lastSeen"] = LastSeen;
    if (RxBytes != 0) o["rxBytes"] = RxBytes;
    if (TxBytes != 0) o["txBytes"] = TxBytes;
    if (!SSHUser.empty()) o["sshUser"] = SSHUser;
    // The password is exported in its sealed form, under a key that says so.
    if (!SSHSecret.empty()) o["sshSecretSealed"] = SSHSecret;
    return o;
}

// Fields are read in a fixed order, and the first failure is returned as is; readList then
// discards the whole record.
Error PortableNode::Decode(const bj::object& o) {
    for (auto [key, field] : {std::pair{"name", &Name}, {"note", &Note}, {"tag", &Tag}, {"color", &Color},
                              {"tokenHash", &TokenHash}, {"hwid", &HWID}, {"platform", &Platform},
                              {"version", &Version}, {"state", &State}, {"reason", &Reason},
                              {"address", &Address}, {"mac", &MAC}, {"sshUser", &SSHUser},
                              {"sshSecretSealed", &SSHSecret}}) {
        if (auto e = json::Read(o, key, *field)) return e;
    }
    // Numbers go in a second loop, and the flag in a third call, because each braced list of pairs
    // must hold a single pointer type.
    for (auto [key, field] : {std::pair{"createdAt", &CreatedAt}, {"lastSeen", &LastSeen}, {"rxBytes", &RxBytes},
                              {"txBytes", &TxBytes}}) {
        if (auto e = json::Read(o, key, *field)) return e;
    }
    return json::Read(o, "notifyTelegram", NotifyTelegram);
}

bj::object PortableInvite::ToJSON() const {
    bj::object o;
    o["code"] = Code;
    o["display"] = Display;
    if (!Note.empty()) o["note"] = Note;
    // Unlike a machine record, every invitation field is written, zero and false included.
    o["maxUses"] = MaxUses;
    o["uses"] = Uses;
    o["expiresAt"] = ExpiresAt;
    o["createdAt"] = CreatedAt;
    o["revoked"] = Revoked;
    return o;
}

Error PortableInvite::Decode(const bj::object& o) {
    if (auto e = json::Read(o, "code", Code)) return e;
    if (auto e = json::Read(o, "display", Display)) return e;
    if (auto e = json::Read(o, "note", Note)) return e;
    if (auto e = json::Read(o, "maxUses", MaxUses)) return e;
    if (auto e = json::Read(o, "uses", Uses)) return e;
    if (auto e = json::Read(o, "expiresAt", ExpiresAt)) return e;
    if (auto e = json::Read(o, "createdAt", CreatedAt)) return e;
    return json::Read(o, "revoked", Revoked);
}

bj::object PortableSegment::ToJSON() const {
    bj::object o;
    o["ownerEmail"] = OwnerEmail;
    o["name"] = Name;
    o["cidr"] = CIDR;
    o["mtu"] = MTU;
    o["autoApprove"] = AutoApprove;
    o["createdAt"] = CreatedAt;
    // Empty lists are left out; readList reads a missing key as an empty list, so such a segment
    // comes back the same.
    if (!Nodes.empty()) {
        bj::array a;
        for (const auto& n : Nodes) a.emplace_back(n.ToJSON());
        o["nodes"] = std::move(a);
    }
    if (!Invites.empty()) {
        bj::array a;
        for (const auto& i : Invites) a.emplace_back(i.ToJSON());
        o["invites"] = std::move(a);
    }
    return o;
}

Error PortableSegment::Decode(const bj::object& o) {
    if (auto e = json::Read(o, "ownerEmail", OwnerEmail)) return e;
    if (auto e = json::Read(o, "name", Name)) return e;
    if (auto e = json::Read(o, "cidr", CIDR)) return e;
    if (auto e = json::Read(o, "mtu", MTU)) return e;
    if (auto e = json::Read(o, "autoApprove", AutoApprove)) return e;
    if (auto e = json::Read(o, "createdAt", CreatedAt)) return e;
    // A bad machine or invitation element does not fail the segment; only a value that is not a
    // list does.
    if (auto e = readList(o, "nodes", Nodes)) return e;
    return readList(o, "invites", Invites);
}

// Adds one result onto another, so a caller can total several ImportSegment outcomes.
ImportCount& ImportCount::operator+=(const ImportCount& o) {
    Segments += o.Segments;
    SegmentsSkipped += o.SegmentsSkipped;
    Nodes += o.Nodes;
    NodesSkipped += o.NodesSkipped;
    Invites += o.Invites;
    InvitesSkipped += o.InvitesSkipped;
    return *this;
}

bj::object ImportCount::ToJSON() const {
    bj::object o;
    o["segments"] = Segments;
    o["segmentsSkipped"] = SegmentsSkipped;
    o["nodes"] = Nodes;
    o["nodesSkipped"] = NodesSkipped;
    o["invites"] = Invites;
    o["invitesSkipped"] = InvitesSkipped;
    return o;
}

// ---- Export ----

Result<std::vector<PortableNode>> Store::exportNodes(std::string_view segment_id) {
    std::vector<PortableNode> out;
    // The connection lock is held for the whole query. last_ip is not exported, and importNodeTx
    // writes it empty.
    auto c = db_->lock();
    // Binary collation orders names byte by byte, so the export order does not depend on locale or
    // case rules.
    Error e = c.query(
        "SELECT name, note, tag, color, notify_tg, token_hash, hwid, platform, version, state, reason, address, "
        "mac, created_at, last_seen, rx_bytes, tx_bytes, ssh_user, ssh_secret FROM nodes WHERE segment_id = ? "
        "ORDER BY name COLLATE BINARY",
        {segment_id}, [&](const Row& r) {
            PortableNode n;
            n.Name = r.text(0);
            n.Note = r.text(1);
            n.Tag = r.text(2);
            n.Color = r.text(3);
            n.NotifyTelegram = r.flag(4);
            n.TokenHash = r.text(5);
            n.HWID = r.text(6);
            n.Platform = r.text(7);
            n.Version = r.text(8);
            n.State = r.text(9);
            n.Reason = r.text(10);
            n.Address = r.text(11);
            n.MAC = r.text(12);
            n.CreatedAt = r.int64(13);
            n.LastSeen = r.int64(14);
            n.RxBytes = r.int64(15);
            n.TxBytes = r.int64(16);
            n.SSHUser = r.text(17);
            n.SSHSecret = r.text(18);
            out.push_back(std::move(n));
            return Error{};
        });
    if (e) return e;
    return out;
}

Result<std::vector<PortableSegment>> Store::ExportSegments(std::string_view user_id) {
    // Exports whatever ListSegments returns for user_id. Any read failure aborts the whole export
    // instead of yielding a partial one.
    auto segments = ListSegments(user_id);
    if (!segments) return segments.error();
    std::unordered_map<std::string, std::string> owners;  // user id → address, read once each
    std::vector<PortableSegment> out;
    out.reserve(segments->size());
    for (const auto& seg : *segments) {
        PortableSegment p;
        if (!seg.UserID.empty()) {
            auto it = owners.find(seg.UserID);
            if (it == owners.end()) {
                auto u = GetUser(seg.UserID);
                // A failed user lookup caches an empty address. Such a segment exports with no
                // owner, and ImportSegment refuses it with errNoOwner.
                it = owners.emplace(seg.UserID, u ? u->Email : std::string()).first;
            }
            p.OwnerEmail = it->second;
        }
        p.Name = seg.Name;
        p.CIDR = seg.CIDR;
        p.MTU = seg.MTU;
        p.AutoApprove = seg.AutoApprove;
        p.CreatedAt = seg.CreatedAt;
        // Each segment's machines are read in their own locked query after the segment list, not
        // in one transaction with it.
        auto nodes = exportNodes(seg.ID);
        if (!nodes) return nodes.error();
        p.Nodes = std::move(*nodes);
        auto invites = ListInvites(seg.ID);
        if (!invites) return invites.error();
        // Only the invitation fields that the portable record carries are copied; the segment link
        // is given again on import.
        for (const auto& inv : *invites) {
            PortableInvite pi;
            pi.Code = inv.Code;
            pi.Display = inv.Display;
            pi.Note = inv.Note;
            pi.MaxUses = inv.MaxUses;
            pi.Uses = inv.Uses;
            pi.ExpiresAt = inv.ExpiresAt;
            pi.CreatedAt = inv.CreatedAt;
            pi.Revoked = inv.Revoked;
            p.Invites.push_back(std::move(pi));
        }
        out.push_back(std::move(p));
    }
    return out;
}

// ---- Import ----

Error Store::importNodeTx(Conn& c, const Segment& seg, const PortableNode& n) {
    // The portable record carries no id, so a fresh one is drawn. The insert runs on the caller's
    // connection, so it joins the import transaction.
    auto id = auth::NewSegmentID();
    if (!id) return id.error();
    return c.exec(
        "INSERT INTO nodes (id, segment_id, name, note, tag, color, notify_tg, ssh_user, ssh_secret, platform, "
        "version, hwid, token_hash, state, reason, address, mac, created_at, last_seen, last_ip, rx_bytes, tx_bytes) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '', ?, ?)",
        {*id, seg.ID, n.Name, n.Note, n.Tag, n.Color, n.NotifyTelegram, n.SSHUser, n.SSHSecret, n.Platform,
         n.Version, n.HWID, n.TokenHash, n.State, n.Reason, n.Address, n.MAC, n.CreatedAt, n.LastSeen, n.RxBytes,
         n.TxBytes});
}

Error Store::importInviteTx(Conn& c, const Segment& seg, const PortableInvite& inv) {
    // The code is written as given, so a code that already exists in this store fails with a
    // unique violation, which the caller counts as a skip.
    return c.exec(
        "INSERT INTO invites (code, display, segment_id, note, max_uses, uses, expires_at, created_at, revoked) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {inv.Code, inv.Display, seg.ID, inv.Note, inv.MaxUses, inv.Uses, inv.ExpiresAt, inv.CreatedAt,
         inv.Revoked});
}

Result<ImportCount> Store::ImportSegment(const PortableSegment& in) {
    // The owner is found by normalised email, and the account must already exist; import never
    // creates one.
    const std::string owner_email = NormalizeEmail(in.OwnerEmail);
    if (owner_email.empty()) return errNoOwner();
    auto owner = UserByEmail(owner_email);
    if (!owner) return Error::New("store: no account here owns " + owner_email);

    // The segment goes through newSegmentRecord, so its name, subnet and MTU meet the rules of one
    // made through the API.
    auto seg = newSegmentRecord(owner->ID, in.Name, in.CIDR, in.MTU, in.AutoApprove);
    if (!seg) return seg.error();
    // A positive creation time from the file replaces the fresh one; zero or a negative value
    // keeps the fresh one.
    if (in.CreatedAt > 0) seg->CreatedAt = in.CreatedAt;
    // The subnet is parsed from the record that newSegmentRecord accepted, and every machine
    // address is checked against it.
    auto subnet = parsePrefix(seg->CIDR);
    if (!subnet) return subnet.error();

    ImportCount count;
    // A single timestamp is shared by every defaulted CreatedAt in this segment.
    const int64_t at = now();
    Error e = db_->transaction([&](Conn& c) -> Error {
        // Reset inside the body, so the counts start at zero each time the body runs.
        count = ImportCount{};
        bool name_used = false;
        // Owner segment names are compared trimmed and lower-cased. A match skips the whole
        // segment, machines and invitations included, without an error.
        if (auto err = c.query("SELECT name FROM segments WHERE user_id = ?", {owner->ID}, [&](const Row& r) {
                if (str::lower(trimSpace(r.text(0))) == str::lower(seg->Name)) name_used = true;
                return Error{};
            })) {
            return err;
        }
        if (name_used) {
            count.SegmentsSkipped = 1;
            return Error{};
        }
        if (auto err = insertSegmentTx(c, *seg)) return err;
        count.Segments = 1;

        std::unordered_set<std::string> names;  // lower case: a segment's names differ in more than case
        for (const auto& raw : in.Nodes) {
            auto n = checkNode(*subnet, raw, at);
            // A duplicate name within the file, such as "Web" after "web", skips the later record,
            // and so does any record that checkNode refuses.
            if (!n || !names.insert(str::lower(n->Name)).second) {
                ++count.NodesSkipped;
                continue;
            }
            if (auto err = importNodeTx(c, *seg, *n)) {
                // A taken token, address or MAC refuses this machine only;
                // anything else is the database failing, and the whole
                // segment goes back.
                if (!IsUniqueViolation(err)) return err;
                // The name is released, so a later record with the same name and no conflict can
                // still be stored.
                names.erase(str::lower(n->Name));
                ++count.NodesSkipped;
                continue;
            }
            ++count.Nodes;
        }
        for (const auto& raw : in.Invites) {
            auto inv = checkInvite(raw, at);
            if (!inv) {
                ++count.InvitesSkipped;
                continue;
            }
            if (auto err = importInviteTx(c, *seg, *inv)) {
                // As with machines, only a unique violation skips the invitation; any other
                // failure rolls the segment back.
                if (!IsUniqueViolation(err)) return err;
                ++count.InvitesSkipped;
                continue;
            }
            ++count.Invites;
        }
        return Error{};
    });
    // A failed transaction yields the error and no counts; a skipped segment is a success with
    // SegmentsSkipped set to 1.
    if (e) return e;
    return count;
}

}  // namespace orblat::store
