#pragma once
// Segments as they travel from one server to another inside an export file:
// records that name no server-internal id (owners by address, machines by
// token digest, address and MAC), with their JSON forms.

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace orblat::store {

struct PortableNode {
    std::string Name;
    std::string Note;
    std::string Tag;
    std::string Color;
    bool NotifyTelegram = false;
    std::string TokenHash;
    std::string HWID;
    std::string Platform;
    std::string Version;
    std::string State;
    std::string Reason;
    std::string Address;
    std::string MAC;
    int64_t CreatedAt = 0;
    int64_t LastSeen = 0;
    int64_t RxBytes = 0;
    int64_t TxBytes = 0;
    std::string SSHUser;
    std::string SSHSecret;  // still sealed with the exporting server's key

    // Set when the record in the file could not be read; such a machine is
    // counted as skipped, never stored.
    bool Unreadable = false;

    boost::json::object ToJSON() const;
    Error Decode(const boost::json::object& o);
};

struct PortableInvite {
    std::string Code;  // normalised
    std::string Display;
    std::string Note;
    int MaxUses = 0;
    int Uses = 0;
    int64_t ExpiresAt = 0;
    int64_t CreatedAt = 0;
    bool Revoked = false;

    bool Unreadable = false;  // as for PortableNode

    boost::json::object ToJSON() const;
    Error Decode(const boost::json::object& o);
};

struct PortableSegment {
    std::string OwnerEmail;  // empty when the segment had no owner
    std::string Name;
    std::string CIDR;
    int MTU = 0;
    bool AutoApprove = false;
    int64_t CreatedAt = 0;
    std::vector<PortableNode> Nodes;
    std::vector<PortableInvite> Invites;

    boost::json::object ToJSON() const;
    // A machine or invitation that cannot be read is kept, marked Unreadable,
    // so the import can count it; only the segment's own fields fail here.
    Error Decode(const boost::json::object& o);
};

struct ImportCount {
    int64_t Segments = 0;
    int64_t SegmentsSkipped = 0;
    int64_t Nodes = 0;
    int64_t NodesSkipped = 0;
    int64_t Invites = 0;
    int64_t InvitesSkipped = 0;

    ImportCount& operator+=(const ImportCount& o);
    boost::json::object ToJSON() const;
};

}  // namespace orblat::store
