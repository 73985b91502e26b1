#pragma once
// The server's start-up settings and the administrator's credentials, kept in
// one JSON file. The record is built once before any other thread starts and
// is then read by many request handlers; the administrator's password hash is
// the one value that changes while the server runs, so it sits in a small
// locked holder of its own. Everything else is read-only after start-up.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"

namespace orblat::config {

// The administrator's password hash, read by sign-in handlers while the
// password change replaces it. Copying takes a snapshot.
class SharedHash {
public:
    SharedHash() = default;
    explicit SharedHash(std::string hash) : hash_(std::move(hash)) {}
    SharedHash(const SharedHash& other) : hash_(other.get()) {}
    SharedHash& operator=(const SharedHash& other) {
        if (this != &other) set(other.get());
        return *this;
    }

    std::string get() const {
        std::lock_guard lock(mu_);
        return hash_;
    }
    void set(std::string hash) {
        std::lock_guard lock(mu_);
        hash_ = std::move(hash);
    }

private:
    mutable std::mutex mu_;  // guards hash_
    std::string hash_;
};

struct AuthConfig {
    std::string username = "admin";
    SharedHash password_hash;  // "pbkdf2-sha256$…", never a plain password
};

struct WebConfig {
    std::string addr = ":8080";  // empty: no plain HTTP listener
    std::string tls_addr;        // empty: no HTTPS listener
};

struct TLSConfig {
    std::string cert = "data/cert.pem";
    std::string key = "data/key.pem";
    bool self_signed = true;
    std::vector<std::string> hosts = {"localhost", "127.0.0.1", "::1"};
};

struct RelayConfig {
    int ping_seconds = 25;
    int max_nodes_per_segment = 256;
    int queue_depth = 512;
};

struct MetricsConfig {
    // Hex SHA-256 of the bearer token that opens /metrics to other addresses
    // than loopback; empty: loopback only. The token itself is never stored.
    std::string token_sha256;
};

struct Config {
    std::string data_dir = "data";
    AuthConfig auth;
    WebConfig web;
    TLSConfig tls;
    std::string public_url;
    RelayConfig relay;
    std::string log_level = "info";
    MetricsConfig metrics;

    // Fills in defaults for empty or non-positive values; cannot fail.
    void Validate();
    // Computes the resolved paths against the folder of the configuration file.
    Error Resolve(std::string_view config_path);
    // The administrator's hash must be present and well formed.
    Error CheckCredentials() const;

    // Absolute (or empty) paths; every file the server opens goes through these.
    const std::string& DataDirPath() const { return data_dir_path_; }
    const std::string& CertPath() const { return cert_path_; }
    const std::string& KeyPath() const { return key_path_; }

private:
    std::string data_dir_path_;
    std::string cert_path_;
    std::string key_path_;
};

// The name of the file that carries the first start's password.
inline constexpr std::string_view kInitialPasswordFile = "initial-admin-password.txt";

Config Defaults();

struct Loaded {
    Config config;
    // Set only when this load created the file; shown once, never logged.
    std::string initial_password;
};

// Reads, completes and resolves the file; creates it on the first start.
Result<Loaded> Load(const std::string& path);

// Writes the record (with its current hash) to `path`, replacing the old file
// in one step; a new file gets 0600, an existing one keeps its permissions.
Error Save(const std::string& path, const Config& cfg);

// The file's text: two-blank indentation, keys in record order, one final newline.
std::string Encode(const Config& cfg);

}  // namespace orblat::config
