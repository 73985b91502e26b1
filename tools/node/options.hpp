#pragma once
// The client's command line, in the same single-dash style as the server's
// (see core/flags.hpp).

#include <string>
#include <vector>

#include "core/flags.hpp"

namespace orblat::node {

struct Options {
    std::string server;    // base address of the server, http:// or https://
    std::string invite;    // invitation code; needed only to enrol
    std::string stateDir = "/var/lib/orblat-node";
    std::string name;      // proposed machine name; empty: the host name
    std::string tap;       // TAP device name; empty: the kernel picks "orblat%d"
    std::string netns;     // existing network namespace to put the TAP device in
    std::string caFile;    // extra trusted certificates (PEM) for https servers
    std::string logLevel;  // debug, info, warn or error
    bool leave = false;    // leave the segment, forget the token and exit
    bool showVersion = false;
};

using ParseOutcome = flags::Outcome;
using ParseResult = flags::ParseResult<Options>;

ParseResult ParseOptions(const std::vector<std::string>& args);
std::string Usage(const std::string& program);

}  // namespace orblat::node
