#include "store/store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "store/schema.hpp"

namespace orblat::store {

namespace {

// Creates dir and every missing parent with mode 0755.
Error makeDirs(const std::string& dir) {
    size_t pos = 0;
    for (;;) {
        pos = dir.find('/', pos + 1);
        const std::string part = dir.substr(0, pos);
        if (!part.empty() && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            return Error::New("mkdir " + part + ": " + std::strerror(errno));
        }
        if (pos == std::string::npos) return {};
    }
}

}  // namespace

Store::Store(std::unique_ptr<Db> db)
    : db_(std::move(db)), clock_([] { return static_cast<int64_t>(std::time(nullptr)); }) {}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
    if (const auto slash = path.rfind('/'); slash != std::string::npos) {
        const std::string dir = path.substr(0, slash);
        if (!dir.empty() && dir != ".") {
            if (auto e = makeDirs(dir)) return e;
        }
    }
    auto db = Db::Open(path);
    if (!db) return db.error();
    if (auto e = migrate(**db)) {
        (*db)->Close();
        return e;
    }
    return std::unique_ptr<Store>(new Store(std::move(*db)));
}

Error Store::Close() { return db_->Close(); }

}  // namespace orblat::store
