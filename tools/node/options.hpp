#pragma once
// The client's command line, in the same single-dash style as the server's:
// "-name value" or "-name=value", a double dash accepted, parsing stops at
// the first word that is not an option.

#include <string>
#include <vector>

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

enum class ParseOutcome { Run, Help, Error };

struct ParseResult {
    ParseOutcome outcome = ParseOutcome::Run;
    Options options;
    std::string message;  // the problem, for ParseOutcome::Error
};

ParseResult ParseOptions(const std::vector<std::string>& args);
std::string Usage(const std::string& program);

}  // namespace orblat::node
