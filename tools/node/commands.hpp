#pragma once
// The commands that manage the remembered networks: join, list, status,
// leave, down and up. Each works on the state files and tells the running
// service (if there is one) through its control socket, so they act at once
// while the service runs and take effect at its next start otherwise.
// Each returns the program's exit status: 0 done, 1 refused or failed.

#include <iosfwd>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "options.hpp"

namespace orblat::node {

int RunCommand(const Options& opts, const log::Logger& log, std::ostream& out, std::ostream& err);

// The table that list and status print: one row per network.
struct NetworkRow {
    std::string Network, Server, Address, Adapter, State;
};
std::string FormatTable(const std::vector<NetworkRow>& rows);

}  // namespace orblat::node
