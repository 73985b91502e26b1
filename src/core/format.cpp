/*
 * Expands Go-style verbs in a format text given at run time. A single pass copies literal runs,
 * reads an optional "[n]" index and one verb, and takes arguments in order from a cursor that an
 * index can move. Every misuse is written into the output as a marker instead of failing.
 * Arguments left over at the end are listed, unless an index was used anywhere.
 */
#include "core/format.hpp"

#include <vector>

#include "core/error.hpp"
#include "core/utf8.hpp"

namespace orblat {

namespace {

// The argument as Go's fallback marks print it: "int=5", "string=x".
void appendTyped(std::string& out, const FormatArg& a) {
    if (a.is_int()) {
        out += "int=";
        out += std::to_string(a.integer());
    } else {
        out += "string=";
        out += a.text();
    }
}

// Marks a verb that does not fit its argument, e.g. %d with "x" gives "%!d(string=x)".
void appendBad(std::string& out, std::string_view verb, const FormatArg& a) {
    out += "%!";
    out += verb;
    out += '(';
    appendTyped(out, a);
    out += ')';
}

}  // namespace

std::string Format(std::string_view format, std::initializer_list<FormatArg> list) {
    const std::vector<FormatArg> args(list);
    std::string out;
    out.reserve(format.size() + 16 * args.size());
    size_t next = 0;         // index of the argument the next plain verb takes
    bool reordered = false;  // an explicit index was used somewhere
    size_t i = 0;
    while (i < format.size()) {
        const size_t pct = format.find('%', i);
        if (pct == std::string_view::npos) {
            out.append(format.substr(i));
            break;
        }
        out.append(format.substr(i, pct - i));
        i = pct + 1;
        if (i >= format.size()) {
            out += "%!(NOVERB)";
            break;
        }
        bool good_index = true;
        // An index sets the cursor for this verb and for the ones after it. With "%[2]d %d" and
        // arguments 7 and 8, the output is "8 %!d(MISSING)".
        if (format[i] == '[') {
            reordered = true;
            const size_t close = format.find(']', i);
            size_t n = 0;
            bool number = close != std::string_view::npos && close > i + 1;
            if (number) {
                for (size_t k = i + 1; k < close; ++k) {
                    // The digit count is capped so n cannot overflow; a non-digit or an over-large
                    // number makes the index bad.
                    if (format[k] < '0' || format[k] > '9' || n > 1000000) {
                        number = false;
                        break;
                    }
                    n = n * 10 + static_cast<size_t>(format[k] - '0');
                }
            }
            // Indexes count from 1, so "%[0]d" or an index past the last argument prints
            // "%!d(BADINDEX)" and leaves the cursor where it was.
            if (number && n >= 1 && n <= args.size()) {
                next = n - 1;
            } else {
                good_index = false;
            }
            if (close == std::string_view::npos) {
                // No closing bracket: the rest cannot hold a verb.
                out += "%!(BADINDEX)";
                i = format.size();
                break;
            }
            i = close + 1;
            if (i >= format.size()) {
                out += "%!(NOVERB)";
                break;
            }
        }
        // The verb is one whole character, so a stray multi-byte letter is
        // reported intact.
        const auto [cp, len] = utf8::decode(format.substr(i));
        const std::string_view verb = format.substr(i, len);
        i += len;
        // "%%" emits a percent sign and consumes no argument, even after a bad index.
        if (cp == '%') {
            out += '%';
            continue;
        }
        if (!good_index) {
            out += "%!";
            out += verb;
            out += "(BADINDEX)";
            continue;
        }
        if (next >= args.size()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        const FormatArg& a = args[next++];
        switch (cp) {
            case 's':
            case 'v':
                // %v prints an integer as its digits, while %s on an integer is marked as a
                // mismatch.
                if (a.is_int()) {
                    if (cp == 's') {
                        appendBad(out, verb, a);
                    } else {
                        out += std::to_string(a.integer());
                    }
                } else {
                    out += a.text();
                }
                break;
            case 'd':
                if (a.is_int()) {
                    out += std::to_string(a.integer());
                } else {
                    appendBad(out, verb, a);
                }
                break;
            case 'q':
                if (a.is_int()) {
                    appendBad(out, verb, a);
                } else {
                    out += quote(a.text());
                }
                break;
            default:
                appendBad(out, verb, a);
        }
    }
    // Leftovers are not reported once any index appeared, because a reordered text need not use
    // the arguments in sequence. Without an index, "%d" with 1 and 2 ends in "1%!(EXTRA int=2)".
    if (!reordered && next < args.size()) {
        out += "%!(EXTRA ";
        for (size_t k = next; k < args.size(); ++k) {
            if (k > next) out += ", ";
            appendTyped(out, args[k]);
        }
        out += ')';
    }
    return out;
}

}  // namespace orblat
