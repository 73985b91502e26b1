#pragma once
// The rules a settings record from the administrator (a save, or an import)
// must pass before it is stored, and the record such a save starts from.
// Pure functions.

#include "core/error.hpp"
#include "store/settings.hpp"

namespace orblat::api {

// Every field false, 0 or empty: keys a save leaves out store that, not the
// current value, so the page always sends the whole record.
store::Settings ZeroSettings();

// Ports inside their range, no negative limits, allow-list entries that are
// addresses or subnets.
Error CheckSettings(const store::Settings& s);

}  // namespace orblat::api
