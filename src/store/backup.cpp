#include "store/backup.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/files.hpp"
#include "store/store.hpp"

namespace orblat::store {

std::string KeyCopyPath(std::string_view backup) { return std::string(backup) + std::string(kKeyCopySuffix); }

Result<BackupResult> BackupData(Store* store, const std::string& data_dir, const std::string& dest) {
    if (dest.empty()) return Error::New("store: the backup needs a file name");
    {
        // A copy written over the live database (or its key) would destroy what it copies.
        namespace fs = std::filesystem;
        std::error_code ec;
        const auto target = fs::weakly_canonical(dest, ec);
        for (const char* own : {"/lattice.db", "/lattice.db-wal", "/lattice.db-shm", "/secrets.key"}) {
            std::error_code ec2;
            if (!ec && target == fs::weakly_canonical(data_dir + own, ec2) && !ec2) {
                return Error::New("store: the backup must not replace the server's own " + std::string(own + 1));
            }
        }
    }
    const std::string key_copy = KeyCopyPath(dest);
    // A stale key copy from an older backup of another server must not pass
    // for this one's.
    std::remove(key_copy.c_str());
    const Error err = store ? store->Backup(dest) : Store::BackupFile(data_dir + "/lattice.db", dest);
    if (err) return err;
    BackupResult out{dest, {}};
    auto key = files::ReadFile(data_dir + "/secrets.key");
    if (!key) {
        if (key.error().is(files::ErrNotExist())) return out;  // no saved login was ever sealed
        return key.error().wrap("store: copying the vault key");
    }
    if (auto e = files::WriteAtomic(key_copy, *key, 0600, false)) return e.wrap("store: copying the vault key");
    out.key_file = key_copy;
    return out;
}

}  // namespace orblat::store
