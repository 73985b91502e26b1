#pragma once
// The route table: patterns of an optional method, a path, `{name}`
// wildcards for one whole segment, and a trailing "/" for a whole subtree.
// The most specific matching pattern wins: an exact path beats a subtree,
// a literal segment beats a wildcard in the same place, a method beats none.
// A GET pattern answers HEAD too. Nothing here knows about sockets.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "http/exchange.hpp"

namespace orblat::http {

using Handler = std::function<asio::awaitable<void>(Exchange&)>;

inline constexpr size_t kDefaultBodyLimit = 1 << 20;  // 1 MiB: the JSON bodies of the API

struct Route {
    std::string method;  // empty: any method
    std::vector<std::string> segments;  // "{name}" marks a wildcard
    bool subtree = false;
    Handler handler;
    size_t body_limit = kDefaultBodyLimit;
    std::string pattern;  // as registered, for messages
};

struct Match {
    const Route* route = nullptr;
    std::map<std::string, std::string, std::less<>> params;
};

class Router {
public:
    // "GET /api/segments/{id}", "/", "GET /admin/". Throws on a malformed
    // pattern: the table is fixed at start-up, so that is a programmer error.
    void add(std::string_view pattern, Handler handler, size_t body_limit = kDefaultBodyLimit);

    // `path` must already be clean (see CleanPath) and still escaped: each
    // segment is decoded on its own, so an escaped "/" never splits one.
    std::optional<Match> match(std::string_view method, std::string_view path) const;

    // Every route in the order added; stable once the table is built.
    const std::vector<Route>& routes() const { return routes_; }

private:
    std::vector<Route> routes_;
};

// The canonical form of a request path: leading "/", no "." or ".." segments,
// no doubled slashes, a trailing slash kept. A request whose path differs from
// its clean form is redirected there.
std::string CleanPath(std::string_view path);

// Percent-decoding of a path or query component ("+" kept in paths).
Result<std::string> Unescape(std::string_view s, bool query);

// Splits a request target into its path and raw query.
void SplitTarget(std::string_view target, std::string& path, std::string& query);

}  // namespace orblat::http
