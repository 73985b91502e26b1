#pragma once
// A segment: one owner's virtual network.

#include <boost/json.hpp>
#include <cstdint>
#include <string>

namespace orblat::store {

struct Segment {
    std::string ID;
    std::string UserID;  // empty: no owner yet; never sent to browsers
    std::string Name;
    std::string CIDR;  // canonical, such as "10.77.0.0/16"
    int MTU = 0;
    bool AutoApprove = false;
    int64_t CreatedAt = 0;
    int NodeCount = 0;     // listing only
    int OnlineCount = 0;   // filled by the API from the hub
    int PendingCount = 0;  // listing only

    boost::json::object ToJSON() const;
};

}  // namespace orblat::store
