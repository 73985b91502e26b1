#pragma once
// Text helpers used across subsystems (ASCII-only case rules, like the
// protocol's keys and headers).

#include <string>
#include <string_view>
#include <vector>

namespace orblat::str {

std::string_view trim(std::string_view s);  // ASCII white space
std::string lower(std::string_view s);
std::string upper(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
std::vector<std::string_view> split(std::string_view s, char sep);
bool contains(std::string_view hay, std::string_view needle);

}  // namespace orblat::str
