#pragma once
// Small UTF-8 helpers shared by the JSON writer, the logger and the text rules.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace orblat::utf8 {

// Decodes the first code point of s: (code point, byte length). An invalid or
// truncated sequence gives (-1, 1) so callers can step over one byte.
std::pair<long, size_t> decode(std::string_view s);

void append(std::string& out, long cp);

bool valid(std::string_view s);

// Roughly Go's unicode.IsPrint: not a control, not a surrogate or unassigned
// private marker, not a format character we know of; the plain blank counts.
bool printable(long cp);

bool is_space(long cp);

// Number of code points (invalid bytes count one each).
size_t length(std::string_view s);

}  // namespace orblat::utf8
