#pragma once
// The vault seals saved machine passwords with AES-256-GCM under a key that
// only this server holds, in a key file of its own beside the database. The
// key file is read (or made) once, on the first seal or open that needs it;
// the once-guard makes concurrent first callers wait for that one load. After
// it the key is read-only, so any number of threads seal and open at once.
// A failed load is kept: the vault then refuses every call until restart,
// while the rest of the server works on.

#include <openssl/types.h>

#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/result.hpp"

namespace orblat::auth {

class Vault {
public:
    // `path` is the key file, secrets.key in the data directory. Nothing is
    // read or written until the first seal or open of a non-empty text.
    explicit Vault(std::string path);
    ~Vault();
    Vault(const Vault&) = delete;
    Vault& operator=(const Vault&) = delete;

    // Base64 of nonce (12) + ciphertext + tag (16); empty for an empty password.
    Result<std::string> Seal(std::string_view password);
    // The password; empty for an empty text.
    Result<std::string> Open(std::string_view sealed);

private:
    Error init();
    Result<std::string> loadOrCreateKey();

    std::once_flag once_;
    const std::string path_;
    // Set once by init, read-only afterwards.
    EVP_CIPHER* aead_ = nullptr;  // AES-256-GCM
    std::string key_;             // 32 bytes
    Error err_;                   // init's failure, kept for every later call
};

}  // namespace orblat::auth
