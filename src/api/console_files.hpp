#pragma once
// The web console's files, built into the program from the static/ folder.

#include <span>

#include "http/static_files.hpp"

namespace orblat::api {

std::span<const http::EmbeddedFile> ConsoleFiles();

}  // namespace orblat::api
