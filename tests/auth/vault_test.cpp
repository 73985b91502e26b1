#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "auth/password.hpp"
#include "auth/vault.hpp"
#include "core/files.hpp"
#include "support/temp_dir.hpp"

namespace auth = orblat::auth;
namespace files = orblat::files;
namespace stdfs = std::filesystem;

namespace {

using orblat::testsupport::ModeOf;
using orblat::testsupport::TempDir;

}  // namespace

TEST(Vault, RoundTripAndKeyFile) {
    TempDir d;
    auth::Vault v(d.file("secrets.key"));
    const std::string passwords[] = {"p", "correct horse battery staple", "пароль ✓", std::string("a\0b", 3),
                                     std::string(5000, 'x')};
    std::vector<std::string> sealed;
    for (const auto& p : passwords) {
        auto s = v.Seal(p);
        ASSERT_TRUE(s) << s.error().text();
        // nonce + text + tag, in padded base64
        EXPECT_EQ(s->size(), (12 + p.size() + 16 + 2) / 3 * 4);
        auto o = v.Open(*s);
        ASSERT_TRUE(o) << o.error().text();
        EXPECT_EQ(*o, p);
        sealed.push_back(*s);
    }

    const auto text = *files::ReadFile(d.file("secrets.key"));
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(auth::Base64Decode(text, false, true)->size(), 32u);
    EXPECT_EQ(ModeOf(d.file("secrets.key")), 0600u);
    EXPECT_EQ(std::distance(stdfs::directory_iterator(d.path()), stdfs::directory_iterator()), 1);

    // Another vault on the same file opens what the first sealed.
    auth::Vault again(d.file("secrets.key"));
    for (size_t i = 0; i < sealed.size(); ++i) EXPECT_EQ(*again.Open(sealed[i]), passwords[i]);
}

TEST(Vault, FreshNonces) {
    TempDir d;
    auth::Vault v(d.file("secrets.key"));
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto s = v.Seal("same password");
        ASSERT_TRUE(s);
        EXPECT_TRUE(seen.insert(*s).second);
        EXPECT_EQ(*v.Open(*s), "same password");
    }
}

TEST(Vault, EmptyTextsTouchNothing) {
    TempDir d;
    auth::Vault v(d.file("secrets.key"));
    EXPECT_EQ(*v.Seal(""), "");
    EXPECT_EQ(*v.Open(""), "");
    EXPECT_FALSE(stdfs::exists(d.file("secrets.key")));
}

TEST(Vault, BadSealedTexts) {
    TempDir d;
    auth::Vault v(d.file("secrets.key"));
    const auto good = *v.Seal("secret");
    auto raw = *auth::Base64Decode(good, false, true);

    std::string flipped_body = raw, flipped_nonce = raw, flipped_tag = raw;
    flipped_body[14] ^= 1;
    flipped_nonce[0] ^= 0x80;
    flipped_tag.back() ^= 1;
    struct Case {
        std::string sealed;
        std::string want;
    };
    const std::string different = "auth: this secret was encrypted with a different key";
    const Case cases[] = {
        {auth::Base64Std(flipped_body, true), different},
        {auth::Base64Std(flipped_nonce, true), different},
        {auth::Base64Std(flipped_tag, true), different},
        {auth::Base64Std(raw.substr(0, raw.size() - 1), true), different},
        {auth::Base64Std(raw.substr(0, 20), true), different},  // shorter than nonce and tag
        {auth::Base64Std(std::string(10, 'x'), true), "auth: the stored secret is too short to be one"},
        {"not base64 at all!", "illegal base64 data: bad length"},
        {"@@@@", "illegal base64 data"},
    };
    for (const auto& c : cases) {
        auto o = v.Open(c.sealed);
        ASSERT_FALSE(o) << c.sealed;
        EXPECT_EQ(o.error().text(), c.want) << c.sealed;
    }
    // Line breaks inside a sealed text are ignored as the decoder does.
    EXPECT_EQ(*v.Open(good.substr(0, 10) + "\r\n" + good.substr(10)), "secret");
}

TEST(Vault, ReplacedKeyFile) {
    TempDir d;
    std::string sealed;
    {
        auth::Vault v(d.file("secrets.key"));
        sealed = *v.Seal("secret");
    }
    stdfs::remove(d.file("secrets.key"));
    auth::Vault fresh(d.file("secrets.key"));
    ASSERT_TRUE(fresh.Seal("other"));  // makes a new key
    auto o = fresh.Open(sealed);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().text(), "auth: this secret was encrypted with a different key");
}

TEST(Vault, KeyFileThatIsNotAKey) {
    std::string key32(32, '\x07');
    const std::string bad[] = {
        auth::Base64Std(std::string(31, 'k'), true),
        auth::Base64Std(std::string(33, 'k'), true),
        "random text, not a key",
        auth::Base64Std(key32, false).substr(0, 43),  // unpadded
        "",
    };
    for (const auto& content : bad) {
        TempDir d;
        d.write("secrets.key", content);
        auth::Vault v(d.file("secrets.key"));
        const std::string want = "the key file " + d.file("secrets.key") + " is not a key";
        // The failure is kept: every call fails the same way.
        for (int i = 0; i < 2; ++i) {
            auto s = v.Seal("x");
            ASSERT_FALSE(s) << content;
            EXPECT_EQ(s.error().text(), want);
            auto o = v.Open("AAAA");
            ASSERT_FALSE(o);
            EXPECT_EQ(o.error().text(), want);
        }
        d.write("secrets.key", auth::Base64Std(key32, true));  // no retry until restart
        EXPECT_FALSE(v.Seal("x"));
        EXPECT_EQ(*files::ReadFile(d.file("secrets.key")), auth::Base64Std(key32, true));
    }

    // A final line end is no harm; the key in it is used.
    TempDir d;
    d.write("secrets.key", auth::Base64Std(key32, true) + "\n");
    auth::Vault a(d.file("secrets.key"));
    auto s = a.Seal("x");
    ASSERT_TRUE(s) << s.error().text();
    TempDir d2;
    d2.write("secrets.key", auth::Base64Std(key32, true));
    auth::Vault b(d2.file("secrets.key"));
    EXPECT_EQ(*b.Open(*s), "x");
}

TEST(Vault, UnreadableKeyFile) {
    TempDir d;
    stdfs::create_directory(d.file("secrets.key"));  // a directory where the key belongs
    auth::Vault v(d.file("secrets.key"));
    auto s = v.Seal("x");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "read " + d.file("secrets.key") + ": is a directory");
}

TEST(Vault, ConcurrentFirstUseMakesOneKey) {
    TempDir d;
    constexpr int kThreads = 16;
    // Separate vaults race on the file; threads on one shared vault race on its once-guard.
    std::vector<std::unique_ptr<auth::Vault>> own;
    for (int i = 0; i < kThreads; ++i) own.push_back(std::make_unique<auth::Vault>(d.file("secrets.key")));
    auth::Vault shared(d.file("secrets.key"));
    std::vector<std::string> sealed(2 * kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] { sealed[i] = own[i]->Seal("pw" + std::to_string(i)).value(); });
        threads.emplace_back([&, i] { sealed[kThreads + i] = shared.Seal("pw" + std::to_string(i)).value(); });
    }
    for (auto& t : threads) t.join();

    auth::Vault reader(d.file("secrets.key"));
    for (int i = 0; i < 2 * kThreads; ++i) {
        auto o = reader.Open(sealed[i]);
        ASSERT_TRUE(o) << i << ": " << o.error().text();
        EXPECT_EQ(*o, "pw" + std::to_string(i % kThreads));
    }
    EXPECT_EQ(ModeOf(d.file("secrets.key")), 0600u);
    // No temporary files are left behind by the losers.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(d.path()), stdfs::directory_iterator()), 1);
}

TEST(Vault, ConcurrentProcessesMakeOneKey) {
    TempDir d;
    constexpr int kProcs = 8;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcs; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            auth::Vault v(d.file("secrets.key"));
            auto s = v.Seal("from child");
            const std::string line = (s ? *s : "ERR") + "\n";
            (void)!::write(fds[1], line.data(), line.size());
            ::_exit(s ? 0 : 1);
        }
        pids.push_back(pid);
    }
    ::close(fds[1]);
    for (pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);

    auth::Vault reader(d.file("secrets.key"));
    int lines = 0;
    for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1, ++lines) {
        auto o = reader.Open(all.substr(at, nl - at));
        ASSERT_TRUE(o) << o.error().text();
        EXPECT_EQ(*o, "from child");
    }
    EXPECT_EQ(lines, kProcs);
}
