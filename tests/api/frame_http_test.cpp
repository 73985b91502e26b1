// The frame as a browser meets it: security headers, the console's files,
// the changelog, and what happens to paths nobody serves.

#include "api_fixture.hpp"
#include "version/version.hpp"

using namespace orblat;
using orblat::testing::ApiFixture;
using orblat::testing::Fetch;

// Unknown endpoints answer with a JSON 404 and the security headers. This includes an unrouted
// method on a known path, and a /download/ path with two segments. Cache-Control "no-store" is
// expected only under /api/; elsewhere the header is absent.
TEST_F(ApiFixture, UnknownApiPathsAnswerJson404WithHeaders) {
    for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/nothing"}, {"DELETE", "/api/segments"}, {"GET", "/download/x/y"}}) {
        auto r = Fetch(port, method, path);
        EXPECT_EQ(r.result_int(), 404) << method << " " << path;
        EXPECT_EQ(r.body(), "{\"error\":\"no such endpoint\"}\n");
        EXPECT_EQ(r["X-Content-Type-Options"], "nosniff");
        EXPECT_EQ(r["Referrer-Policy"], "no-referrer");
        EXPECT_EQ(r["X-Frame-Options"], "DENY");
        EXPECT_EQ(r[boost::beast::http::field::cache_control], path.rfind("/api/", 0) == 0 ? "no-store" : "");
        EXPECT_EQ(r[boost::beast::http::field::content_type], "application/json; charset=utf-8");
    }
}

TEST_F(ApiFixture, ConsolePagesAndCaching) {
    // The ETag is the quoted "version-build" of the running binary, so a new version or build
    // changes it.
    const std::string etag = "\"" + std::string(version::Version()) + "-" + std::string(version::Build()) + "\"";
    auto page = get("/segments/42");
    EXPECT_EQ(page.result_int(), 200);
    EXPECT_EQ(page[boost::beast::http::field::etag], etag);
    EXPECT_EQ(page[boost::beast::http::field::cache_control], "no-cache");
    EXPECT_EQ(page[boost::beast::http::field::content_type], "text/html; charset=utf-8");
    EXPECT_NE(page.body().find("<!doctype html>"), std::string::npos);
    EXPECT_EQ(page["X-Frame-Options"], "DENY");

    // A weak "W/" form of the ETag still matches, even inside a list with other tags. The result
    // is a 304 with an empty body.
    auto again = get("/segments/42", {{"If-None-Match", "W/" + etag + ", \"other\""}});
    EXPECT_EQ(again.result_int(), 304);
    EXPECT_TRUE(again.body().empty());

    // /index.html is redirected with a 301 to "/" rather than served.
    auto idx = get("/index.html");
    EXPECT_EQ(idx.result_int(), 301);
    EXPECT_EQ(idx[boost::beast::http::field::location], "/");

    auto css = get("/css/app.css");
    EXPECT_EQ(css[boost::beast::http::field::content_type], "text/css; charset=utf-8");
    // "bytes=0-3" is inclusive, so it covers four bytes. Content-Range reports the full length
    // after the slash. A start offset past the end of the file gives 416.
    auto part = get("/css/app.css", {{"Range", "bytes=0-3"}});
    EXPECT_EQ(part.result_int(), 206);
    EXPECT_EQ(part.body(), css.body().substr(0, 4));
    EXPECT_EQ(part[boost::beast::http::field::content_range], "bytes 0-3/" + std::to_string(css.body().size()));
    auto bad = get("/css/app.css", {{"Range", "bytes=999999-"}});
    EXPECT_EQ(bad.result_int(), 416);

    // Dot segments are not served. They are resolved and answered with a 301 to the cleaned path.
    auto dotted = get("/css/../css/app.css");
    EXPECT_EQ(dotted.result_int(), 301);
    EXPECT_EQ(dotted[boost::beast::http::field::location], "/css/app.css");
}

TEST_F(ApiFixture, ChangelogInTheReadersLanguage) {
    auto ru = get("/api/changelog?lang=ru");
    ASSERT_EQ(ru.result_int(), 200);
    auto v = boost::json::parse(ru.body());
    ASSERT_TRUE(v.is_object());
    // The body starting with the "client" key shows that the keys are serialized in sorted order.
    EXPECT_EQ(ru.body().rfind("{\"client\":", 0), 0u);  // keys sorted
    for (const auto& line : v.at("server").as_array()) EXPECT_TRUE(line.at("translated").as_bool());

    auto de = boost::json::parse(get("/api/changelog?lang=de").body());
    auto en = boost::json::parse(get("/api/changelog").body());
    // German has no translation, so every server line is flagged untranslated and its notes equal
    // the default (English) text.
    for (const auto& line : de.at("server").as_array()) EXPECT_FALSE(line.at("translated").as_bool());
    EXPECT_EQ(de.at("server").at(0).at("notes"), en.at("server").at(0).at("notes"));

    // A HEAD request to the changelog still gets a 200 and "no-store".
    auto head = Fetch(port, "HEAD", "/api/changelog");
    EXPECT_EQ(head.result_int(), 200);
    EXPECT_EQ(head[boost::beast::http::field::cache_control], "no-store");
}
