/*
 * Creates a self-signed TLS identity when one is needed. EnsureSelfSigned returns early when both
 * files exist; otherwise it makes their folders, generates a P-256 key, has makeCertificate build
 * and sign a certificate over it, and writes the certificate and then the key through atomic
 * replacement. The helpers hold OpenSSL objects in unique_ptr types whose deleter calls the
 * matching free function. They also turn OpenSSL's per-thread error queue into Error values.
 */
#include "certs/certs.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include "auth/password.hpp"
#include "core/files.hpp"

namespace orblat::certs {

namespace {

// Binds an OpenSSL free function at compile time, so each pointer alias below releases its object
// with the right call and carries no per-object state.
template <class T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const { F(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using BIOPtr = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using BNPtr = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION, X509_EXTENSION_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Free<GENERAL_NAMES, GENERAL_NAMES_free>>;

constexpr const char* kName = "ORB-Lattice";

// OpenSSL keeps its reasons on a per-thread queue; take the newest and clear the rest.
Error sslError(const std::string& what) {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    // An empty queue still yields an error, carrying only the caller's text.
    if (code == 0) return Error::New(what);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return Error::New(what + ": " + buf);
}

Error makeParentDir(const std::string& path) {
    const std::string dir = std::filesystem::path(path).parent_path().string();
    // A bare file name such as "cert.pem" has an empty parent, so no folder is made;
    // "data/cert.pem" makes "data".
    if (dir.empty() || dir == ".") return {};
    return files::MakeDirs(dir, 0755);
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    // A memory BIO holds its bytes without a terminator, so the length comes from
    // BIO_get_mem_data, and a non-positive length gives an empty string.
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Five calendar years on; Feb 29 rolls to Mar 1 as a plain date sum does.
time_t fiveYearsAfter(time_t now) {
    struct tm tm {};
    gmtime_r(&now, &tm);
    tm.tm_year += 5;
    return timegm(&tm);
}

GENERAL_NAME* altName(const std::string& host) {
    unsigned char ip[16];
    int ip_len = 0;
    // The host is tried as IPv4, then as IPv6; text that parses as neither, such as "example.com",
    // becomes a DNS name.
    if (inet_pton(AF_INET, host.c_str(), ip) == 1) {
        ip_len = 4;
    } else if (inet_pton(AF_INET6, host.c_str(), ip) == 1) {
        static const unsigned char v4mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        ip_len = 16;
        if (std::memcmp(ip, v4mapped, sizeof v4mapped) == 0) {  // an IPv4 address written the IPv6 way
            std::memmove(ip, ip + 12, 4);
            ip_len = 4;
        }
    }
    GENERAL_NAME* gen = GENERAL_NAME_new();
    if (!gen) return nullptr;
    if (ip_len > 0) {
        ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
        // On a failed allocation or set, both objects are freed here, since gen does not own the
        // string yet.
        if (!os || !ASN1_OCTET_STRING_set(os, ip, ip_len)) {
            ASN1_OCTET_STRING_free(os);
            GENERAL_NAME_free(gen);
            return nullptr;
        }
        // set0 hands the string to gen, so from here freeing gen frees it too.
        GENERAL_NAME_set0_value(gen, GEN_IPADD, os);
    } else {
        ASN1_IA5STRING* s = ASN1_IA5STRING_new();
        if (!s || !ASN1_STRING_set(s, host.data(), static_cast<int>(host.size()))) {
            ASN1_IA5STRING_free(s);
            GENERAL_NAME_free(gen);
            return nullptr;
        }
        GENERAL_NAME_set0_value(gen, GEN_DNS, s);
    }
    return gen;
}

Error addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    // The extension is built from config text, with ctx supplying the certificate. X509_add_ext
    // stores a copy, so ExtPtr frees the original on both paths.
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
    if (!ext || !X509_add_ext(cert, ext.get(), -1)) return sslError("adding a certificate extension");
    return {};
}

Result<X509Ptr> makeCertificate(EVP_PKEY* key, const std::vector<std::string>& hosts) {
    X509Ptr cert(X509_new());
    if (!cert || !X509_set_version(cert.get(), X509_VERSION_3)) return sslError("creating the certificate");

    unsigned char serial[16];  // uniform below 2^128
    if (auto e = auth::RandomBytes(serial, sizeof serial)) return e;
    BNPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
    if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) {
        return sslError("setting the serial number");
    }

    // An hour of slack for clients whose clocks run behind.
    const time_t now = std::time(nullptr);
    if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) ||
        !ASN1_TIME_set(X509_getm_notAfter(cert.get()), fiveYearsAfter(now))) {
        return sslError("setting the validity");
    }

    X509_NAME* name = X509_get_subject_name(cert.get());
    const auto* text = reinterpret_cast<const unsigned char*>(kName);
    // Issuer equals subject, and both fields are kName, so the certificate is self-issued. The
    // public key is set here, before the extensions, because the subject key identifier hash is
    // taken from it.
    if (!X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, text, -1, -1, 0) ||
        !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, text, -1, -1, 0) ||
        !X509_set_issuer_name(cert.get(), name) || !X509_set_pubkey(cert.get(), key)) {
        return sslError("setting the subject");
    }

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    if (auto e = addExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyCertSign")) return e;
    if (auto e = addExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth")) return e;
    if (auto e = addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE")) return e;
    if (auto e = addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash")) return e;

    // Built by hand rather than from "DNS:..." text, so no host name is ever
    // read as extension syntax.
    static const std::vector<std::string> kDefaultHosts = {"localhost", "127.0.0.1", "::1"};
    NamesPtr names(sk_GENERAL_NAME_new_null());
    if (!names) return sslError("creating the host names");
    // An empty list falls back to the defaults, so the certificate then names localhost and both
    // loopback addresses.
    for (const auto& host : hosts.empty() ? kDefaultHosts : hosts) {
        GENERAL_NAME* gen = altName(host);
        // A pushed name is owned by the stack; a name that failed to push is freed here, and
        // freeing a null from altName does nothing.
        if (!gen || !sk_GENERAL_NAME_push(names.get(), gen)) {
            GENERAL_NAME_free(gen);
            return sslError("adding the host name " + quote(host));
        }
    }
    // add1 encodes a copy of the stack, so names is still freed by NamesPtr; criticality 0 leaves
    // the extension non-critical.
    if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
        return sslError("adding the host names");
    }

    // Signing must come last, since any later change to the certificate would invalidate the
    // signature.
    if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return sslError("signing the certificate");
    return cert;
}

}  // namespace

// Any stat failure, such as a missing file or an unreadable folder, counts as absent.
bool fileExists(const std::string& path) {
    if (path.empty()) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<bool> EnsureSelfSigned(const std::string& cert_path, const std::string& key_path,
                              const std::vector<std::string>& hosts) {
    // Both files must exist to skip; if only one does, both are made again and the existing one is
    // overwritten.
    if (fileExists(cert_path) && fileExists(key_path)) return false;
    if (auto e = makeParentDir(cert_path)) return e;
    if (auto e = makeParentDir(key_path)) return e;

    PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return sslError("generating the key");

    auto cert = makeCertificate(key.get(), hosts);
    if (!cert) return cert.error();

    BIOPtr cert_bio(BIO_new(BIO_s_mem()));
    if (!cert_bio || !PEM_write_bio_X509(cert_bio.get(), cert->get())) return sslError("encoding the certificate");
    // The certificate is written first, with mode 0644. If the key write then fails, the key file
    // is missing, so the next call regenerates both.
    if (auto e = files::WriteAtomic(cert_path, bioText(cert_bio.get()), 0644, false)) return e;

    // The "traditional" form of an EC key is SEC 1 under "EC PRIVATE KEY".
    // Secure memory is wiped when freed, so the key leaves no copy behind.
    BIOPtr key_bio(BIO_new(BIO_s_secmem()));
    if (!key_bio || !PEM_write_bio_PrivateKey_traditional(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
        return sslError("encoding the private key");
    }
    std::string key_pem = bioText(key_bio.get());
    const Error written = files::WriteAtomic(key_path, key_pem, 0600, false);
    // The copy in key_pem is wiped before the write's result is checked, so it is cleared on both
    // outcomes.
    OPENSSL_cleanse(key_pem.data(), key_pem.size());
    if (written) return written.wrap("writing the private key");
    return true;
}

}  // namespace orblat::certs
