#pragma once
// The program's version and build stamp, fixed when it is built (from the
// top-level CMakeLists.txt), and the forms in which people and the web files'
// cache tags see them. Pure and thread-safe.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orblat::version {

using Time = std::chrono::system_clock::time_point;

// Three dot-separated numbers, e.g. "1.0.0".
std::string_view Version();
// RFC 3339 in UTC, e.g. "2026-12-14T04:57:32Z"; may be empty.
std::string_view BuildStamp();

// "1.0.0 (built 2026-12-14 04:57:32 UTC)", or the version alone without a usable stamp.
std::string String();
// The part of the version after its last "."; empty without one.
std::string Build();
// The build time, when the stamp is present and valid.
std::optional<Time> Built();

// The same three for any version and stamp.
std::string Describe(std::string_view version, std::string_view stamp);
std::string BuildOf(std::string_view version);

// An RFC 3339 time: the instant and the offset it was written with.
struct Stamp {
    Time time;
    int offset_seconds = 0;
};
std::optional<Stamp> ParseStamp(std::string_view text);

}  // namespace orblat::version
