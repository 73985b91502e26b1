#pragma once
// Password hashes, tokens and their digests, ids and invitation codes.
// Stateless free functions, safe on any thread. HashPassword and
// VerifyPassword run 210000 PBKDF2 rounds: call them from the worker pool,
// never from an I/O thread.

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orblat::auth {

inline constexpr int kHashIterations = 210000;

Result<std::string> HashPassword(std::string_view password);
bool ValidHash(std::string_view hash);
bool VerifyPassword(std::string_view hash, std::string_view password);

Result<std::string> NewToken(size_t n);
std::string HashToken(std::string_view token);
Result<std::string> NewSegmentID();
Result<std::string> NewInviteCode();
std::string NormalizeInvite(std::string_view text);

// Building blocks shared with other subsystems.
Error RandomBytes(unsigned char* out, size_t n);
std::string Base64Std(std::string_view bytes, bool pad);
std::string Base64URL(std::string_view bytes, bool pad);
// Decodes base64; url=true for the URL-safe alphabet. Padding is accepted only
// when pad=true (and then required). Fails on any other character.
Result<std::string> Base64Decode(std::string_view text, bool url, bool pad);
std::string Sha256(std::string_view data);  // raw 32 bytes
std::string Sha256Hex(std::string_view data);  // 64 lower-case hexadecimal digits
std::string HmacSha256(std::string_view key, std::string_view data);
std::string Pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations, size_t key_len);
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace orblat::auth
