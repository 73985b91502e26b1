#pragma once
// Small file operations with errno translated into Error values, and the two
// crash-safe ways of putting a file in place: replacing one through a renamed
// temporary, and creating one exactly once through an exclusive hard link.
// A reader therefore sees either the old whole file or the new whole file,
// never a truncated one. All calls block (they fsync): keep them off I/O threads.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/result.hpp"

namespace orblat::files {

// Identities of the two errno values callers act on; texts read like
// "open data/x: no such file or directory".
Error ErrNotExist();
Error ErrExist();

// The whole content of a regular file. Errors: "open %s: %s", "read %s: %s".
Result<std::string> ReadFile(const std::string& path);

// Creates `dir` and its missing parents with `mode`; an existing directory is
// no error. Error: "mkdir %s: %s".
Error MakeDirs(const std::string& dir, mode_t mode);

// Replaces `path` with `data` through a temporary file in the same folder
// (written, fsynced, renamed over the old name, folder fsynced). The new file
// gets `mode`, or the old file's permissions when `keep_mode` and one exists.
// A symbolic link at `path` is followed, so the link itself stays.
Error WriteAtomic(const std::string& path, std::string_view data, mode_t mode, bool keep_mode);

// Creates `path` holding `data` with `mode` only if no entry of that name
// exists; fails with ErrExist otherwise. The data is complete and fsynced
// before the name appears, so a crash never leaves an empty or short file.
Error CreateExclusive(const std::string& path, std::string_view data, mode_t mode);

}  // namespace orblat::files
