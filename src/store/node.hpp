#pragma once
// A node: one enrolled machine in one segment.

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orblat::store {

// The three values of a node's state.
using NodeState = std::string;
inline constexpr std::string_view StatePending = "pending";
inline constexpr std::string_view StateApproved = "approved";
inline constexpr std::string_view StateBlocked = "blocked";

struct Node {
    std::string ID;
    std::string SegmentID;
    std::string Name;
    std::string Note;
    std::string Tag;
    std::string Color;
    bool NotifyTelegram = false;
    bool NotifyMail = false;
    std::string SSHUser;
    std::string SSHSecret;  // sealed; never serialised
    bool HasSSHSecret = false;
    std::string Platform;
    std::string Version;
    std::string HWID;  // never serialised
    NodeState State;
    std::string Reason;
    std::string Address;
    std::string MAC;
    int64_t CreatedAt = 0;
    int64_t LastSeen = 0;
    std::string LastIP;
    int64_t RxBytes = 0;
    int64_t TxBytes = 0;

    // Live fields: the store leaves them empty, the API fills them from the hub.
    bool Online = false;
    int64_t ConnectedAt = 0;
    int64_t RxRate = 0;
    int64_t TxRate = 0;
    std::optional<boost::json::object> Sys;  // the machine's last system report, as sent

    boost::json::object ToJSON() const;
};

// What the store uses of a machine's enrolment request.
struct EnrollRequest {
    std::string Name;
    std::string Platform;
    std::string Version;
    std::string HWID;
    std::string HWIDLegacy;
};

// A node as enrolment leaves it, with the one copy of its bearer token that
// ever leaves the store.
struct Enrollment {
    Node node;
    std::string token;
};

}  // namespace orblat::store
