#pragma once
// What the hub tells the outside world about links: a machine came online,
// went offline, or keeps reconnecting. The hub calls these from its worker
// pool, never from an I/O thread and never under one of its locks, so an
// implementation may read the store; it must not wait on the network.

#include <chrono>
#include <string>

#include "store/node.hpp"

namespace orblat::relay {

class Notifier {
public:
    virtual ~Notifier() = default;

    // `connections` links of this machine were opened within `window`.
    virtual void NodeFlapping(const store::Node& node, const std::string& segment_name, int connections,
                              std::chrono::seconds window) = 0;
    // `reason` is the text the link was closed with, possibly empty.
    virtual void NodeOffline(const store::Node& node, const std::string& segment_name, const std::string& reason) = 0;
    virtual void NodeOnline(const store::Node& node, const std::string& segment_name) = 0;
};

}  // namespace orblat::relay
