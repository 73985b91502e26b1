#pragma once
// JSON as every record of the system writes and reads it.
//
// Writing: objects keep the order in which their keys were inserted (records
// insert in field order; code that writes a map inserts its keys sorted, see
// sorted()). Strings escape "<", ">" and "&" as \u003c, \u003e and \u0026,
// plus U+2028/U+2029, so a JSON text is safe inside HTML; invalid UTF-8
// becomes U+FFFD.
//
// Reading: keys are matched exactly first, then without regard to ASCII
// letter case; absent keys and null values leave the destination as it was;
// a value of the wrong type is an error.

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"

namespace orblat::json {

namespace bj = boost::json;

// Compact text, no trailing newline.
std::string Encode(const bj::value& v);
// Two-blank indentation, every key and array element on its own line.
std::string EncodeIndent(const bj::value& v);

// Returns a copy of `o` whose keys are in byte order (for map-typed values).
bj::object sorted(const bj::object& o);

// Parses one JSON value from the start of `text`; whatever follows it is not
// read. Empty input and bad syntax are errors.
Result<bj::value> ParseFirst(std::string_view text);
// Parses the whole text as exactly one value.
Result<bj::value> Parse(std::string_view text);

// Case-insensitive key lookup (exact match preferred).
const bj::value* Find(const bj::object& o, std::string_view key);

// Typed reads of one field. Absent key or null: no change, no error.
Error Read(const bj::object& o, std::string_view key, std::string& out);
Error Read(const bj::object& o, std::string_view key, bool& out);
Error Read(const bj::object& o, std::string_view key, int64_t& out);
Error Read(const bj::object& o, std::string_view key, int& out);
Error Read(const bj::object& o, std::string_view key, double& out);
Error Read(const bj::object& o, std::string_view key, std::vector<std::string>& out);
// A nested object: `out` points at it, or stays null when absent/null.
Error ReadObject(const bj::object& o, std::string_view key, const bj::object*& out);

// Typed conversion of a bare value (used by the field reads and by callers
// that walk arrays).
Error As(const bj::value& v, std::string& out);
Error As(const bj::value& v, bool& out);
Error As(const bj::value& v, int64_t& out);
Error As(const bj::value& v, double& out);

}  // namespace orblat::json
