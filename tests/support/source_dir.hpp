#pragma once
// The source tree of this build, for tests that read files from it (README,
// packaging scripts). CTest passes only ORBLAT_BINARY_DIR through discovered
// tests reliably, so the source folder is read from that build's CMakeCache.txt
// unless ORBLAT_SOURCE_DIR is set.

#include <cstdlib>
#include <fstream>
#include <string>

namespace orblat::testsupport {

inline std::string SourceDir() {
    if (const char* s = std::getenv("ORBLAT_SOURCE_DIR")) return s;
    const char* bin = std::getenv("ORBLAT_BINARY_DIR");
    if (!bin) return {};
    std::ifstream cache(std::string(bin) + "/CMakeCache.txt");
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(cache, line);) {
        if (line.rfind(key, 0) == 0) return line.substr(key.size());
    }
    return {};
}

}  // namespace orblat::testsupport
