/*
 * Turns route patterns into segment lists and picks the most specific route for a clean,
 * still-escaped request path. It also holds the path cleaning, percent-decoding and target
 * splitting that the server runs before matching. Matching decodes each request segment on its
 * own. A segment must equal a literal, or a wildcard captures it.
 */
#include "http/router.hpp"

#include <stdexcept>

#include "core/strings.hpp"

namespace orblat::http {

namespace {

// "{}" also counts as a wildcard; its parameter name is empty.
bool is_wild(const std::string& seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

// Example: "/a/b/" gives ["a","b"] with trailing_slash true; "/" gives no segments and false.
std::vector<std::string_view> path_segments(std::string_view path, bool& trailing_slash) {
    // path is clean: begins with "/"
    std::vector<std::string_view> out;
    trailing_slash = path.size() > 1 && path.back() == '/';
    std::string_view rest = path.substr(1);
    if (trailing_slash) rest.remove_suffix(1);
    if (rest.empty()) return out;
    for (auto s : str::split(rest, '/')) out.push_back(s);
    return out;
}

// Positive when a is more specific than b.
int compare_specificity(const Route& a, const Route& b) {
    // A subtree loses to an exact path whatever its segments are.
    if (a.subtree != b.subtree) return a.subtree ? -1 : 1;
    if (a.subtree && a.segments.size() != b.segments.size()) {
        // Between two subtrees the deeper prefix wins: "/a/b/" beats "/a/".
        return a.segments.size() > b.segments.size() ? 1 : -1;
    }
    // The first position where only one side is a wildcard decides. For "/a/{x}" against "/{y}/b",
    // index 0 makes "/a/{x}" the more specific.
    for (size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
        const bool wa = is_wild(a.segments[i]), wb = is_wild(b.segments[i]);
        if (wa != wb) return wa ? -1 : 1;
    }
    if (a.method.empty() != b.method.empty()) return a.method.empty() ? -1 : 1;
    // a plain GET beats the same pattern reached through HEAD's fallback only
    // by being registered for HEAD explicitly; treat as equal otherwise
    return 0;
}

}  // namespace

// The method is the text before the first space, and the path after it is trimmed. Without a space
// the route answers any method.
void Router::add(std::string_view pattern, Handler handler, size_t body_limit) {
    Route r;
    r.pattern = std::string(pattern);
    r.handler = std::move(handler);
    r.body_limit = body_limit;
    auto sp = pattern.find(' ');
    std::string_view path = pattern;
    if (sp != std::string_view::npos) {
        r.method = std::string(pattern.substr(0, sp));
        path = str::trim(pattern.substr(sp + 1));
    }
    if (path.empty() || path.front() != '/') throw std::invalid_argument("route pattern without a path: " + r.pattern);
    bool trailing = false;
    for (auto s : path_segments(path, trailing)) {
        if (s.empty()) throw std::invalid_argument("route pattern with an empty segment: " + r.pattern);
        r.segments.emplace_back(s);
    }
    // "/" is a subtree with no segments, so it matches every path no other route takes.
    r.subtree = trailing || path == "/";
    routes_.push_back(std::move(r));
}

std::optional<Match> Router::match(std::string_view method, std::string_view path) const {
    bool trailing = false;
    std::vector<std::string> segs;
    for (auto raw : path_segments(path, trailing)) {
        // An undecodable segment makes the whole path unmatched.
        auto seg = Unescape(raw, false);
        if (!seg) return std::nullopt;
        segs.push_back(std::move(*seg));
    }
    const Route* best = nullptr;
    for (const auto& r : routes_) {
        if (!r.method.empty() && r.method != method && !(method == "HEAD" && r.method == "GET")) continue;
        if (r.subtree) {
            // "/a/" matches "/a/" and anything below it, never "/a" itself
            if (segs.size() < r.segments.size()) continue;
            // A subtree route "/a/" skips the path "/a", but it matches "/a/" and "/a/b".
            if (segs.size() == r.segments.size() && !trailing && !r.segments.empty()) continue;
        } else {
            if (trailing || segs.size() != r.segments.size()) continue;
        }
        bool ok = true;
        for (size_t i = 0; i < r.segments.size() && ok; ++i) {
            if (!is_wild(r.segments[i]) && r.segments[i] != segs[i]) ok = false;
        }
        if (!ok) continue;
        // Only a strictly more specific route replaces `best`. On a tie the route added first
        // stays.
        if (!best || compare_specificity(r, *best) > 0) best = &r;
    }
    if (!best) return std::nullopt;
    Match m;
    m.route = best;
    for (size_t i = 0; i < best->segments.size(); ++i) {
        const auto& s = best->segments[i];
        // The braces are stripped: segment "{id}" against "42" stores id -> "42", decoded.
        if (is_wild(s)) m.params.emplace(s.substr(1, s.size() - 2), segs[i]);
    }
    return m;
}

// Example: "a/./b/../c/" becomes "/a/c/". A ".." at the root is dropped, so "/../x" becomes "/x".
std::string CleanPath(std::string_view p) {
    if (p.empty()) return "/";
    std::string path(p);
    if (path.front() != '/') path.insert(path.begin(), '/');
    const bool trailing = path.size() > 1 && path.back() == '/';
    std::vector<std::string_view> out;
    for (auto seg : str::split(std::string_view(path).substr(1), '/')) {
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            if (!out.empty()) out.pop_back();
            continue;
        }
        out.push_back(seg);
    }
    std::string clean = "/";
    for (size_t i = 0; i < out.size(); ++i) {
        if (i) clean.push_back('/');
        clean.append(out[i]);
    }
    if (trailing && clean != "/") clean.push_back('/');
    return clean;
}

// Example: "a%2Fb" decodes to "a/b". "a+b" gives "a b" in a query but stays "a+b" in a path.
Result<std::string> Unescape(std::string_view s, bool query) {
    auto hexval = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            // A "%" needs two more characters: "%4" at the end is an error.
            if (i + 2 >= s.size()) return Error::New("invalid URL escape");
            const int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
            if (h < 0 || l < 0) return Error::New("invalid URL escape");
            out.push_back(static_cast<char>(h * 16 + l));
            i += 2;
        } else if (c == '+' && query) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void SplitTarget(std::string_view target, std::string& path, std::string& query) {
    // absolute-form ("http://host/path"), sent to proxies, is accepted too
    if (!target.empty() && target.front() != '/') {
        const auto scheme = target.find("://");
        if (scheme != std::string_view::npos) {
            const auto slash = target.find('/', scheme + 3);
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        }
    }
    const auto q = target.find('?');
    if (q == std::string_view::npos) {
        path = std::string(target);
        query.clear();
    } else {
        path = std::string(target.substr(0, q));
        query = std::string(target.substr(q + 1));
    }
    // A "#" fragment is cut from the query: "/p?a=1#f" gives the query "a=1".
    if (const auto hash = query.find('#'); hash != std::string::npos) query.resize(hash);
}

}  // namespace orblat::http
