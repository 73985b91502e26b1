/*
 * Checks and cleans the text an owner types. The cleaners decode bytes into code points, drop or
 * blank what is not allowed, collapse white space and cut to a length limit. CheckNodeName refuses
 * a bad name with a message, while sanitizeName quietly makes a usable one. trimSpace trims
 * without copying.
 */
#include "store/names.hpp"

#include <vector>

#include "core/strings.hpp"
#include "core/utf8.hpp"

namespace orblat::store {

namespace {

constexpr size_t kMaxName = 63;
constexpr size_t kMaxNote = 120;
constexpr size_t kMaxTag = 24;

bool nameChar(long c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

// C0 controls, DEL and the C1 range 0x80 to 0x9f.
bool control(long c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// The code points of s; an invalid byte reads as U+FFFD.
std::vector<long> runes(std::string_view s) {
    std::vector<long> out;
    size_t i = 0;
    while (i < s.size()) {
        auto [cp, len] = utf8::decode(s.substr(i));
        out.push_back(cp < 0 ? 0xFFFD : cp);
        i += len;
    }
    return out;
}

std::string encode(const std::vector<long>& rs, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) utf8::append(out, rs[i]);
    return out;
}

// Splits at runs of white space and joins the pieces with single blanks.
std::vector<long> fields(const std::vector<long>& rs) {
    std::vector<long> out;
    bool pending_blank = false;
    for (long r : rs) {
        if (utf8::is_space(r)) {
            // Only whitespace after some text sets a pending blank, so leading runs vanish. A
            // trailing run is never emitted. Example: "  a \t b  " gives "a b".
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) out.push_back(' ');
        pending_blank = false;
        out.push_back(r);
    }
    return out;
}

std::string cut(std::vector<long> rs, size_t max) {
    if (rs.size() > max) {
        // After the cut, trailing blanks are removed, so a limit falling just after a word leaves
        // no space at the end.
        rs.resize(max);
        while (!rs.empty() && utf8::is_space(rs.back())) rs.pop_back();
    }
    return encode(rs, 0, rs.size());
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
    // Leading: decode forward. Trailing: step back to each code point's start.
    while (!s.empty()) {
        auto [cp, len] = utf8::decode(s);
        if (cp < 0 || !utf8::is_space(cp)) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        auto [cp, len] = utf8::decode(s.substr(start));
        if (cp < 0 || start + len != s.size() || !utf8::is_space(cp)) break;
        s.remove_suffix(len);
    }
    return s;
}

Error CheckNodeName(std::string_view name) {
    // The limit counts code points after trimming, not bytes.
    const auto rs = runes(trimSpace(name));
    if (rs.empty()) return Error::New("the computer needs a name");
    if (rs.size() > kMaxName) return Error::New("the name is too long: 63 characters at most");
    for (long r : rs) {
        if (!nameChar(r)) {
            std::string one;
            utf8::append(one, r);
            return Error::New("the name may hold only Latin letters, digits, hyphen, underscore and dot — " +
                              quote(one) + " cannot be used");
        }
    }
    return {};
}

std::string sanitizeName(std::string_view name) {
    std::string out;
    for (char ch : trimSpace(name)) {
        // Bytes of multi-byte characters are all above 0x7f, so they go whole.
        if (nameChar(static_cast<unsigned char>(ch))) out.push_back(ch);
        // The limit here counts bytes, but only ASCII bytes are kept, so the two are the same.
        if (out.size() == kMaxName) break;
    }
    // A name with nothing allowed left falls back to "node".
    return out.empty() ? "node" : out;
}

std::string sanitizeNote(std::string_view text) {
    auto rs = runes(text);
    for (auto& r : rs) {
        if (control(r)) r = ' ';
    }
    return cut(fields(rs), kMaxNote);
}

std::string sanitizeTag(std::string_view text) {
    // The note cleaning runs first, at 120 code points. It is then collapsed again and cut to 24,
    // so a tag never has controls or doubled blanks.
    return cut(fields(runes(sanitizeNote(text))), kMaxTag);
}

std::optional<std::string> normalizeColor(std::string_view text) {
    std::string c = str::lower(trimSpace(text));
    // Empty text is a valid answer meaning no colour.
    if (c.empty()) return c;
    if (c.size() != 7 || c[0] != '#') return std::nullopt;
    for (size_t i = 1; i < 7; ++i) {
        const char ch = c[i];
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return std::nullopt;
    }
    // The text is lower-cased before the check, so "#AABBCC" is accepted and returned as
    // "#aabbcc".
    return c;
}

}  // namespace orblat::store
