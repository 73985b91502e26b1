#pragma once
// The signed apt repository made from the .deb files in the downloads
// folder: suite "stable", component "main", one Packages index per
// architecture, a Release file signed inline (InRelease) and apart
// (Release.gpg). The signing key is an OpenPGP key that gpg makes on first
// use and keeps in its own folder of the data directory; all OpenPGP work is
// done by Debian's gpg, the package fields are read by dpkg-deb.
//
// Everything here blocks (child processes, hashing files): call it on the
// worker pool. One mutex serialises the builds; the built index is
// immutable and shared, rebuilt only when the folder's .deb files change.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/result.hpp"

namespace orblat::api {

struct AptIndex {
    std::string release;     // dists/stable/Release
    std::string inRelease;   // dists/stable/InRelease
    std::string releaseGpg;  // dists/stable/Release.gpg
    std::map<std::string, std::string> packages;  // "binary-amd64" -> its Packages
};

class AptRepository {
public:
    AptRepository(std::string downloads_dir, std::string key_dir, const log::Logger& log)
        : downloads_(std::move(downloads_dir)), key_dir_(std::move(key_dir)), log_(log) {}

    // The repository as the downloads folder holds it now.
    Result<std::shared_ptr<const AptIndex>> Current();
    // The public key (binary OpenPGP, for /usr/share/keyrings), made on first use.
    Result<std::string> PublicKey();

private:
    Error ensureKey();  // with mu_ held
    void stopAgent();
    Result<std::string> gpg(std::vector<std::string> args);
    Result<AptIndex> build();

    const std::string downloads_;
    const std::string key_dir_;
    const log::Logger& log_;

    std::mutex mu_;  // guards everything below, and the key folder
    std::string public_key_;
    std::string stamp_;  // names, sizes and times of the .deb files built into index_
    std::shared_ptr<const AptIndex> index_;
};

// One Packages entry: the package's control fields, then where it lies and
// what it weighs.
std::string PackagesEntry(std::string control, const std::string& filename, int64_t size, const std::string& sha256);
// The Release text for these indexes (name -> text) at this time.
std::string ReleaseText(const std::map<std::string, std::string>& packages, int64_t unix_time);

}  // namespace orblat::api
