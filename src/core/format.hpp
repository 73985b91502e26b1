#pragma once
// Format texts with Go-style verbs, for translated texts whose placeholders
// are data (a translation may reorder its arguments with "%[2]d"), so they
// cannot be C++ format strings checked at compile time.
//
// Verbs: %s and %v (text or integer as it prints), %d (integer), %q (quoted
// text, orblat::quote), %% (a percent sign); "%[n]" before a verb picks
// argument n (from 1), and the verbs after it go on from n+1. Mistakes are
// written into the text the way Go marks them ("%!d(MISSING)",
// "%!d(string=x)", "%!(BADINDEX)", "%!(EXTRA int=5)"), never thrown.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace orblat {

// One argument: a text or an integer. It refers to the caller's text, so it
// lives only for the call of Format.
class FormatArg {
public:
    FormatArg(std::string_view s) : text_(s) {}  // NOLINT: implicit by design
    FormatArg(const char* s) : text_(s ? s : "") {}  // NOLINT
    FormatArg(const std::string& s) : text_(s) {}  // NOLINT
    template <class N, class = std::enable_if_t<std::is_integral_v<N> && !std::is_same_v<N, bool> &&
                                                !std::is_same_v<N, char>>>
    FormatArg(N n) : is_int_(true), int_(static_cast<int64_t>(n)) {}  // NOLINT

    bool is_int() const { return is_int_; }
    int64_t integer() const { return int_; }
    std::string_view text() const { return text_; }

private:
    bool is_int_ = false;
    int64_t int_ = 0;
    std::string_view text_;
};

std::string Format(std::string_view format, std::initializer_list<FormatArg> args);

}  // namespace orblat
