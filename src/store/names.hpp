#pragma once
// Rules for the texts that owners and machines give the store: machine
// names, notes, tags and colours. Pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace orblat::store {

// Refuses a name the owner typed; the messages are shown as they stand.
Error CheckNodeName(std::string_view name);

// Letters, digits, '-', '_' and '.' of the request, at most 63; "node" when
// nothing is left.
std::string sanitizeName(std::string_view name);

// One line with single blanks, at most 120 characters.
std::string sanitizeNote(std::string_view text);
// As a note, at most 24 characters.
std::string sanitizeTag(std::string_view text);

// "#rrggbb" in lower case, or empty for no colour; nullopt when invalid.
std::optional<std::string> normalizeColor(std::string_view text);

// Surrounding white space removed, Unicode's included.
std::string_view trimSpace(std::string_view s);

}  // namespace orblat::store
