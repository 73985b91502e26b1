/*
 * Decodes, encodes and checks UTF-8 one code point at a time. valid and length walk a string by
 * calling decode on each remaining suffix, and printable uses is_space to reject every blank
 * except the plain space.
 */
#include "core/utf8.hpp"

namespace orblat::utf8 {

std::pair<long, size_t> decode(std::string_view s) {
    if (s.empty()) return {-1, 0};
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1};
    size_t len;
    long cp;
    long min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return {-1, 1};
    }
    // A lead byte without enough bytes after it is treated as one bad byte.
    if (s.size() < len) return {-1, 1};
    for (size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return {-1, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    // min rejects overlong forms: C0 80 builds 0, which is below 0x80, so it gives (-1, 1).
    // Surrogates and values past U+10FFFF are refused as well.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
    return {cp, len};
}

void append(std::string& out, long cp) {
    // Any value that decode would refuse becomes U+FFFD, so the output stays valid UTF-8.
    if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool valid(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto [cp, len] = decode(s.substr(i));
        if (cp < 0) return false;
        i += len;
    }
    return true;
}

bool printable(long cp) {
    // C0 and C1 controls are not printable, and neither is DEL.
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
    if (cp == 0xAD) return false;                       // soft hyphen (format)
    if (cp >= 0x200B && cp <= 0x200F) return false;     // zero-width and direction marks
    if (cp >= 0x2028 && cp <= 0x202E) return false;     // separators and embeddings
    if (cp >= 0x2060 && cp <= 0x206F) return false;     // invisible operators
    if (cp == 0xFEFF) return false;                     // byte-order mark
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    if (cp >= 0xE000 && cp <= 0xF8FF) return false;     // private use
    if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
    // Matches the last two code points of every plane: U+FFFE, U+FFFF, U+1FFFE and so on.
    if ((cp & 0xFFFE) == 0xFFFE) return false;          // noncharacters
    if (cp > 0x10FFFF) return false;
    if (cp >= 0xF0000) return false;                    // supplementary private use
    if (cp >= 0xE0000 && cp <= 0xE0FFF) return false;   // tags
    // Rejects tab, newline, the no-break space and the other blanks, and keeps only the plain
    // space.
    if (is_space(cp) && cp != ' ') return false;
    return true;
}

bool is_space(long cp) {
    switch (cp) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

size_t length(std::string_view s) {
    size_t n = 0, i = 0;
    while (i < s.size()) {
        // A bad byte advances by one and still counts, so "a" followed by a stray 0x80 has length
        // 2.
        i += decode(s.substr(i)).second;
        ++n;
    }
    return n;
}

}  // namespace orblat::utf8
