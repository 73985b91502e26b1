#pragma once
// A backup of the server's data: a consistent copy of the database and,
// beside it, a copy of the vault's key file, without which the saved machine
// logins inside the copy cannot be opened. The key's copy is named after the
// backup file (FILE and FILE.secrets.key), so the two travel together.

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/result.hpp"

namespace orblat::store {

class Store;

inline constexpr std::string_view kKeyCopySuffix = ".secrets.key";

// The name of the key's copy that belongs to the backup file `backup`.
std::string KeyCopyPath(std::string_view backup);

struct BackupResult {
    std::string file;      // the database copy
    std::string key_file;  // the key's copy; empty while the server has no key yet
};

// Blocking. Backs up the database open in `store` (nullptr: the file
// `data_dir`/lattice.db, opened for the copy only) into `dest`, then the
// key file `data_dir`/secrets.key beside it. The key is copied last: a key
// is made once and never changes, so a database copy that holds sealed
// logins always finds its key copied after it.
Result<BackupResult> BackupData(Store* store, const std::string& data_dir, const std::string& dest);

}  // namespace orblat::store
