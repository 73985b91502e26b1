#pragma once
// The running server: builds the long-lived objects in their start order,
// hands each its dependencies, serves until a stop signal, and takes them
// down in the stop order. Nothing else constructs them; there are no globals.

#include <string>

#include "app/options.hpp"
#include "core/error.hpp"

namespace orblat::app {

// Everything between loading the configuration and the end of shutdown.
// Writes "the administrator password was set" on the set-password path.
Error run(const Options& opts);

}  // namespace orblat::app
