/*
 * Builds the text of one letter for the SMTP DATA command. compose writes the headers, passing the
 * display name and subject through encodeDisplayName and encodeHeaderText, takes the Date from
 * formatDate and makes the body's line ends CR LF with normalizeLineEnds; dotStuff then escapes
 * leading dots and appends the closing line. encodeHeaderText sizes each character with qLength
 * before appendQ writes it, so no encoded word grows past its limit.
 */
#include "mail/letter.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/utf8.hpp"
#include "mail/mail.hpp"

namespace orblat::mail {

namespace {

// Upper-case digits for the "=XX" escapes.
constexpr char kHex[] = "0123456789ABCDEF";
constexpr std::string_view kWordStart = "=?utf-8?q?";
constexpr std::string_view kWordEnd = "?=";
// RFC 2047 limit on one encoded word, markers included.
constexpr size_t kMaxWord = 75;

bool needsEncoding(std::string_view s) {
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        // Tab counts as plain; any other control byte, DEL or byte of 0x80 and above sends the
        // text to encoding.
        if ((c < ' ' || c > '~') && c != '\t') return true;
    }
    return false;
}

// In a subject every printable character but "=", "?" and "_" may stand as
// it is; in a display name only letters, digits and "!*+-/" (RFC 2047 5(3)),
// so that a comma or a quote inside the word cannot split the name.
bool plainInWord(unsigned char c, bool phrase) {
    if (phrase) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' || c == '*' ||
               c == '+' || c == '-' || c == '/';
    }
    return c >= '!' && c <= '~' && c != '=' && c != '?' && c != '_';
}

// Space becomes "_", plain characters stay, and every other byte becomes "=" and two hex digits;
// "é" in UTF-8 (C3 A9) becomes "=C3=A9".
void appendQ(std::string& out, std::string_view bytes, bool phrase) {
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == ' ') {
            out.push_back('_');
        } else if (plainInWord(c, phrase)) {
            out.push_back(ch);
        } else {
            out.push_back('=');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
}

// Must agree with appendQ byte for byte, because encodeHeaderText budgets its words with this
// count.
size_t qLength(std::string_view bytes, bool phrase) {
    size_t n = 0;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        n += (c == ' ' || plainInWord(c, phrase)) ? 1 : 3;
    }
    return n;
}

// RFC 5322 atext, plus the blanks between the words of a name.
bool bareNameChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~ \t").find(c) != std::string_view::npos;
}

}  // namespace

// room is 75 - 10 - 2 = 63 encoded characters per word. Each UTF-8 sequence is measured whole, and
// a word holding 60 cannot take "é" (6), so it closes and a new one opens. The blank between
// adjacent encoded words is dropped by RFC 2047 decoders.
std::string encodeHeaderText(std::string_view text, bool phrase) {
    if (!needsEncoding(text)) return std::string(text);
    const size_t room = kMaxWord - kWordStart.size() - kWordEnd.size();
    std::string out;
    size_t used = 0;
    bool open = false;
    size_t i = 0;
    while (i < text.size()) {
        // A character is never split between two words.
        const auto [cp, len] = utf8::decode(text.substr(i));
        (void)cp;
        const std::string_view ch = text.substr(i, len);
        const size_t need = qLength(ch, phrase);
        // The check comes before any character is written, so a new word starts only when the next
        // one does not fit.
        if (open && used + need > room) {
            out += kWordEnd;
            out.push_back(' ');
            open = false;
        }
        if (!open) {
            out += kWordStart;
            used = 0;
            open = true;
        }
        appendQ(out, ch, phrase);
        used += need;
        i += len;
    }
    if (open) out += kWordEnd;
    return out;
}

// Non-ASCII names become encoded words in phrase mode; names of atext and blanks stay as they are;
// anything else is quoted with a backslash before each quote and backslash, so Smith, Jo becomes
// "Smith, Jo".
std::string encodeDisplayName(std::string_view name) {
    if (needsEncoding(name)) return encodeHeaderText(name, true);
    bool bare = true;
    for (const char c : name) bare = bare && bareNameChar(c);
    if (bare) return std::string(name);
    std::string out = "\"";
    for (const char c : name) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// tm_gmtoff is the offset in seconds east of UTC; -25200 gives 420 minutes and so "-0700". Day and
// month names come from fixed tables, so the locale cannot change them.
std::string formatDate(std::time_t t) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    localtime_r(&t, &tm);
    const long offset = tm.tm_gmtoff;
    const long abs_min = std::labs(offset) / 60;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+',
                  abs_min / 60, abs_min % 60);
    return buf;
}

// "a\r\nb\rc\n" becomes "a\r\nb\r\nc\r\n"; the lookahead keeps a CR LF pair from turning into two
// line ends.
std::string normalizeLineEnds(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            out += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The From header shows the bare address when no name is set. The recipient goes in unchanged, so
// a caller must have rejected control characters in it, as Send does.
std::string compose(const Settings& settings, std::string_view to, std::string_view subject, std::string_view body,
                    std::time_t now) {
    std::string out;
    out.reserve(body.size() + 512);
    out += "From: ";
    if (settings.FromName.empty()) {
        out += settings.From;
    } else {
        out += encodeDisplayName(settings.FromName);
        out += " <";
        out += settings.From;
        out += ">";
    }
    out += "\r\nTo: ";
    out += to;
    out += "\r\nSubject: ";
    out += encodeHeaderText(subject, false);
    out += "\r\nDate: ";
    out += formatDate(now);
    out += "\r\nMIME-Version: 1.0\r\n";
    out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "Content-Transfer-Encoding: 8bit\r\n";
    out += "\r\n";
    out += normalizeLineEnds(body);
    out += "\r\n";
    return out;
}

// A line starts at the beginning and after each LF, so ".x\r\n..y" becomes "..x\r\n...y". When the
// letter does not end with LF, CR LF is added so that the closing "." stands on its own line.
std::string dotStuff(std::string_view letter) {
    std::string out;
    out.reserve(letter.size() + 16);
    bool line_start = true;
    for (const char c : letter) {
        if (line_start && c == '.') out.push_back('.');
        out.push_back(c);
        line_start = c == '\n';
    }
    if (!line_start) out += "\r\n";
    out += ".\r\n";
    return out;
}

}  // namespace orblat::mail
