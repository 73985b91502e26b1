/*
 * Holds each command-line setting. An empty addr, tlsAddr or logLevel means not given, and run
 * then keeps the configuration's value; where empty has a meaning of its own, a *Given flag
 * records that the option appeared.
 */
#pragma once
// The server's command line (single-dash options, see core/flags.hpp).

#include <string>
#include <vector>

#include "core/flags.hpp"

namespace orblat::app {

struct Options {
    std::string configPath = "config.json";
    std::string addr;
    std::string tlsAddr;
    std::string logLevel;
    std::string setPassword;
    bool setPasswordGiven = false;
    bool showVersion = false;
    std::string backup;
    bool backupGiven = false;
    std::string setMetricsToken;
    bool setMetricsTokenGiven = false;
};

using ParseOutcome = flags::Outcome;

using ParseResult = flags::ParseResult<Options>;

ParseResult ParseOptions(const std::vector<std::string>& args);
std::string Usage(const std::string& program);

}  // namespace orblat::app
