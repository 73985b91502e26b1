/*
 * Builds and wraps Error values and quotes text for messages. New gives an error whose root points
 * at its own text. wrap makes a new "context: text" while copying that root pointer, and is
 * compares root pointers. Identity therefore survives wrapping, and two errors with equal text
 * stay distinct.
 */
#include "core/error.hpp"

#include "core/utf8.hpp"

namespace orblat {

Error Error::New(std::string text) {
    Error e;
    e.text_ = std::make_shared<const std::string>(std::move(text));
    e.root_ = e.text_;
    return e;
}

const std::string& Error::text() const {
    static const std::string empty;
    // A no-error value returns a static empty string, so the returned reference stays valid.
    return text_ ? *text_ : empty;
}

Error Error::wrap(std::string_view context) const {
    if (!text_) return {};
    Error e;
    std::string t;
    t.reserve(context.size() + 2 + text_->size());
    t.append(context).append(": ").append(*text_);
    e.text_ = std::make_shared<const std::string>(std::move(t));
    e.root_ = root_;
    return e;
}

std::string quote(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
        auto [cp, len] = utf8::decode(s.substr(i));
        // Each undecodable byte is escaped on its own and decoding resumes at the next byte, so
        // the bytes 'a', 0x80, 'b' quote as "a\x80b" with a literal backslash.
        if (cp < 0) {  // invalid byte
            out += "\\x";
            out.push_back(hex[static_cast<unsigned char>(s[i]) >> 4]);
            out.push_back(hex[static_cast<unsigned char>(s[i]) & 15]);
            i += 1;
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (cp < 0x20 || cp == 0x7f) {
                    out += "\\x";
                    out.push_back(hex[cp >> 4]);
                    out.push_back(hex[cp & 15]);
                } else if (!utf8::printable(cp)) {
                    char buf[12];
                    if (cp < 0x10000) {
                        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
                    } else {
                        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
                    }
                    out += buf;
                } else {
                    // Printable characters are copied as their original UTF-8 bytes.
                    out.append(s.substr(i, len));
                }
        }
        i += len;
    }
    out.push_back('"');
    return out;
}

}  // namespace orblat
