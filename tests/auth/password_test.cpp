#include <gtest/gtest.h>

#include "auth/password.hpp"
#include "core/strings.hpp"

namespace auth = orblat::auth;

TEST(Password, HashAndVerify) {
    EXPECT_EQ(auth::HashPassword("").error().text(), "auth: empty password");
    auto a = auth::HashPassword(" ");
    auto b = auth::HashPassword(" ");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);  // fresh salt each time
    EXPECT_TRUE(auth::VerifyPassword(*a, " "));
    EXPECT_TRUE(auth::VerifyPassword(*b, " "));
    EXPECT_FALSE(auth::VerifyPassword(*a, "  "));
    EXPECT_FALSE(auth::VerifyPassword("", " "));
    const auto parts = std::string(*a);
    EXPECT_EQ(parts.rfind("pbkdf2-sha256$210000$", 0), 0u);
    // 16-byte salt -> 22 characters, 32-byte key -> 43 characters
    EXPECT_EQ(parts.size(), std::string("pbkdf2-sha256$210000$").size() + 22 + 1 + 43);
}

TEST(Password, KnownVector) {
    // RFC 7914 section 11 test vector for PBKDF2-HMAC-SHA256 (c = 1, dkLen = 64), first 32 bytes.
    const auto key = auth::Pbkdf2Sha256("passwd", "salt", 1, 32);
    const unsigned char want[] = {0x55, 0xac, 0x04, 0x6e, 0x56, 0xe3, 0x08, 0x9f, 0xec, 0x16, 0x91,
                                  0xc2, 0x25, 0x44, 0xb6, 0x05, 0xf9, 0x41, 0x85, 0x21, 0x6d, 0xde,
                                  0x04, 0x65, 0xe6, 0x8b, 0x9d, 0x57, 0xc2, 0x0d, 0xac, 0xbc};
    EXPECT_EQ(key, std::string(reinterpret_cast<const char*>(want), sizeof want));
    // A stored hash with another (lower) iteration count keeps verifying.
    const auto k1000 = auth::Pbkdf2Sha256("secret", "0123456789abcdef", 1000, 32);
    const auto hash = "pbkdf2-sha256$1000$" + auth::Base64Std("0123456789abcdef", false) + "$" + auth::Base64Std(k1000, false);
    EXPECT_TRUE(auth::VerifyPassword(hash, "secret"));
    // A longer key is used at its stored length.
    const auto k64 = auth::Pbkdf2Sha256("secret", "salt", 1000, 64);
    EXPECT_TRUE(auth::VerifyPassword("pbkdf2-sha256$1000$" + auth::Base64Std("salt", false) + "$" + auth::Base64Std(k64, false), "secret"));
}

TEST(Password, EmptySaltOrShortKeyNeverVerifies) {
    // Such hashes would let any password, or one of a few guesses, through.
    const std::string salt = auth::Base64Std("salt", false);
    const auto k16 = auth::Pbkdf2Sha256("secret", "salt", 1000, 16);
    const auto k1 = auth::Pbkdf2Sha256("secret", "salt", 1000, 1);
    const auto nosalt = auth::Pbkdf2Sha256("secret", "", 1000, 32);
    const std::string cases[] = {
        "pbkdf2-sha256$1000$$",
        "pbkdf2-sha256$1000$" + salt + "$",
        "pbkdf2-sha256$1000$$" + auth::Base64Std(nosalt, false),
        "pbkdf2-sha256$1000$" + salt + "$" + auth::Base64Std(k16, false),
        "pbkdf2-sha256$1000$" + salt + "$" + auth::Base64Std(k1, false),
    };
    for (const auto& hash : cases) {
        EXPECT_FALSE(auth::ValidHash(hash)) << hash;
        EXPECT_FALSE(auth::VerifyPassword(hash, "secret")) << hash;
        EXPECT_FALSE(auth::VerifyPassword(hash, "")) << hash;
        EXPECT_FALSE(auth::VerifyPassword(hash, "anything")) << hash;
    }
}

TEST(Password, ValidHashShapes) {
    const std::string salt = auth::Base64Std("0123456789abcdef", false);
    const std::string key = auth::Base64Std(std::string(32, 'k'), false);
    struct Case { std::string hash; bool valid; };
    const Case cases[] = {
        {"pbkdf2-sha256$1000$" + salt + "$" + key, true},
        {"pbkdf2-sha256$999$" + salt + "$" + key, false},
        {"pbkdf2-sha256$1000$" + salt + "$" + key + "$x", false},
        {"pbkdf2-sha1$1000$" + salt + "$" + key, false},
        {"pbkdf2-sha256$1000$" + auth::Base64Std("0123456789abcdef", true) + "$" + key, false},  // padded
        {"pbkdf2-sha256$1000$ab-_$" + key, false},                                              // URL alphabet
        {"pbkdf2-sha256$abc$" + salt + "$" + key, false},
        {"hunter2", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(auth::ValidHash(c.hash), c.valid) << c.hash;
}

TEST(Tokens, ShapesAndDigests) {
    auto t32 = auth::NewToken(32);
    auto t24 = auth::NewToken(24);
    ASSERT_TRUE(t32 && t24);
    EXPECT_EQ(t32->size(), 43u);
    EXPECT_EQ(t24->size(), 32u);
    for (char c : *t32) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
    EXPECT_EQ(auth::HashToken("abc"), auth::HashToken("abc"));
    EXPECT_EQ(auth::HashToken("abc").size(), 43u);
    // SHA-256("abc") in URL-safe base64 without padding
    EXPECT_EQ(auth::HashToken("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
    auto id = auth::NewSegmentID();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 16u);
    for (char c : *id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

TEST(Invites, CodeShapeAndNormalisation) {
    for (int i = 0; i < 50; ++i) {
        auto code = auth::NewInviteCode();
        ASSERT_TRUE(code);
        ASSERT_EQ(code->size(), 18u);
        EXPECT_EQ(code->substr(0, 4), "ORB-");
        EXPECT_EQ((*code)[8], '-');
        EXPECT_EQ((*code)[13], '-');
        const auto norm = auth::NormalizeInvite(*code);
        EXPECT_EQ(norm.size(), 12u);
        EXPECT_EQ(auth::NormalizeInvite("  " + orblat::str::lower(*code) + " "), norm);
    }
    struct Case { std::string in, want; };
    const Case cases[] = {
        {"ORB-ABCD-EFGH-JKMN", "ABCDEFGHJKMN"},
        {" orb-abcd-efgh-jkmn ", "ABCDEFGHJKMN"},
        {"abcdefghjkmn", "ABCDEFGHJKMN"},
        {"orb abcd efgh jkmn", "ABCDEFGHJKMN"},
        {"I L O U", "110V"},
        {"", ""},
        {"ORB", ""},
        {"Ωrb-12", "RB12"},
    };
    for (const auto& c : cases) EXPECT_EQ(auth::NormalizeInvite(c.in), c.want) << c.in;
}
