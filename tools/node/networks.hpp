#pragma once
// The networks that `orblat join` remembers: one state directory each
// (node.json, see state.hpp) under ROOT/networks/, named by the segment's id.
// The root is readable by root only; it also holds the running service's
// control socket.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"
#include "state.hpp"

namespace orblat::node {

struct Network {
    std::string ID;   // the directory's name (the segment's id)
    std::string Dir;  // its absolute path
    StoredNode Node;
};

class Networks {
public:
    // Creates ROOT and ROOT/networks (0700) when missing.
    static Result<Networks> Open(const std::string& root);

    const std::string& root() const { return root_; }
    std::string socketPath() const { return root_ + "/control.sock"; }

    // Every network that holds a token, in id order.
    Result<std::vector<Network>> List() const;
    Result<Network> Get(const std::string& id) const;
    // A network by its name (the segment's, any letter case), id or adapter.
    Result<Network> Find(const std::string& which) const;

    // An empty directory to enrol into before the network's id is known.
    Result<StateDir> Staging() const;
    // Makes the staged directory the network `id`.
    Error Adopt(const StateDir& staged, const std::string& id) const;
    Error Remove(const std::string& dir) const;

private:
    explicit Networks(std::string root) : root_(std::move(root)) {}
    std::string dir() const { return root_ + "/networks"; }
    std::string root_;
};

// Whether two IPv4 subnets "a.b.c.d/n" share any address; texts that are not
// subnets overlap nothing.
bool SubnetsOverlap(std::string_view a, std::string_view b);

}  // namespace orblat::node
