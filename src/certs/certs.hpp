#pragma once
// The self-signed certificate that lets HTTPS start on a fresh installation.
// Files that are present are used as they are and never inspected, so an
// operator installs a real certificate simply by replacing the two files.
// Blocking (key generation and fsync); called once at start-up.

#include <string>
#include <vector>

#include "core/result.hpp"

namespace orblat::certs {

// Makes a new ECDSA P-256 key and a self-signed certificate for `hosts`
// unless both files exist. Returns whether it made them.
Result<bool> EnsureSelfSigned(const std::string& cert_path, const std::string& key_path,
                              const std::vector<std::string>& hosts);

// True only for a non-empty path naming an existing entry that is not a directory.
bool fileExists(const std::string& path);

}  // namespace orblat::certs
