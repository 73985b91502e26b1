#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "auth/password.hpp"
#include "config/config.hpp"
#include "core/files.hpp"
#include "support/temp_dir.hpp"

namespace config = orblat::config;
namespace auth = orblat::auth;
namespace files = orblat::files;
namespace stdfs = std::filesystem;

namespace {

using orblat::testsupport::ModeOf;
using orblat::testsupport::TempDir;

// A valid hash that is cheap to make (the real one runs 210000 rounds).
std::string cheapHash(const std::string& password) {
    const std::string salt = "0123456789abcdef";
    return "pbkdf2-sha256$1000$" + auth::Base64Std(salt, false) + "$" +
           auth::Base64Std(auth::Pbkdf2Sha256(password, salt, 1000, 32), false);
}

}  // namespace

TEST(Config, FileLayoutOfDefaults) {
    EXPECT_EQ(config::Encode(config::Defaults()),
              "{\n"
              "  \"dataDir\": \"data\",\n"
              "  \"auth\": {\n"
              "    \"username\": \"admin\",\n"
              "    \"passwordHash\": \"\"\n"
              "  },\n"
              "  \"web\": {\n"
              "    \"addr\": \":8080\",\n"
              "    \"tlsAddr\": \"\"\n"
              "  },\n"
              "  \"tls\": {\n"
              "    \"cert\": \"data/cert.pem\",\n"
              "    \"key\": \"data/key.pem\",\n"
              "    \"selfSigned\": true,\n"
              "    \"hosts\": [\n"
              "      \"localhost\",\n"
              "      \"127.0.0.1\",\n"
              "      \"::1\"\n"
              "    ]\n"
              "  },\n"
              "  \"publicUrl\": \"\",\n"
              "  \"relay\": {\n"
              "    \"pingSeconds\": 25,\n"
              "    \"maxNodesPerSegment\": 256,\n"
              "    \"queueDepth\": 512\n"
              "  },\n"
              "  \"logLevel\": \"info\",\n"
              "  \"metrics\": {\n"
              "    \"tokenSha256\": \"\"\n"
              "  }\n"
              "}\n");
}

TEST(Config, EmptyObjectGivesDefaults) {
    TempDir d;
    const auto path = d.write("config.json", "{}");
    auto loaded = config::Load(path);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_TRUE(loaded->initial_password.empty());
    const auto& c = loaded->config;
    EXPECT_EQ(config::Encode(c), config::Encode(config::Defaults()));
    EXPECT_EQ(c.web.addr, ":8080");
    EXPECT_EQ(c.DataDirPath(), d.path() + "/data");
    EXPECT_EQ(c.CertPath(), d.path() + "/data/cert.pem");
    EXPECT_EQ(c.KeyPath(), d.path() + "/data/key.pem");
    EXPECT_EQ(c.CheckCredentials().text(), "auth.passwordHash is empty: run with -set-password to set one");
}

TEST(Config, ValuesReadAndCompleted) {
    struct Case {
        const char* name;
        std::string json;
        std::function<void(const config::Config&)> check;
    };
    const Case cases[] = {
        {"tls listener only", R"({"web":{"addr":"","tlsAddr":":8443"}})",
         [](const config::Config& c) {
             EXPECT_EQ(c.web.addr, "");
             EXPECT_EQ(c.web.tls_addr, ":8443");
         }},
        {"no listener at all", R"({"web":{"addr":"","tlsAddr":""}})",
         [](const config::Config& c) {
             EXPECT_EQ(c.web.addr, ":8080");
             EXPECT_EQ(c.web.tls_addr, "");
         }},
        {"both listeners", R"({"web":{"addr":"127.0.0.1:80","tlsAddr":":443"}})",
         [](const config::Config& c) {
             EXPECT_EQ(c.web.addr, "127.0.0.1:80");
             EXPECT_EQ(c.web.tls_addr, ":443");
         }},
        {"relay fixes", R"({"relay":{"pingSeconds":0,"queueDepth":-1}})",
         [](const config::Config& c) {
             EXPECT_EQ(c.relay.ping_seconds, 25);
             EXPECT_EQ(c.relay.queue_depth, 512);
             EXPECT_EQ(c.relay.max_nodes_per_segment, 256);
         }},
        {"relay kept", R"({"relay":{"pingSeconds":10,"maxNodesPerSegment":3,"queueDepth":1e3}})",
         [](const config::Config& c) {
             EXPECT_EQ(c.relay.ping_seconds, 10);
             EXPECT_EQ(c.relay.max_nodes_per_segment, 3);
             EXPECT_EQ(c.relay.queue_depth, 1000);
         }},
        {"public url slashes", R"({"publicUrl":"https://example.org/orb//"})",
         [](const config::Config& c) { EXPECT_EQ(c.public_url, "https://example.org/orb"); }},
        {"empty strings", R"({"dataDir":"","auth":{"username":""},"logLevel":""})",
         [](const config::Config& c) {
             EXPECT_EQ(c.data_dir, "data");
             EXPECT_EQ(c.auth.username, "admin");
             EXPECT_EQ(c.log_level, "info");
         }},
        {"key case and unknown keys",
         R"({"DataDir":"state","AUTH":{"UserName":"root"},"Web":{"TLSADDR":":9443"},"comment":"x","tls":{"extra":1}})",
         [](const config::Config& c) {
             EXPECT_EQ(c.data_dir, "state");
             EXPECT_EQ(c.auth.username, "root");
             EXPECT_EQ(c.web.tls_addr, ":9443");
             EXPECT_EQ(c.web.addr, ":8080");  // left out: keeps its default
         }},
        {"tls values written empty stay empty", R"({"tls":{"cert":"","key":"","selfSigned":false,"hosts":[]}})",
         [](const config::Config& c) {
             EXPECT_EQ(c.tls.cert, "");
             EXPECT_EQ(c.tls.key, "");
             EXPECT_FALSE(c.tls.self_signed);
             EXPECT_TRUE(c.tls.hosts.empty());
             EXPECT_EQ(c.CertPath(), "");
             EXPECT_EQ(c.KeyPath(), "");
         }},
        {"hosts replaced", R"({"tls":{"hosts":["vpn.example.org","10.0.0.1"]}})",
         [](const config::Config& c) {
             EXPECT_EQ(c.tls.hosts, (std::vector<std::string>{"vpn.example.org", "10.0.0.1"}));
         }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TempDir d;
        auto loaded = config::Load(d.write("config.json", tc.json));
        ASSERT_TRUE(loaded) << loaded.error().text();
        tc.check(loaded->config);
    }
}

TEST(Config, ResolveRules) {
    const std::string cwd = stdfs::current_path().string();
    struct Case {
        std::string config_path, data_dir, cert;
        std::string want_data, want_cert;
    };
    const Case cases[] = {
        {"/etc/srv/config.json", "state", "data/cert.pem", "/etc/srv/state", "/etc/srv/data/cert.pem"},
        {"/etc/srv/config.json", "/var/lib/x", "data/cert.pem", "/var/lib/x", "/etc/srv/data/cert.pem"},
        {"/etc/srv/config.json", "../state/./x/", "/etc/ssl/c.pem", "/etc/state/x", "/etc/ssl/c.pem"},
        {"/etc/srv/config.json", "", "", "", ""},
        {"config.json", "data", "c.pem", cwd + "/data", cwd + "/c.pem"},
        {"sub/dir/config.json", ".", "../c.pem", cwd + "/sub/dir", cwd + "/sub/c.pem"},
    };
    for (const auto& tc : cases) {
        config::Config c;
        c.data_dir = tc.data_dir;
        c.tls.cert = tc.cert;
        ASSERT_FALSE(c.Resolve(tc.config_path));
        EXPECT_EQ(c.DataDirPath(), tc.want_data) << tc.config_path << " " << tc.data_dir;
        EXPECT_EQ(c.CertPath(), tc.want_cert) << tc.config_path << " " << tc.cert;
    }
}

TEST(Config, CheckCredentials) {
    config::Config c;
    c.auth.password_hash.set("hunter2");
    EXPECT_EQ(c.CheckCredentials().text(),
              "auth.passwordHash is not a pbkdf2-sha256 hash: it must be set with -set-password, not typed in as plain "
              "text");
    c.auth.password_hash.set(cheapHash("hunter2"));
    EXPECT_FALSE(c.CheckCredentials());
}

TEST(Config, PlainPasswordInFileIsRefused) {
    TempDir d;
    auto loaded = config::Load(d.write("config.json", R"({"auth":{"passwordHash":"correct horse"}})"));
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_NE(loaded->config.CheckCredentials().text().find("not a pbkdf2-sha256 hash"), std::string::npos);
}

TEST(Config, FirstStartCreatesBothFiles) {
    TempDir d;
    const auto path = d.path() + "/etc/orb/config.json";  // folders do not exist yet
    auto loaded = config::Load(path);
    ASSERT_TRUE(loaded) << loaded.error().text();
    const auto& password = loaded->initial_password;
    ASSERT_EQ(password.size(), 20u);
    for (char ch : password) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << password;

    EXPECT_EQ(ModeOf(path), 0600u);
    const auto pw_path = d.path() + "/etc/orb/data/initial-admin-password.txt";
    EXPECT_EQ(loaded->config.DataDirPath(), d.path() + "/etc/orb/data");
    EXPECT_EQ(ModeOf(pw_path), 0600u);
    EXPECT_EQ(*files::ReadFile(pw_path), password + "\n");

    const auto hash = loaded->config.auth.password_hash.get();
    EXPECT_FALSE(loaded->config.CheckCredentials());
    EXPECT_TRUE(auth::VerifyPassword(hash, password));
    EXPECT_EQ(config::Encode(loaded->config), *files::ReadFile(path));

    // The second start reads what the first wrote and hands out no password.
    auto again = config::Load(path);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(again->initial_password.empty());
    EXPECT_EQ(again->config.auth.password_hash.get(), hash);

    // Another first start draws another password.
    TempDir d2;
    auto other = config::Load(d2.path() + "/config.json");
    ASSERT_TRUE(other);
    EXPECT_NE(other->initial_password, password);
}

TEST(Config, SaveReplacesAndKeepsPermissions) {
    TempDir d;
    const auto path = d.path() + "/new/config.json";
    config::Config c;
    c.auth.password_hash.set(cheapHash("a"));
    ASSERT_FALSE(config::Save(path, c));
    EXPECT_EQ(ModeOf(path), 0600u);

    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    c.auth.password_hash.set(cheapHash("b"));
    c.web.tls_addr = ":8443";
    ASSERT_FALSE(config::Save(path, c));
    EXPECT_EQ(ModeOf(path), 0640u);
    auto loaded = config::Load(path);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->config.auth.password_hash.get(), cheapHash("b"));
    EXPECT_EQ(loaded->config.web.tls_addr, ":8443");
    EXPECT_EQ(std::distance(stdfs::directory_iterator(d.path() + "/new"), stdfs::directory_iterator()), 1);

    // A folder that cannot be made is the save's error.
    d.write("file", "x");
    const auto e = config::Save(d.path() + "/file/config.json", c);
    EXPECT_EQ(e.text(), "mkdir " + d.path() + "/file: not a directory");
}

TEST(Config, ReadAndParseErrors) {
    TempDir d;
    // A directory where the file should be cannot be read.
    auto dir = config::Load(d.path());
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().text(), "reading " + d.path() + ": read " + d.path() + ": is a directory");

    const std::string bad[] = {
        "{",
        "",
        R"({"relay":{"pingSeconds":1.5}})",
        R"({"relay":{"queueDepth":"12"}})",
        R"({"dataDir":5})",
        R"({"tls":{"hosts":"localhost"}})",
        R"({"web":[]})",
        R"({"auth":{"passwordHash":false}})",
        "[]",
        "{} {}",
    };
    for (const auto& text : bad) {
        const auto path = d.write("config.json", text);
        auto loaded = config::Load(path);
        ASSERT_FALSE(loaded) << text;
        const auto& msg = loaded.error().text();
        EXPECT_EQ(msg.rfind("parsing " + path + ": ", 0), 0u) << msg;
        EXPECT_GT(msg.size(), ("parsing " + path + ": ").size()) << msg;
    }
}

TEST(Config, HashChangesWhileRead) {
    config::Config c;
    const std::string a = cheapHash("a"), b = cheapHash("b");
    c.auth.password_hash.set(a);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                const auto h = c.auth.password_hash.get();
                if (h != a && h != b) ++torn;
            }
        });
    }
    for (int i = 0; i < 2000; ++i) c.auth.password_hash.set(i % 2 ? a : b);
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn, 0);
    const config::Config copy = c;  // a copy is a snapshot
    EXPECT_EQ(copy.auth.password_hash.get(), c.auth.password_hash.get());
}
