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
    int protocol = 0;
    std::string invite;
    std::string name;
    std::string platform;
    std::string version;
    std::string hwid;
    std::string hwid_legacy;  // left out when empty
    std::string segment;      // left out when empty
    std::string previous;     // left out when empty
};

struct EnrollResponse {
    std::string node_id;
    std::string node_token;
    std::string segment_id;
    std::string segment;
    NodeState state;
};

// Always written, even with every member empty.
struct SegmentInfo {
    std::string id;
    std::string name;
    std::string cidr;
    int prefix = 0;
};

struct PeerInfo {
    std::string node_id;
    std::string name;
    std::string address;
    std::string mac;
    bool online = false;
};

struct NodeConfig {
    int protocol = kProtocolVersion;
    NodeState state;
    std::string reason;   // left out when empty
    std::string node_id;  // left out when empty
    std::string name;     // left out when empty
    SegmentInfo segment;
    std::string address;  // left out when empty
    std::string mac;      // left out when empty
    int mtu = 0;          // left out when 0
    std::vector<PeerInfo> peers;  // left out when empty
    int poll_seconds = 0;         // left out when 0
};

struct AdapterReport {
    std::string mac;
    int mtu = 0;          // left out when 0
    std::string version;  // left out when empty
};

// Every member is left out when empty.
struct SysInfo {
    std::string os_name;
    uint64_t mem_total = 0;
    uint64_t mem_used = 0;
    float cpu_pct = 0;
    int64_t at = 0;

    bool operator==(const SysInfo&) const = default;
};

struct Control {
    std::string t;
    std::string reason;            // left out when empty
    std::vector<PeerInfo> peers;   // left out when empty
    SegmentInfo segment;           // always written
    std::string mac;               // left out when empty
    std::string address;           // left out when empty
    int mtu = 0;                   // left out when 0
    std::string session;           // left out when empty
    int port = 0;                  // left out when 0
    std::optional<SysInfo> sys;    // left out when absent
};

struct UpdateInfo {
    std::string version;
    std::string url;
    int64_t size = 0;
    bool available = false;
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
