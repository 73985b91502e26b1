#pragma once
// Runs another program to its end (gpg, dpkg-deb): argv as given, never
// through a shell, standard input from /dev/null, its output collected, and
// killed when it outlasts its time. Blocking: call it on the worker pool.

#include <chrono>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace orblat {

struct ProgramOutput {
    int status = -1;  // exit status; 128 + signal when killed
    std::string out;
    std::string err;
};

// The program's output whatever its exit status; an error only when it could
// not be started or did not end in time.
Result<ProgramOutput> RunProgram(const std::vector<std::string>& argv, std::chrono::seconds limit);

}  // namespace orblat
