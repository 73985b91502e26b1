#pragma once
// The client's command line, in the same single-dash style as the server's
// (see core/flags.hpp): a command word (join, list, status, leave, down, up)
// followed by its options and network, or options alone.
//
// Without a command, `orblat` runs every network remembered under -state;
// the older one-network form (-server, -invite or -leave given, or a -state
// directory that holds a node.json) runs or leaves that one network.

#include <string>
#include <vector>

#include "core/flags.hpp"

namespace orblat::node {

// Where `orblat join` keeps the networks, and the one-network form its token.
inline constexpr const char* kDefaultRoot = "/var/lib/orblat";
inline constexpr const char* kDefaultSingleState = "/var/lib/orblat-node";

struct Options {
    std::string command;   // empty, "join", "list", "status", "leave", "down" or "up"
    std::string network;   // the network a command names (leave, down, up)
    std::string server;    // base address of the server, http:// or https://
    std::string invite;    // invitation code; needed only to enrol
    std::string stateDir;  // empty: the default of the form in use
    std::string name;      // proposed machine name; empty: the host name
    std::string tap;       // TAP device name; empty: the kernel picks "orblat%d"
    std::string netns;     // existing network namespace to put the TAP device in
    std::string caFile;    // extra trusted certificates (PEM) for https servers
    std::string logLevel;  // debug, info, warn or error
    bool leave = false;    // leave the segment, forget the token and exit
    bool largeFrames = true;  // TCP offloads on the device, large frames to peers that take them
    bool showVersion = false;
    bool stateGiven = false;

    // The one-network form: what the client did before it knew several networks.
    bool Single() const;
    std::string StateOrDefault() const;
};

using ParseOutcome = flags::Outcome;
using ParseResult = flags::ParseResult<Options>;

ParseResult ParseOptions(const std::vector<std::string>& args);
std::string Usage(const std::string& program);

}  // namespace orblat::node
