// Invitation codes. Keys are normalised codes, so every way of typing a code
// names the same row; every refusal of a code for enrolment is the same
// ErrNotFound, so a machine learns nothing about why.

#include "auth/password.hpp"
#include "store/names.hpp"
#include "store/store.hpp"

namespace orblat::store {

namespace {

// The trailing blank lets a WHERE clause be appended directly. The column order here is the index
// order scanInvite reads.
const char* const kSelectInvite =
    "SELECT code, display, segment_id, note, max_uses, uses, expires_at, created_at, revoked FROM invites ";

Invite scanInvite(const Row& r) {
    Invite i;
    i.Code = r.text(0);
    i.Display = r.text(1);
    i.SegmentID = r.text(2);
    i.Note = r.text(3);
    // The counts are stored as 64-bit integers and narrowed to int here.
    i.MaxUses = static_cast<int>(r.int64(4));
    i.Uses = static_cast<int>(r.int64(5));
    i.ExpiresAt = r.int64(6);
    i.CreatedAt = r.int64(7);
    i.Revoked = r.flag(8);
    return i;
}

}  // namespace

bool Invite::Usable(int64_t now) const {
    if (Revoked) return false;
    // The check is strict, so a code is still usable in the very second it expires. A zero
    // ExpiresAt skips the check.
    if (ExpiresAt > 0 && ExpiresAt < now) return false;
    // Example: MaxUses 3 and Uses 3 is used up, while MaxUses 0 never is.
    if (MaxUses > 0 && Uses >= MaxUses) return false;
    return true;
}

boost::json::object Invite::ToJSON() const {
    boost::json::object o;
    o["code"] = Display;
    o["segmentId"] = SegmentID;
    o["note"] = Note;
    o["maxUses"] = MaxUses;
    o["uses"] = Uses;
    o["expiresAt"] = ExpiresAt;
    o["createdAt"] = CreatedAt;
    o["revoked"] = Revoked;
    return o;
}

Result<Invite> Store::inviteTx(Conn& c, std::string_view code) {
    // An empty code is refused without a query, with the same ErrNotFound a missing row gives.
    if (code.empty()) return ErrNotFound();
    // Built once on first call; later calls reuse the same text.
    static const std::string sql = std::string(kSelectInvite) + "WHERE code = ?";
    Invite inv;
    if (auto e = c.one(sql, {code}, [&](const Row& r) {
            inv = scanInvite(r);
            return Error{};
        })) {
        return e;
    }
    return inv;
}

Result<Invite> Store::CreateInvite(std::string_view segment_id, std::string_view note, int max_uses,
                                   int64_t expires_at) {
    // The code is made before the transaction, so nothing random happens while the connection is
    // held. Code is the normalised form of the display text.
    auto display = auth::NewInviteCode();
    if (!display) return display.error();
    Invite inv;
    inv.Display = *display;
    inv.Code = auth::NormalizeInvite(inv.Display);
    inv.SegmentID = std::string(segment_id);
    inv.Note = std::string(trimSpace(note));
    inv.MaxUses = max_uses;
    inv.ExpiresAt = expires_at;
    inv.CreatedAt = now();
    Error e = db_->transaction([&](Conn& c) -> Error {
        // The segment is checked inside the same transaction as the insert, so an unknown segment
        // returns its error and nothing is written.
        if (auto seg = segmentTx(c, segment_id); !seg) return seg.error();
        return c.exec(
            "INSERT INTO invites (code, display, segment_id, note, max_uses, expires_at, created_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            {inv.Code, inv.Display, inv.SegmentID, inv.Note, inv.MaxUses, inv.ExpiresAt, inv.CreatedAt});
    });
    if (e) return e;
    return inv;
}

Result<Invite> Store::LookupInvite(std::string_view code) {
    auto inv = LookupInviteAny(code);
    if (!inv) return inv;
    // A revoked, expired or used-up code answers ErrNotFound, exactly like one that does not
    // exist.
    if (!inv->Usable(now())) return ErrNotFound();
    return inv;
}

Result<Invite> Store::LookupInviteAny(std::string_view code) {
    auto c = db_->lock();
    // The lookup normalises the code, so any way of typing it finds the same row.
    return inviteTx(c, auth::NormalizeInvite(code));
}

void Store::ConsumeInvite(std::string_view code) {
    // The code is matched as given, with no normalising, so the caller must pass Invite::Code. Any
    // error is dropped.
    auto c = db_->lock();
    (void)c.exec("UPDATE invites SET uses = uses + 1 WHERE code = ?", {code});
}

Result<std::vector<Invite>> Store::ListInvites(std::string_view segment_id) {
    static const std::string sql =
        std::string(kSelectInvite) + "WHERE segment_id = ? ORDER BY created_at DESC, rowid DESC";
    std::vector<Invite> out;
    auto c = db_->lock();
    if (auto e = c.query(sql, {segment_id}, [&](const Row& r) {
            out.push_back(scanInvite(r));
            return Error{};
        })) {
        return e;
    }
    return out;
}

Error Store::RevokeInvite(std::string_view code) {
    auto c = db_->lock();
    // The code is matched unnormalised. affected turns a missing code into ErrNotFound.
    return c.affected("UPDATE invites SET revoked = 1 WHERE code = ?", {code});
}

Error Store::DeleteInvite(std::string_view code) {
    auto c = db_->lock();
    return c.affected("DELETE FROM invites WHERE code = ?", {code});
}

}  // namespace orblat::store
