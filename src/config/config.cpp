/*
 * Loads, completes, resolves and saves the server's JSON configuration. Load decodes each known
 * section into a default-built Config, then applies Validate and Resolve, which makes relative
 * paths absolute against the file's own folder. A missing file instead goes through firstStart,
 * which makes a random administrator password, saves only its hash and leaves the password in a
 * file in the data folder. Save and Encode go through toJSON, which writes every field, so a saved
 * file holds each key.
 */
#include "config/config.hpp"

#include <filesystem>
#include <system_error>

#include "auth/password.hpp"
#include "core/files.hpp"
#include "core/json.hpp"

namespace orblat::config {

namespace {

namespace bj = boost::json;

// No 0/O, 1/l/I: the password is read off a screen and typed by hand.
constexpr std::string_view kPasswordAlphabet = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr size_t kPasswordLength = 20;  // about 116 bits

Result<std::string> newInitialPassword() {
    // Rejection sampling keeps every letter equally likely.
    const unsigned limit = 256 - 256 % kPasswordAlphabet.size();
    std::string out;
    while (out.size() < kPasswordLength) {
        unsigned char buf[32];
        if (auto e = auth::RandomBytes(buf, sizeof buf)) return e;
        for (unsigned char b : buf) {
            // Once 20 letters are taken, the rest of the batch is skipped. A 32-byte batch keeps
            // 28 bytes on average, so one batch usually suffices.
            if (b >= limit || out.size() == kPasswordLength) continue;
            out.push_back(kPasswordAlphabet[b % kPasswordAlphabet.size()]);
        }
    }
    return out;
}

// Like a lexical clean: "." and ".." folded, no trailing slash except for "/".
std::string cleanPath(const std::filesystem::path& p) {
    // For example "a/./b/../c/" becomes "a/c", and an empty path becomes ".".
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s.empty() ? "." : s;
}

std::string resolveAgainst(const std::string& base, const std::string& value) {
    // An empty value stays empty, so an unset path stays unset. An absolute value is returned
    // uncleaned. A relative one such as "../certs/x.pem" against "/etc/orb" becomes
    // "/etc/certs/x.pem".
    if (value.empty()) return "";
    if (value.front() == '/') return value;
    return cleanPath(std::filesystem::path(base) / value);
}

Error decode(const bj::object& o, Config& c) {
    if (auto e = json::Read(o, "dataDir", c.data_dir)) return e;

    // g is reused for every section, and a section is decoded only when ReadObject leaves it
    // non-null. The first failing field stops its section and is wrapped with the section's name.
    const bj::object* g = nullptr;
    if (auto e = json::ReadObject(o, "auth", g)) return e;
    if (g) {
        // SharedHash offers no reference, so the hash goes through a local string that starts as
        // the current value and is stored back with set.
        std::string hash = c.auth.password_hash.get();
        Error e = json::Read(*g, "username", c.auth.username);
        if (!e) e = json::Read(*g, "passwordHash", hash);
        if (e) return e.wrap("field auth");
        c.auth.password_hash.set(std::move(hash));
    }

    if (auto e = json::ReadObject(o, "web", g)) return e;
    if (g) {
        Error e = json::Read(*g, "addr", c.web.addr);
        if (!e) e = json::Read(*g, "tlsAddr", c.web.tls_addr);
        if (e) return e.wrap("field web");
    }

    if (auto e = json::ReadObject(o, "tls", g)) return e;
    if (g) {
        Error e = json::Read(*g, "cert", c.tls.cert);
        if (!e) e = json::Read(*g, "key", c.tls.key);
        if (!e) e = json::Read(*g, "selfSigned", c.tls.self_signed);
        if (!e) e = json::Read(*g, "hosts", c.tls.hosts);
        if (e) return e.wrap("field tls");
    }

    if (auto e = json::Read(o, "publicUrl", c.public_url)) return e;

    if (auto e = json::ReadObject(o, "relay", g)) return e;
    if (g) {
        Error e = json::Read(*g, "pingSeconds", c.relay.ping_seconds);
        if (!e) e = json::Read(*g, "maxNodesPerSegment", c.relay.max_nodes_per_segment);
        if (!e) e = json::Read(*g, "queueDepth", c.relay.queue_depth);
        if (e) return e.wrap("field relay");
    }

    if (auto e = json::Read(o, "logLevel", c.log_level)) return e;

    if (auto e = json::ReadObject(o, "metrics", g)) return e;
    if (g) {
        if (auto e = json::Read(*g, "tokenSha256", c.metrics.token_sha256)) return e.wrap("field metrics");
    }
    return {};
}

// boost::json::object keeps insertion order, so keys appear in the order assigned here, which
// follows the record's fields.
bj::object toJSON(const Config& c) {
    bj::object o;
    o["dataDir"] = c.data_dir;
    bj::object a;
    a["username"] = c.auth.username;
    // get takes a snapshot under the holder's lock, so a concurrent password change yields either
    // the old or the new hash whole.
    a["passwordHash"] = c.auth.password_hash.get();
    o["auth"] = std::move(a);
    bj::object w;
    w["addr"] = c.web.addr;
    w["tlsAddr"] = c.web.tls_addr;
    o["web"] = std::move(w);
    bj::object t;
    t["cert"] = c.tls.cert;
    t["key"] = c.tls.key;
    t["selfSigned"] = c.tls.self_signed;
    bj::array hosts;
    for (const auto& h : c.tls.hosts) hosts.emplace_back(h);
    t["hosts"] = std::move(hosts);
    o["tls"] = std::move(t);
    o["publicUrl"] = c.public_url;
    bj::object r;
    r["pingSeconds"] = c.relay.ping_seconds;
    r["maxNodesPerSegment"] = c.relay.max_nodes_per_segment;
    r["queueDepth"] = c.relay.queue_depth;
    o["relay"] = std::move(r);
    o["logLevel"] = c.log_level;
    bj::object m;
    m["tokenSha256"] = c.metrics.token_sha256;
    o["metrics"] = std::move(m);
    return o;
}

Result<Loaded> firstStart(const std::string& path) {
    Loaded out{Defaults(), {}};
    auto password = newInitialPassword();
    if (!password) return password.error();
    auto hash = auth::HashPassword(*password);
    if (!hash) return hash.error();
    out.config.auth.password_hash.set(std::move(*hash));
    // Only the hash reaches the file. Save needs just the given path, while Resolve must run
    // before DataDirPath can locate the password file.
    if (auto e = Save(path, out.config)) return e;
    if (auto e = out.config.Resolve(path)) return e;
    // Failures here are not fatal: opening the database reports a missing
    // folder, and the caller shows the password in the start-up warning.
    const auto& dir = out.config.DataDirPath();
    (void)files::MakeDirs(dir, 0755);
    (void)files::WriteAtomic(dir + "/" + std::string(kInitialPasswordFile), *password + "\n", 0600, false);
    out.initial_password = std::move(*password);
    return out;
}

}  // namespace

Config Defaults() { return Config{}; }

void Config::Validate() {
    const Config d;
    // d is default-built, so each empty or non-positive field takes its default from the struct's
    // initializers.
    if (data_dir.empty()) data_dir = d.data_dir;
    if (auth.username.empty()) auth.username = d.auth.username;
    // Plain HTTP is filled in only when both listeners are empty, so tlsAddr set with addr empty
    // runs HTTPS alone.
    if (web.addr.empty() && web.tls_addr.empty()) web.addr = d.web.addr;
    if (log_level.empty()) log_level = d.log_level;
    if (relay.ping_seconds <= 0) relay.ping_seconds = d.relay.ping_seconds;
    if (relay.max_nodes_per_segment <= 0) relay.max_nodes_per_segment = d.relay.max_nodes_per_segment;
    if (relay.queue_depth <= 0) relay.queue_depth = d.relay.queue_depth;
    while (!public_url.empty() && public_url.back() == '/') public_url.pop_back();
}

Error Config::Resolve(std::string_view config_path) {
    // For "orb.json" the parent is empty and becomes "."; run from /srv, the base is then "/srv",
    // and dataDir "data" resolves to "/srv/data".
    std::filesystem::path dir = std::filesystem::path(config_path).parent_path();
    if (dir.empty()) dir = ".";
    if (dir.is_relative()) {
        std::error_code ec;
        const auto cwd = std::filesystem::current_path(ec);
        if (ec) return Error::New("resolving " + dir.string() + ": " + ec.message());
        dir = cwd / dir;
    }
    const std::string base = cleanPath(dir);
    data_dir_path_ = resolveAgainst(base, data_dir);
    cert_path_ = resolveAgainst(base, tls.cert);
    key_path_ = resolveAgainst(base, tls.key);
    return {};
}

Error Config::CheckCredentials() const {
    const std::string hash = auth.password_hash.get();
    // Load does not call this check.
    if (hash.empty()) return Error::New("auth.passwordHash is empty: run with -set-password to set one");
    if (!auth::ValidHash(hash)) {
        return Error::New(
            "auth.passwordHash is not a pbkdf2-sha256 hash: it must be set with -set-password, not typed in as plain "
            "text");
    }
    return {};
}

std::string Encode(const Config& cfg) { return json::EncodeIndent(toJSON(cfg)) + "\n"; }

Error Save(const std::string& path, const Config& cfg) {
    const std::string dir = std::filesystem::path(path).parent_path().string();
    if (!dir.empty() && dir != ".") {
        if (auto e = files::MakeDirs(dir, 0755)) return e;
    }
    // Through a renamed temporary: a crash mid-write must not leave the only
    // copy of the administrator's hash truncated.
    return files::WriteAtomic(path, Encode(cfg), 0600, true);
}

Result<Loaded> Load(const std::string& path) {
    auto text = files::ReadFile(path);
    if (!text) {
        // Only a missing file, matched by identity, starts fresh; other read failures such as
        // denied access are returned with the path.
        if (text.error().is(files::ErrNotExist())) return firstStart(path);
        return text.error().wrap("reading " + path);
    }
    Loaded out{Defaults(), {}};
    auto value = json::Parse(*text);
    if (!value) return value.error().wrap("parsing " + path);
    // A JSON value that is not an object, such as an array or a number, is refused before decode.
    if (!value->is_object()) return Error::New("json: the configuration is not an object").wrap("parsing " + path);
    if (auto e = decode(value->get_object(), out.config)) return e.wrap("parsing " + path);
    // Validate runs before Resolve so that an emptied dataDir, reset to "data", is resolved too.
    out.config.Validate();
    if (auto e = out.config.Resolve(path)) return e;
    return out;
}

}  // namespace orblat::config
