#pragma once
// What the client keeps between starts: its node token and the few facts
// that go with it, in one JSON file "node.json" inside the state directory,
// readable by its owner only and always replaced whole, so a crash never
// leaves half a token behind.

#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/result.hpp"

namespace orblat::node {

struct StoredNode {
    std::string Server;     // the server the token belongs to (ServerURL::String)
    std::string NodeID;
    std::string NodeToken;  // secret: never logged
    std::string SegmentID;
    std::string Segment;    // segment name
    // Kept for the networks that `orblat join` remembers; empty (false)
    // when unused, and then left out of the file.
    std::string CIDR;   // the segment's subnet as last seen
    std::string Tap;    // device name asked for
    std::string Netns;  // network namespace for the device
    std::string CA;     // extra trusted certificates
    bool Off = false;   // switched off by `orblat down`
};

class StateDir {
public:
    // Creates the directory (0700) when missing and pins its absolute path.
    static Result<StateDir> Open(const std::string& dir);

    const std::string& path() const { return path_; }
    std::string file() const { return path_ + "/node.json"; }

    // Nothing stored yet gives an empty optional, not an error.
    Result<std::optional<StoredNode>> Load() const;
    Error Save(const StoredNode& n) const;
    Error Forget() const;

private:
    explicit StateDir(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// The machine's identity as the host knows it (/etc/machine-id, or D-Bus's
// copy, or the host name as a last resort).
std::string ReadMachineID();

// The hardware identity sent when enrolling: a digest of the machine's
// identity and the state directory's absolute path, so enrolling again from
// the same directory finds the same node record while several clients on
// one host (one per directory) stay distinct machines.
std::string HardwareID(const std::string& machine_id, const std::string& state_path);

}  // namespace orblat::node
