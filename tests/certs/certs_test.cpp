#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include "certs/certs.hpp"
#include "core/files.hpp"
#include "support/temp_dir.hpp"

namespace certs = orblat::certs;
namespace files = orblat::files;
namespace stdfs = std::filesystem;

namespace {

using orblat::testsupport::ModeOf;
using orblat::testsupport::TempDir;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

X509Ptr readCert(const std::string& path) {
    const auto pem = *files::ReadFile(path);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return cert;
}

PKeyPtr readKey(const std::string& path) {
    const auto pem = *files::ReadFile(path);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    PKeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return key;
}

// "DNS:name" / "IP:addr" for every subject alternative name, in order.
std::vector<std::string> altNames(X509* cert) {
    std::vector<std::string> out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* gen = sk_GENERAL_NAME_value(names, i);
        if (gen->type == GEN_DNS) {
            const auto* s = gen->d.dNSName;
            out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                               static_cast<size_t>(ASN1_STRING_length(s))));
        } else if (gen->type == GEN_IPADD) {
            const auto* s = gen->d.iPAddress;
            char buf[INET6_ADDRSTRLEN] = {};
            const int family = ASN1_STRING_length(s) == 4 ? AF_INET : AF_INET6;
            inet_ntop(family, ASN1_STRING_get0_data(s), buf, sizeof buf);
            out.push_back("IP:" + std::string(buf));
        } else {
            out.push_back("other");
        }
    }
    GENERAL_NAMES_free(names);
    return out;
}

bool extensionCritical(X509* cert, int nid) {
    const int at = X509_get_ext_by_NID(cert, nid, -1);
    return at >= 0 && X509_EXTENSION_get_critical(X509_get_ext(cert, at)) == 1;
}

std::string nameEntry(const X509_NAME* name, int nid) {
    char buf[128] = {};
    X509_NAME_get_text_by_NID(name, nid, buf, sizeof buf);
    return buf;
}

}  // namespace

TEST(Certs, GeneratesSelfSignedPair) {
    TempDir d;
    const auto cert_path = d.path() + "/a/b/cert.pem";
    const auto key_path = d.path() + "/c/key.pem";
    const time_t before = std::time(nullptr);
    auto made = certs::EnsureSelfSigned(cert_path, key_path, {"vpn.example.org", "10.1.2.3"});
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_TRUE(*made);

    EXPECT_EQ(ModeOf(cert_path), 0644u);
    EXPECT_EQ(ModeOf(key_path), 0600u);
    EXPECT_EQ(ModeOf(d.path() + "/a/b"), 0755u);
    const auto key_pem = *files::ReadFile(key_path);
    EXPECT_EQ(key_pem.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u) << key_pem;
    EXPECT_EQ(files::ReadFile(cert_path)->rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);

    auto cert = readCert(cert_path);
    auto key = readKey(key_path);
    ASSERT_TRUE(cert && key);
    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_EC);
    char group[64] = {};
    size_t group_len = 0;
    ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key.get(), "group", group, sizeof group, &group_len), 1);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);

    // Its own issuer, signed with its own key by ECDSA with SHA-256.
    EXPECT_EQ(nameEntry(X509_get_subject_name(cert.get()), NID_organizationName), "ORB-Lattice");
    EXPECT_EQ(nameEntry(X509_get_subject_name(cert.get()), NID_commonName), "ORB-Lattice");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
    EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);

    // Key usage, server authentication, a certificate authority.
    EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN));
    EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
    EXPECT_EQ(X509_check_ca(cert.get()), 1);
    EXPECT_TRUE(extensionCritical(cert.get(), NID_basic_constraints));
    EXPECT_TRUE(extensionCritical(cert.get(), NID_key_usage));
    EXPECT_EQ(X509_check_purpose(cert.get(), X509_PURPOSE_SSL_SERVER, 0), 1);

    EXPECT_EQ(altNames(cert.get()), (std::vector<std::string>{"DNS:vpn.example.org", "IP:10.1.2.3"}));
    EXPECT_EQ(X509_check_host(cert.get(), "vpn.example.org", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(cert.get(), "10.1.2.3", 0), 1);

    // Valid from an hour ago to five years on.
    int days = 0, secs = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notBefore(cert.get())), 1);
    const long back = static_cast<long>(days) * 86400 + secs;
    EXPECT_GE(back, -3600 - 5 - (std::time(nullptr) - before));
    EXPECT_LE(back, -3600 + 5);
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
    EXPECT_GE(days, 5 * 365 + 1);  // at least one leap day in any five years, plus the hour
    EXPECT_LE(days, 5 * 365 + 2);

    // A 128-bit serial at most.
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
    EXPECT_LE(BN_num_bits(serial), 128);
    EXPECT_GT(BN_num_bits(serial), 64);  // fails once in 2^64 runs
    BN_free(serial);
}

TEST(Certs, HostEntries) {
    struct Case {
        std::vector<std::string> hosts;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {{}, {"DNS:localhost", "IP:127.0.0.1", "IP:::1"}},
        {{"2001:db8::7", "::ffff:192.0.2.1", "Router.Local"}, {"IP:2001:db8::7", "IP:192.0.2.1", "DNS:Router.Local"}},
        // Neither is an address; written as names, unchanged.
        {{"fe80::1%eth0", "a,DNS:b", "10.0.0"}, {"DNS:fe80::1%eth0", "DNS:a,DNS:b", "DNS:10.0.0"}},
    };
    for (const auto& tc : cases) {
        TempDir d;
        auto made = certs::EnsureSelfSigned(d.path() + "/c.pem", d.path() + "/k.pem", tc.hosts);
        ASSERT_TRUE(made) << made.error().text();
        auto cert = readCert(d.path() + "/c.pem");
        ASSERT_TRUE(cert);
        EXPECT_EQ(altNames(cert.get()), tc.want);
    }
}

TEST(Certs, PresentFilesAreLeftAlone) {
    TempDir d;
    const auto c = d.path() + "/cert.pem", k = d.path() + "/key.pem";
    // Not even certificates: they are never inspected.
    std::ofstream(c) << "not a certificate";
    std::ofstream(k) << "not a key";
    auto made = certs::EnsureSelfSigned(c, k, {});
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_FALSE(*made);
    EXPECT_EQ(*files::ReadFile(c), "not a certificate");
    EXPECT_EQ(*files::ReadFile(k), "not a key");
}

TEST(Certs, HalfPairIsMadeAgain) {
    for (const bool keep_cert : {true, false}) {
        TempDir d;
        const auto c = d.path() + "/cert.pem", k = d.path() + "/key.pem";
        std::ofstream(keep_cert ? c : k) << "old";
        auto made = certs::EnsureSelfSigned(c, k, {"localhost"});
        ASSERT_TRUE(made) << made.error().text();
        EXPECT_TRUE(*made);
        auto cert = readCert(c);
        auto key = readKey(k);
        ASSERT_TRUE(cert && key);
        EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
        EXPECT_EQ(ModeOf(c), 0644u);
        EXPECT_EQ(ModeOf(k), 0600u);
        // Made once, the pair now stays.
        EXPECT_FALSE(*certs::EnsureSelfSigned(c, k, {"localhost"}));
    }
}

TEST(Certs, Errors) {
    TempDir d;
    std::ofstream(d.path() + "/file") << "x";
    auto bad_dir = certs::EnsureSelfSigned(d.path() + "/file/cert.pem", d.path() + "/key.pem", {});
    ASSERT_FALSE(bad_dir);
    EXPECT_EQ(bad_dir.error().text(), "mkdir " + d.path() + "/file: not a directory");

    // A directory where the key belongs is no key file: the write fails.
    stdfs::create_directory(d.path() + "/key.pem");
    auto bad_key = certs::EnsureSelfSigned(d.path() + "/cert.pem", d.path() + "/key.pem", {});
    ASSERT_FALSE(bad_key);
    EXPECT_EQ(bad_key.error().text().rfind("writing the private key: ", 0), 0u) << bad_key.error().text();
}

TEST(Certs, FileExists) {
    TempDir d;
    std::ofstream(d.path() + "/f") << "";
    ::symlink("f", (d.path() + "/link").c_str());
    EXPECT_TRUE(certs::fileExists(d.path() + "/f"));  // empty file still counts
    EXPECT_TRUE(certs::fileExists(d.path() + "/link"));
    EXPECT_FALSE(certs::fileExists(d.path()));
    EXPECT_FALSE(certs::fileExists(d.path() + "/none"));
    EXPECT_FALSE(certs::fileExists(""));
}
