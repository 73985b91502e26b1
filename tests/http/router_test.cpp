/*
 * Tests the HTTP router: which of several "METHOD /path" patterns a request selects, how path
 * parameters are captured, and the helpers CleanPath, Unescape and SplitTarget. Each test route
 * carries a handler that does nothing, so a match is identified by comparing route->pattern with
 * the wanted pattern.
 */
#include <gtest/gtest.h>

#include "http/router.hpp"

using namespace orblat::http;

namespace {
// The argument is ignored; every route gets the same empty coroutine, and only the pattern tells
// routes apart.
Handler named(std::string) {
    return [](Exchange&) -> boost::asio::awaitable<void> { co_return; };
}
}  // namespace

TEST(Router, MostSpecificPatternWins) {
    Router r;
    const char* patterns[] = {
        "PUT /api/segments/order", "PUT /api/segments/{id}", "GET /api/segments", "POST /api/segments",
        "GET /download/{name}",    "GET /download/latest/{platform}", "GET /admin", "GET /admin/", "/",
    };
    // The patterns are added in this order, but the expected winners do not depend on it: a
    // literal segment beats {id}, and a longer pattern beats a shorter one.
    for (auto p : patterns) r.add(p, named(p));
    struct Case { std::string method, path, want; };
    // A pattern with no method is a catch-all for every method, and a trailing slash, as in "GET
    // /admin/", also matches every path below it.
    const Case cases[] = {
        {"PUT", "/api/segments/order", "PUT /api/segments/order"},
        {"PUT", "/api/segments/abc", "PUT /api/segments/{id}"},
        {"DELETE", "/api/segments", "/"},          // only other methods match: the catch-all, never 405
        {"HEAD", "/api/segments", "GET /api/segments"},
        {"GET", "/download/latest/linux", "GET /download/latest/{platform}"},
        {"GET", "/download/latest", "GET /download/{name}"},
        {"GET", "/admin", "GET /admin"},
        {"GET", "/admin/", "GET /admin/"},
        {"GET", "/admin/users/x", "GET /admin/"},
        {"POST", "/admin/x", "/"},
        {"GET", "/segments/42", "/"},
    };
    for (const auto& c : cases) {
        auto m = r.match(c.method, c.path);
        ASSERT_TRUE(m) << c.method << " " << c.path;
        EXPECT_EQ(m->route->pattern, c.want) << c.method << " " << c.path;
    }
    // The value captured for {name} is available by parameter name in params.
    auto m = r.match("GET", "/download/setup.exe");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->params["name"], "setup.exe");
}

TEST(Router, NoCatchAllMeansNoMatch) {
    Router r;
    r.add("GET /api/x", named("x"));
    // With no catch-all, a wrong method, an added trailing slash or a shorter path each leave the
    // match empty.
    EXPECT_FALSE(r.match("POST", "/api/x"));
    EXPECT_FALSE(r.match("GET", "/api/x/"));
    EXPECT_FALSE(r.match("GET", "/api"));
}

TEST(Router, CleanPath) {
    struct Case { std::string in, want; };
    // Empty and relative inputs gain a leading slash, ".." never climbs above the root, and a
    // trailing slash is kept.
    const Case cases[] = {
        {"/", "/"},           {"", "/"},           {"/a/b", "/a/b"},     {"/a//b", "/a/b"},
        {"/a/./b", "/a/b"},   {"/a/../b", "/b"},   {"/../../x", "/x"},   {"/a/b/", "/a/b/"},
        {"/a/b/..", "/a"},    {"/a/b/../", "/a/"}, {"//", "/"},          {"a", "/a"},
    };
    for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(Router, UnescapeAndSplit) {
    // The second argument decides whether "+" decodes to a space, as in a query string; in a path
    // it stays "+".
    EXPECT_EQ(*Unescape("a%20b+c", false), "a b+c");
    EXPECT_EQ(*Unescape("a%20b+c", true), "a b c");
    // An escape with bad hex digits or fewer than two digits makes the whole result empty.
    EXPECT_FALSE(Unescape("%zz", false));
    EXPECT_FALSE(Unescape("%2", false));
    std::string p, q;
    SplitTarget("/x/y?lang=ru&a=1", p, q);
    EXPECT_EQ(p, "/x/y");
    EXPECT_EQ(q, "lang=ru&a=1");
    // An absolute-form target drops the scheme and host:port, leaving only the path and the query.
    SplitTarget("http://host:8080/z?q", p, q);
    EXPECT_EQ(p, "/z");
    EXPECT_EQ(q, "q");
}
