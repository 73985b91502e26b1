/*
 * Turns passwords into '$'-joined strings of scheme, rounds, salt and PBKDF2-SHA256 key, and
 * checks them again; ValidHash and VerifyPassword share parse_hash, so both accept the same
 * shapes. A local base64 codec, in standard and URL-safe alphabets, encodes salts, keys, tokens
 * and digests, and its decoder is strict, so each text has one decoding. Ids, tokens, salts and
 * invitation codes all draw on RandomBytes.
 */
#include "auth/password.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

#include "core/strings.hpp"

namespace orblat::auth {

namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Thirty-two symbols, so a byte masked to five bits picks each one equally often; I, L, O and U
// are absent, and NormalizeInvite maps them to what they are misread for.
constexpr std::string_view kInviteAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Each group of three bytes becomes four six-bit symbols, high bits first; a tail of one or two
// bytes gives two or three symbols, padded with '=' to four when pad is set. Example: "A" (0x41)
// gives "QQ", or "QQ==" padded.
std::string encode64(std::string_view in, std::string_view alphabet, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
    for (; i + 3 <= in.size(); i += 3) {
        const unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    const size_t rest = in.size() - i;
    if (rest == 1) {
        const unsigned v = b(i) << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (pad) out += "==";
    } else if (rest == 2) {
        const unsigned v = (b(i) << 16) | (b(i + 1) << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        if (pad) out.push_back('=');
    }
    return out;
}

constexpr size_t kMinKeyBytes = 32;

struct Parsed {
    int iterations = 0;
    std::string salt;
    std::string key;
};

// The shape checks shared by ValidHash and VerifyPassword.
bool parse_hash(std::string_view hash, Parsed& out) {
    const auto fields = str::split(hash, '$');
    if (fields.size() != 4 || fields[0] != kScheme) return false;
    const auto digits = fields[1];
    // Ten digits at most keeps n inside long long, and the range check then makes the cast to int
    // exact.
    if (digits.empty() || digits.size() > 10) return false;
    long long n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n < 1000 || n > 2147483647) return false;
    // Standard alphabet, unpadded, as HashPassword writes them; a '=' here fails to decode.
    auto salt = Base64Decode(fields[2], false, false);
    auto key = Base64Decode(fields[3], false, false);
    if (!salt || !key) return false;
    // An empty salt or a short key would make any password (or a guessable
    // few) match: "pbkdf2-sha256$1000$$" compares two empty keys. A stored key
    // is at least one whole SHA-256 block.
    if (salt->empty() || key->size() < kMinKeyBytes) return false;
    out.iterations = static_cast<int>(n);
    out.salt = std::move(*salt);
    out.key = std::move(*key);
    return true;
}

}  // namespace

// Zero bytes asks nothing of OpenSSL; any RAND_bytes result other than 1 becomes an error, and out
// must then not be used.
Error RandomBytes(unsigned char* out, size_t n) {
    if (n == 0) return {};
    if (RAND_bytes(out, static_cast<int>(n)) != 1) return Error::New("the system's random source failed");
    return {};
}

std::string Base64Std(std::string_view bytes, bool pad) { return encode64(bytes, kStdAlphabet, pad); }
std::string Base64URL(std::string_view bytes, bool pad) { return encode64(bytes, kURLAlphabet, pad); }

// The reverse table is rebuilt on each call with -1 for every byte outside the chosen alphabet, so
// a symbol of the other alphabet, whitespace, or '=' when pad is false is rejected.
Result<std::string> Base64Decode(std::string_view text, bool url, bool pad) {
    const auto alphabet = url ? kURLAlphabet : kStdAlphabet;
    std::array<int, 256> rev;
    rev.fill(-1);
    for (size_t i = 0; i < alphabet.size(); ++i) rev[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    size_t padding = 0;
    if (pad) {
        if (text.size() % 4 != 0) return Error::New("illegal base64 data: bad length");
        // At most two '=' are stripped; a third stays in text and then fails as an illegal symbol.
        while (!text.empty() && text.back() == '=' && padding < 2) {
            text.remove_suffix(1);
            ++padding;
        }
    }
    // One leftover symbol carries only six bits, less than a byte, so no valid encoding ends that
    // way.
    if (text.size() % 4 == 1) return Error::New("illegal base64 data: bad length");
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    // Each symbol adds six bits to acc, and whenever eight are ready the top byte is emitted.
    // "QQ": acc is 1040 after two symbols, 1040 >> 4 = 65 ('A') is emitted, and 4 zero bits
    // remain. Only acc's low bits are read, so its unsigned wraparound does not change the output.
    for (char c : text) {
        const int v = rev[static_cast<unsigned char>(c)];
        if (v < 0) return Error::New("illegal base64 data");
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Left-over bits must be zero, as a strict decoder demands.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Error::New("illegal base64 data: trailing bits");
    if (pad && padding > 0 && (text.size() % 4) + padding != 4) return Error::New("illegal base64 data: bad padding");
    return out;
}

std::string Sha256(std::string_view data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), md, &len);
    return std::string(reinterpret_cast<char*>(md), len);
}

std::string Pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations, size_t key_len) {
    std::string key(key_len, '\0');
    // OpenSSL's PBKDF2 is RFC 8018 with HMAC-SHA-256 as the PRF.
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                      EVP_sha256(), static_cast<int>(key_len), reinterpret_cast<unsigned char*>(key.data()));
    return key;
}

// Unequal lengths return at once, so timing can show only the length; equal lengths are checked
// over every byte with no early exit.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char acc = 0;
    for (size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
    return acc == 0;
}

// The 16-byte salt and 32-byte key encode unpadded to 22 and 43 symbols after
// "pbkdf2-sha256$210000$". An empty password is refused.
Result<std::string> HashPassword(std::string_view password) {
    if (password.empty()) return Error::New("auth: empty password");
    unsigned char salt[16];
    if (auto e = RandomBytes(salt, sizeof salt)) return e.wrap("auth: reading random salt");
    const std::string_view salt_view(reinterpret_cast<char*>(salt), sizeof salt);
    const auto key = Pbkdf2Sha256(password, salt_view, kHashIterations, 32);
    return std::string(kScheme) + "$" + std::to_string(kHashIterations) + "$" + Base64Std(salt_view, false) + "$" +
           Base64Std(key, false);
}

bool ValidHash(std::string_view hash) {
    Parsed p;
    return parse_hash(hash, p);
}

bool VerifyPassword(std::string_view hash, std::string_view password) {
    Parsed p;
    if (!parse_hash(hash, p)) return false;
    // Derived with the stored rounds and at the stored key's length, so hashes with more rounds or
    // longer keys still verify.
    const auto derived = Pbkdf2Sha256(password, p.salt, p.iterations, p.key.size());
    return ConstantTimeEqual(derived, p.key);
}

// n random bytes as unpadded URL-safe base64: n = 32 gives 43 symbols.
Result<std::string> NewToken(size_t n) {
    std::string buf(n, '\0');
    if (auto e = RandomBytes(reinterpret_cast<unsigned char*>(buf.data()), n)) return e.wrap("auth: reading random token");
    return Base64URL(buf, false);
}

std::string HashToken(std::string_view token) { return Base64URL(Sha256(token), false); }

Result<std::string> NewSegmentID() {
    unsigned char b[8];
    if (auto e = RandomBytes(b, sizeof b)) return e.wrap("auth: reading random segment id");
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

// "ORB" then twelve symbols with a dash before each group of four: ORB-XXXX-XXXX-XXXX.
Result<std::string> NewInviteCode() {
    unsigned char b[12];
    if (auto e = RandomBytes(b, sizeof b)) return e.wrap("auth: reading random invite");
    std::string out = "ORB";
    for (size_t i = 0; i < sizeof b; ++i) {
        if (i % 4 == 0) out.push_back('-');
        out.push_back(kInviteAlphabet[b[i] & 31]);
    }
    return out;
}

// Takes an invite as typed: upper-cased and trimmed, non-alphanumerics dropped, a leading "ORB"
// removed, then misread letters replaced. "orb-ilou" becomes "ILOU", then "110V".
std::string NormalizeInvite(std::string_view text) {
    const auto up = str::upper(str::trim(text));
    std::string kept;
    for (char c : up) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) kept.push_back(c);
    }
    if (kept.size() >= 3 && kept.compare(0, 3, "ORB") == 0) kept.erase(0, 3);
    for (auto& c : kept) {
        if (c == 'I' || c == 'L') c = '1';
        else if (c == 'O') c = '0';
        else if (c == 'U') c = 'V';
    }
    return kept;
}

std::string Sha256Hex(std::string_view data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : Sha256(data)) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace orblat::auth
