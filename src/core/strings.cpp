/*
 * ASCII-only text helpers: trimming, case mapping and comparison, splitting and substring search.
 */
#include "core/strings.hpp"

namespace orblat::str {

namespace {
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
char lower_c(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper_c(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

// Returns a view into s, so s must outlive it; input that is all blank gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lower_c(c);
    return out;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = upper_c(c);
    return out;
}

// Bytes at or above 0x80 compare exactly, so non-ASCII letters that differ only in case are
// unequal.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower_c(a[i]) != lower_c(b[i])) return false;
    }
    return true;
}

// Each separator makes a cut: "a,,b," gives "a", "", "b", "", and empty input gives one empty
// piece. The pieces are views into s.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        const size_t p = s.find(sep, start);
        if (p == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, p - start));
        start = p + 1;
    }
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace orblat::str
