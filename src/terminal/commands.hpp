#pragma once
// Command lines made for machines and for the owner: the remote update's
// command and the PuTTY command of a saved login. Pure text; no I/O.

#include <string>
#include <string_view>

namespace orblat::terminal {

// The update script, run detached on the machine, its log followed until the
// marker line.
std::string_view UpdateScript();
// The one command line that runs the script as `user` ("root" needs no sudo).
std::string UpdateCommand(std::string_view user);

// "putty -ssh USER@ADDRESS[ -pw PASSWORD] -P 22"; the password quoted for
// the Windows command line.
std::string puttyCommand(std::string_view user, std::string_view address, std::string_view password);

// One argument as the Windows command line (and PuTTY's argument parser)
// reads it back: bare when it has nothing special, else in double quotes.
std::string quoteArg(std::string_view arg);

}  // namespace orblat::terminal
