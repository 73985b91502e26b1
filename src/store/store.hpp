#pragma once
// The Store: all persistent state of the server, in one SQLite file.
//
// Design:
// - One connection, serialised. Every operation takes the connection (Db)
//   for its whole run, a single statement or one transaction, so operations
//   of different threads never interleave; an operation that must act on
//   what it read collects the rows first. Inside a transaction only the
//   *Tx helpers run, on the Conn they are given; calling a public operation
//   there would take the connection twice (Db aborts on that).
// - Errors are values: Result<T> / Error. The store's own conditions are the
//   sentinels of errors.hpp (ErrNotFound ...), compared with Error::is; engine
//   errors pass through with the engine's text.
// - No cache: every operation reads the current rows.
// - Every call blocks on SQLite; async callers use RunBlocking.
//
// Operations live in one file per group: segments.cpp, nodes.cpp, invites.cpp,
// machine_details.cpp (and users.cpp, sessions.cpp, settings.cpp,
// connections.cpp for the account side; transfer.cpp for export and import).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"
#include "store/connection.hpp"
#include "store/db.hpp"
#include "store/errors.hpp"
#include "store/invite.hpp"
#include "store/node.hpp"
#include "store/portable.hpp"
#include "store/segment.hpp"
#include "store/settings.hpp"
#include "store/user.hpp"

namespace orblat::metrics { class Registry; }

namespace orblat::store {

class Store {
public:
    // Creates the directory of `path` if need be, opens the file and migrates it.
    static Result<std::unique_ptr<Store>> Open(const std::string& path);
    Error Close();

    // Times every use of the database into the registry's store histogram.
    void SetMetrics(metrics::Registry& registry);
    // Answers whether the database runs a trivial query.
    Error Ping();
    // A consistent copy of the open database at `dest`, written while the
    // server goes on (see Db::BackupTo).
    Error Backup(const std::string& dest);
    // The same for a database file that this process has not opened (the
    // command line's backup, beside a running server or without one).
    static Error BackupFile(const std::string& src, const std::string& dest);

    // Unix seconds from the wall clock; tests may replace the clock.
    int64_t now() const { return clock_(); }
    void SetClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }

    // ---- Segments and subnets (segments.cpp) ----

    Result<Segment> CreateSegment(std::string_view user_id, std::string_view name, std::string_view cidr, int mtu,
                                  bool auto_approve);
    // Every segment of the user, or of the server when user_id is empty, with counts.
    Result<std::vector<Segment>> ListSegments(std::string_view user_id);
    Error ReorderSegments(std::string_view user_id, const std::vector<std::string>& ids);
    Result<int64_t> AdoptOrphanSegments(std::string_view user_id);
    Result<Segment> GetSegment(std::string_view id);
    Error UpdateSegment(std::string_view id, std::string_view name, int mtu, bool auto_approve);
    Error DeleteSegment(std::string_view id);
    // True when another segment's subnet (leaving out except_id) overlaps cidr.
    Result<bool> CIDROverlaps(std::string_view cidr, std::string_view except_id);
    std::string SuggestCIDR();
    Result<Segment> ReissueSubnet(std::string_view id);

    // ---- Nodes and address allocation (nodes.cpp) ----

    Result<Enrollment> EnrollNode(const Invite& invite, const EnrollRequest& req);
    // Checks the code is usable, enrols and counts the use in one transaction,
    // so the last use of a limited code cannot be taken twice. Every refusal
    // of the code is ErrNotFound.
    Result<Enrollment> EnrollWithInvite(std::string_view code, const EnrollRequest& req);
    Result<Enrollment> RejoinNode(std::string_view segment_id, const EnrollRequest& req);
    Result<Node> NodeByToken(std::string_view token);
    Result<Node> GetNode(std::string_view id);
    Result<std::vector<Node>> ListNodes(std::string_view segment_id);
    Result<std::vector<Node>> ApprovedNodes(std::string_view segment_id);
    Error SetNodeState(std::string_view id, std::string_view state, std::string_view reason);
    Error SetNodeVersion(std::string_view id, std::string_view version);
    Error SetNodeMAC(std::string_view id, std::string_view mac);
    void TouchNode(std::string_view id, std::string_view ip);
    void AddTraffic(std::string_view id, int64_t rx, int64_t tx);
    Error DeleteNode(std::string_view id);
    Result<Node> MoveNode(std::string_view id, std::string_view target_segment_id);

    // ---- Invitations (invites.cpp) ----

    Result<Invite> CreateInvite(std::string_view segment_id, std::string_view note, int max_uses, int64_t expires_at);
    Result<Invite> LookupInvite(std::string_view code);
    Result<Invite> LookupInviteAny(std::string_view code);
    void ConsumeInvite(std::string_view code);
    Result<std::vector<Invite>> ListInvites(std::string_view segment_id);
    Error RevokeInvite(std::string_view code);
    Error DeleteInvite(std::string_view code);

    // ---- Machine names and owner's details (machine_details.cpp) ----

    Error RenameNode(std::string_view id, std::string_view name, std::string_view note, std::string_view tag);
    Error SetNodeColor(std::string_view id, std::string_view color);
    Error SetNodeNotify(std::string_view id, bool telegram, bool mail);
    Error SetNodeCredentials(std::string_view id, std::string_view user, std::string_view sealed_secret);
    Result<int64_t> ForgetAllNodeCredentials(std::string_view user_id);
    // The fingerprint of the SSH host key pinned for a machine; empty when none.
    Result<std::string> NodeHostKey(std::string_view node_id);
    // Pins `fingerprint` unless a key is pinned already (the first login wins).
    Error PinNodeHostKey(std::string_view node_id, std::string_view fingerprint);
    // Forgets the pin; answers whether there was one.
    Result<bool> ClearNodeHostKey(std::string_view node_id);

    // ==== Accounts: users, sessions and login attempts (users.cpp, sessions.cpp) ====
    // Record types are written store::X below because Notifications and
    // Settings are also the names of operations.

    // The new account, unconfirmed, with its confirmation token.
    Result<UserToken> CreateUser(std::string_view email, std::string_view password);
    Result<User> UserByEmail(std::string_view email);
    Result<User> GetUser(std::string_view id);
    Result<User> ConfirmUserByToken(std::string_view token);
    Result<std::string> NewConfirmToken(std::string_view user_id);
    void TouchUser(std::string_view id, std::string_view ip, std::string_view country);
    Error SetUserBlocked(std::string_view id, bool blocked, std::string_view reason);
    // Also ends every session of the user.
    Error SetUserPassword(std::string_view id, std::string_view password);
    Result<UserToken> NewResetToken(std::string_view email, std::chrono::seconds validity);
    Result<User> ResetPasswordByToken(std::string_view token, std::string_view password);
    Error SetUserPreferences(std::string_view id, const store::Preferences& prefs);
    // The stored settings over the defaults; unreadable text reads as the defaults.
    Result<store::Notifications> Notifications(std::string_view user_id);
    Error SaveNotifications(std::string_view user_id, const store::Notifications& n);
    Error DeleteUser(std::string_view id);
    UnconfirmedPurge DeleteUnconfirmedUsers(std::chrono::seconds grace);
    Result<UserCounts> CountUsers();
    Result<std::vector<User>> ListUsers(std::chrono::seconds window);
    Error ImportUser(std::string_view email, std::string_view password_hash, int64_t created_at,
                     int64_t confirmed_at, bool blocked, std::string_view reason);

    // Sessions (sessions.cpp) and wrong-password records (login_attempts.cpp).
    Result<std::string> CreateSession(std::string_view user_id, std::string_view kind,
                                      std::chrono::seconds lifetime);
    store::Session ValidSession(std::string_view token);
    Error DeleteSession(std::string_view token);
    Result<int64_t> DeleteUserSessions(std::string_view user_id);
    // Every administrator session but the one of `keep_token`.
    Result<int64_t> DeleteAdminSessionsExcept(std::string_view keep_token);
    void PurgeExpiredSessions();
    void RecordLoginFailure(std::string_view subject, std::string_view ip);
    Result<int64_t> CountLoginFailures(std::string_view subject, std::chrono::seconds window);
    void ClearLoginFailures(std::string_view subject);
    // The times of the subject's failures later than `since`, oldest first.
    Result<std::vector<int64_t>> LoginFailureTimes(std::string_view subject, int64_t since);
    // The subjects that have failures at or before `before`.
    Result<std::vector<std::string>> LoginFailureSubjectsBefore(int64_t before);
    // Deletes failures at or before `before`: of one subject, or of all when `subject` is empty.
    Result<int64_t> PruneLoginFailures(int64_t before, std::string_view subject = {});

    // ==== Server settings and connection log (settings.cpp, connections.cpp) ====

    // Always a complete record: on any failure the defaults, with the error.
    std::pair<store::Settings, Error> Settings();
    Error SaveSettings(const store::Settings& s);
    Result<int64_t> OpenConnection(std::string_view node_id, std::string_view remote_ip);
    // id 0 (the row could not be opened) does nothing; failures are ignored.
    void CloseConnection(int64_t id, int64_t rx_bytes, int64_t tx_bytes, std::string_view reason);
    Error CloseDanglingConnections(std::string_view reason);
    // Newest first; a limit outside 1..200 means 200.
    Result<std::vector<Connection>> ListConnections(std::string_view node_id, int limit);

    // ==== Segment export and import (transfer.cpp) ====

    // Every segment of the user, or of the server when user_id is empty, with
    // its machines and invitations.
    Result<std::vector<PortableSegment>> ExportSegments(std::string_view user_id);
    // One segment with its machines and invitations, all in one transaction.
    // Machines and invitations that fail the rules are counted as skipped.
    Result<ImportCount> ImportSegment(const PortableSegment& seg);

private:
    explicit Store(std::unique_ptr<Db> db);

    // A checked segment record (name, subnet, MTU rule, new id), not yet stored.
    Result<Segment> newSegmentRecord(std::string_view user_id, std::string_view name, std::string_view cidr, int mtu,
                                     bool auto_approve);
    // Segment export and import (transfer.cpp).
    Result<std::vector<PortableNode>> exportNodes(std::string_view segment_id);
    Error importNodeTx(Conn& c, const Segment& seg, const PortableNode& n);
    Error importInviteTx(Conn& c, const Segment& seg, const PortableInvite& inv);

    // Helpers that run inside an open transaction, on its Conn.
    Error insertSegmentTx(Conn& c, const Segment& seg);
    Result<Segment> segmentTx(Conn& c, std::string_view id);
    Result<bool> overlapsTx(Conn& c, std::string_view cidr, std::string_view except_id);
    std::string suggestTx(Conn& c);
    Result<std::string> allocateAddressTx(Conn& c, const Segment& seg);
    Result<std::string> uniqueNameTx(Conn& c, std::string_view segment_id, const std::string& name,
                                     std::string_view except_id);
    Result<Node> insertNodeTx(Conn& c, const Segment& seg, const std::string& name, const std::string& hwid,
                              std::string_view state, const EnrollRequest& req, const std::string& token);
    Result<Enrollment> enrollTx(Conn& c, const Invite& invite, const EnrollRequest& req);
    Result<Invite> inviteTx(Conn& c, std::string_view code);
    Result<Node> nodeTx(Conn& c, std::string_view id);

    std::unique_ptr<Db> db_;
    std::function<int64_t()> clock_;
};

// The 22 node columns in the order scanNodeRow reads them.
extern const char* const kNodeColumns;
Node scanNodeRow(const Row& r);

}  // namespace orblat::store
