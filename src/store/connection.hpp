#pragma once
// One row of the connection log: one relay link of one node.

#include <boost/json.hpp>
#include <cstdint>
#include <string>

namespace orblat::store {

// Rows kept per node; older ones are pruned as new links open.
inline constexpr int kConnectionsPerNode = 200;

struct Connection {
    int64_t ID = 0;
    std::string NodeID;
    int64_t ConnectedAt = 0;
    int64_t DisconnectedAt = 0;  // 0 while the link lasts
    std::string RemoteIP;
    int64_t RxBytes = 0;
    int64_t TxBytes = 0;
    std::string Reason;

    boost::json::object ToJSON() const;
};

}  // namespace orblat::store
