/*
 * Exposes the console's embedded file table, declared extern here, as a span of kFilesCount
 * entries.
 */
#include "api/console_files.hpp"

namespace orblat::console {
extern const http::EmbeddedFile kFiles[];
extern const std::size_t kFilesCount;
}  // namespace orblat::console

namespace orblat::api {

std::span<const http::EmbeddedFile> ConsoleFiles() { return {console::kFiles, console::kFilesCount}; }

}  // namespace orblat::api
