/*
 * Seals short secrets with AES-256-GCM under one 32-byte key kept in a file, and opens them again.
 * The first Seal or Open runs init, which loads or creates the key and fetches the cipher; later
 * calls reuse key_ and aead_, and a failed start is returned again, never retried. Each sealed
 * value carries its own random nonce and tag.
 */
#include "auth/vault.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "auth/password.hpp"
#include "core/files.hpp"

namespace orblat::auth {

namespace {

// A sealed value is nonce, ciphertext as long as the secret, then tag: a 5-byte secret seals to 33
// bytes, 44 base64 symbols.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The decoder ignores line breaks, so a key file saved by an editor with a
// final newline still reads.
std::string withoutLineBreaks(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c != '\r' && c != '\n') out.push_back(c);
    }
    return out;
}

Error differentKey() { return Error::New("auth: this secret was encrypted with a different key"); }

unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Vault::Vault(std::string path) : path_(std::move(path)) {}

Vault::~Vault() {
    OPENSSL_cleanse(key_.data(), key_.size());
    EVP_CIPHER_free(aead_);
}

// call_once makes concurrent first calls wait for one load; err_ and key_ are written only inside
// it, so later reads need no lock.
Error Vault::init() {
    std::call_once(once_, [this] {
        auto key = loadOrCreateKey();
        if (!key) {
            err_ = key.error();
            return;
        }
        aead_ = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        if (!aead_) {
            OPENSSL_cleanse(key->data(), key->size());
            err_ = Error::New("auth: AES-256-GCM is not available");
            return;
        }
        key_ = std::move(*key);
    });
    return err_;
}

// Loops only when another process created the file between our failed read and our own creation; a
// missing file is the one read error that leads to making a key.
Result<std::string> Vault::loadOrCreateKey() {
    for (;;) {
        auto text = files::ReadFile(path_);
        if (text) {
            // The file holds padded standard base64, 44 symbols for 32 bytes; any other decoded
            // length is refused.
            auto key = Base64Decode(withoutLineBreaks(*text), false, true);
            OPENSSL_cleanse(text->data(), text->size());
            if (!key || key->size() != kKeySize) {
                if (key) OPENSSL_cleanse(key->data(), key->size());
                return Error::New("the key file " + path_ + " is not a key");
            }
            return key;
        }
        if (!text.error().is(files::ErrNotExist())) return text.error();

        std::string key(kKeySize, '\0');
        if (auto e = RandomBytes(bytes(key), key.size())) return e;
        std::string encoded = Base64Std(key, true);
        // Written whole and synced before the name appears, and never over
        // an existing file: a crash cannot leave an empty key, and of two
        // processes starting at once exactly one key wins.
        const Error e = files::CreateExclusive(path_, encoded, 0600);
        OPENSSL_cleanse(encoded.data(), encoded.size());
        if (e.is(files::ErrExist())) {
            OPENSSL_cleanse(key.data(), key.size());
            continue;  // another process made it meanwhile: read theirs
        }
        if (e) return e;
        return key;
    }
}

// An empty secret seals to empty without touching the key, so storing nothing creates no key file.
Result<std::string> Vault::Seal(std::string_view password) {
    if (password.empty()) return std::string();
    if (auto e = init()) return e;

    std::string out(kNonceSize + password.size() + kTagSize, '\0');
    unsigned char* nonce = bytes(out);
    unsigned char* body = nonce + kNonceSize;
    if (auto e = RandomBytes(nonce, kNonceSize)) return e;
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0, tail = 0;
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), aead_, bytes(key_), nonce, nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), body, &n, bytes(password), static_cast<int>(password.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), body + n, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, body + password.size()) != 1) {
        return Error::New("auth: sealing the secret failed");
    }
    return Base64Std(out, true);
}

// Empty gives empty; under 12 bytes cannot hold a nonce and is reported as malformed, while 12 to
// 27 bytes lack a whole tag.
Result<std::string> Vault::Open(std::string_view sealed) {
    if (sealed.empty()) return std::string();
    if (auto e = init()) return e;

    auto raw = Base64Decode(withoutLineBreaks(sealed), false, true);
    if (!raw) return raw.error();
    if (raw->size() < kNonceSize) return Error::New("auth: the stored secret is too short to be one");
    if (raw->size() < kNonceSize + kTagSize) return differentKey();

    const unsigned char* nonce = bytes(*raw);
    const unsigned char* body = nonce + kNonceSize;
    const size_t body_len = raw->size() - kNonceSize - kTagSize;
    // The tag is set before DecryptFinal checks it; a wrong key and altered bytes both end as
    // differentKey, with the partial plaintext wiped.
    std::string tag = raw->substr(kNonceSize + body_len);
    std::string out(body_len, '\0');
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0, tail = 0;
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), aead_, bytes(key_), nonce, nullptr) != 1 ||
        EVP_DecryptUpdate(ctx.get(), bytes(out), &n, body, static_cast<int>(body_len)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, bytes(tag)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), bytes(out) + n, &tail) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        return differentKey();
    }
    return out;
}

}  // namespace orblat::auth
