#pragma once
// The node protocol's records: what nodes and the server exchange over the
// node endpoints and, as text messages, over the relay link. Plain data; the
// JSON mapping is the only behaviour. Writers emit keys in field order and
// leave out the optional ones when empty; readers match keys without regard
// to letter case and ignore keys they do not know.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"

namespace orblat::proto {

namespace bj = boost::json;

inline constexpr int kProtocolVersion = 1;

// A node's standing in its segment: one of the three texts below. Kept as
// text because the store holds and checks it as text.
using NodeState = std::string;
inline constexpr std::string_view kStatePending = "pending";
inline constexpr std::string_view kStateApproved = "approved";
inline constexpr std::string_view kStateBlocked = "blocked";

// Control message types ("t").
inline constexpr std::string_view kHello = "hello";
inline constexpr std::string_view kPeers = "peers";
inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kPong = "pong";
inline constexpr std::string_view kSysinfo = "sysinfo";
inline constexpr std::string_view kForward = "forward";
inline constexpr std::string_view kBye = "bye";

struct EnrollRequest {
    int Protocol = 0;
    std::string Invite;
    std::string Name;
    std::string Platform;
    std::string Version;
    std::string HWID;
    std::string HWIDLegacy;  // left out when empty
    std::string Segment;     // left out when empty
    std::string Previous;    // left out when empty
};

struct EnrollResponse {
    std::string NodeID;
    std::string NodeToken;
    std::string SegmentID;
    std::string Segment;
    NodeState State;
};

// Always written, even with every member empty.
struct SegmentInfo {
    std::string ID;
    std::string Name;
    std::string CIDR;
    int Prefix = 0;
};

struct PeerInfo {
    std::string NodeID;
    std::string Name;
    std::string Address;
    std::string MAC;
    bool Online = false;
};

struct NodeConfig {
    int Protocol = kProtocolVersion;
    NodeState State;
    std::string Reason;  // left out when empty
    std::string NodeID;  // left out when empty
    std::string Name;    // left out when empty
    SegmentInfo Segment;
    std::string Address;          // left out when empty
    std::string MAC;              // left out when empty
    int MTU = 0;                  // left out when 0
    std::vector<PeerInfo> Peers;  // left out when empty
    int PollSeconds = 0;          // left out when 0
};

struct AdapterReport {
    std::string MAC;
    int MTU = 0;          // left out when 0
    std::string Version;  // left out when empty
};

// Every member is left out when empty.
struct SysInfo {
    std::string OSName;
    uint64_t MemTotal = 0;
    uint64_t MemUsed = 0;
    float CPUPct = 0;
    int64_t At = 0;

    bool operator==(const SysInfo&) const = default;
};

struct Control {
    std::string T;
    std::string Reason;           // left out when empty
    std::vector<PeerInfo> Peers;  // left out when empty
    SegmentInfo Segment;          // always written
    std::string MAC;              // left out when empty
    std::string Address;          // left out when empty
    int MTU = 0;                  // left out when 0
    std::string Session;          // left out when empty
    int Port = 0;                 // left out when 0
    std::optional<SysInfo> Sys;   // left out when absent
};

struct UpdateInfo {
    std::string Version;
    std::string URL;
    int64_t Size = 0;
    bool Available = false;
};

bj::object ToJSON(const EnrollRequest& v);
bj::object ToJSON(const EnrollResponse& v);
bj::object ToJSON(const SegmentInfo& v);
bj::object ToJSON(const PeerInfo& v);
bj::object ToJSON(const NodeConfig& v);
bj::object ToJSON(const AdapterReport& v);
bj::object ToJSON(const SysInfo& v);
bj::object ToJSON(const Control& v);
bj::object ToJSON(const UpdateInfo& v);

// Fills `out` from a JSON object; keys that are absent or null leave the
// member as it was. A value that is not an object, or a member of the wrong
// type, is an error.
Error FromJSON(const bj::value& in, EnrollRequest& out);
Error FromJSON(const bj::value& in, EnrollResponse& out);
Error FromJSON(const bj::value& in, SegmentInfo& out);
Error FromJSON(const bj::value& in, PeerInfo& out);
Error FromJSON(const bj::value& in, NodeConfig& out);
Error FromJSON(const bj::value& in, AdapterReport& out);
Error FromJSON(const bj::value& in, SysInfo& out);
Error FromJSON(const bj::value& in, Control& out);
Error FromJSON(const bj::value& in, UpdateInfo& out);

// Compact JSON text of a record.
template <class T>
std::string Encode(const T& v);

// Parses a whole JSON text into a record.
template <class T>
Result<T> Decode(std::string_view text);

}  // namespace orblat::proto
