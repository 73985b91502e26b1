// Client installers: listing, serving, the newest per platform, the update query.

#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "api/downloads.hpp"
#include "api_fixture.hpp"

using namespace orblat;
using orblat::testing::ApiFixture;
namespace bhttp = boost::beast::http;

TEST(Downloads, CompareVersions) {
    struct Case { std::string a, b; int want; };
    const Case cases[] = {
        {"1.0.10", "1.0.9", 1}, {"1.0.9", "1.0.10", -1}, {"1.0", "1.0.0", 0}, {"1.x.2", "1.0.2", 0},
        {"2", "1.99.99", 1},    {"", "0", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(api::compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // escapePathSegment percent-encodes the space, the slash and each of the two UTF-8 bytes of
    // "ü", so a file name such as "a b/ü" stays a single URL segment.
    EXPECT_EQ(api::escapePathSegment("a b/ü"), "a%20b%2F%C3%BC");
}

class DownloadsApi : public ApiFixture {
protected:
    // Writes raw bytes into data/downloads under the fixture's directory. The folder is created
    // first because each test starts without it.
    void put(const std::string& name, const std::string& data) {
        std::filesystem::create_directories(dir / "data/downloads");
        std::ofstream(dir / "data/downloads" / name, std::ios::binary) << data;
    }
};

// With no downloads folder, the listing is an empty array and the update offer reports unavailable
// with empty fields and size 0.
TEST_F(DownloadsApi, EmptyOrMissingFolder) {
    EXPECT_EQ(get("/api/downloads").body(), "[]\n");
    auto upd = get("/api/v1/update");
    EXPECT_EQ(upd.body(), "{\"version\":\"\",\"url\":\"\",\"size\":0,\"available\":false}\n");
    // The update query carries "Access-Control-Allow-Origin: *" even when there is nothing to
    // offer.
    EXPECT_EQ(upd[bhttp::field::access_control_allow_origin], "*");
    EXPECT_EQ(get("/download/latest/windows").result_int(), 404);
    auto missing = get("/download/nothing.exe");
    EXPECT_EQ(missing.result_int(), 404);
    // An unknown file gets a plain-text 404 body.
    EXPECT_EQ(missing.body(), "404 page not found\n");
}

TEST_F(DownloadsApi, ListServeLatestAndUpdate) {
    put("orblat-setup-1.0.9.exe", "old");
    put("orblat-setup-1.0.10.exe", "newer!");
    put("orblat-1.0.73-linux-arm64", "arm");
    put("read me.txt", "hello world");
    put(".hidden", "secret");
    std::filesystem::create_directories(dir / "data/downloads/sub");

    // Five entries are written, but only four are listed: the dotfile and the "sub" directory are
    // left out. Entries come back sorted by name, so "orblat-1.0.73-linux-arm64" sorts before
    // "orblat-setup-…" ('1' < 's'), and "read me.txt" comes last.
    auto list = boost::json::parse(get("/api/downloads").body()).as_array();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].at("name"), "orblat-1.0.73-linux-arm64");
    EXPECT_EQ(list[3].at("name"), "read me.txt");
    // The url escapes the space. The size is the byte count: "hello world" is 11 bytes.
    EXPECT_EQ(list[3].at("url"), "/download/read%20me.txt");
    EXPECT_EQ(list[3].at("size"), 11);

    auto file = get("/download/read%20me.txt");
    EXPECT_EQ(file.result_int(), 200);
    EXPECT_EQ(file.body(), "hello world");
    EXPECT_EQ(file[bhttp::field::content_type], "application/octet-stream");
    EXPECT_EQ(file[bhttp::field::content_disposition], "attachment; filename=\"read me.txt\"");
    // "bytes=6-" asks for everything from offset 6 to the end, which gives a 206 with "world".
    auto part = get("/download/read%20me.txt", {{"Range", "bytes=6-"}});
    EXPECT_EQ(part.result_int(), 206);
    EXPECT_EQ(part.body(), "world");
    // Sending the server's own Last-Modified back as If-Modified-Since yields a 304.
    auto cond = get("/download/read%20me.txt", {{"If-Modified-Since", std::string(file[bhttp::field::last_modified])}});
    EXPECT_EQ(cond.result_int(), 304);
    auto head = orblat::testing::Fetch(port, "HEAD", "/download/read%20me.txt");
    EXPECT_EQ(head[bhttp::field::content_length], "11");

    // An encoded "../", an encoded "..", a hidden file and a directory all get exactly the same
    // plain 404 as a missing file.
    for (auto bad : {"/download/..%2Fconfig.json", "/download/.hidden", "/download/sub", "/download/%2e%2e"}) {
        auto r = get(bad);
        EXPECT_EQ(r.result_int(), 404) << bad;
        EXPECT_EQ(r.body(), "404 page not found\n") << bad;
    }

    // The platform in the path matches regardless of letter case. The newest version wins by
    // numeric comparison: 1.0.10 beats 1.0.9. With no public_url configured, the Location is built
    // from the request's host and port.
    auto win = get("/download/latest/Windows");
    EXPECT_EQ(win.result_int(), 302);
    EXPECT_EQ(win[bhttp::field::location], "http://127.0.0.1:" + std::to_string(port) + "/download/orblat-setup-1.0.10.exe");
    EXPECT_EQ(get("/download/latest/Linux-ARM64").result_int(), 302);
    EXPECT_EQ(get("/download/latest/linux-386").result_int(), 404);

    // The update query's platform must be the exact lowercase spelling. "Windows" and a platform
    // with no file both give available=false. The size 6 is the length of "newer!".
    auto offer = boost::json::parse(get("/api/v1/update?platform=windows").body());
    EXPECT_EQ(offer.at("version"), "1.0.10");
    EXPECT_EQ(offer.at("size"), 6);
    EXPECT_EQ(offer.at("available"), true);
    for (auto other : {"/api/v1/update?platform=Windows", "/api/v1/update?platform=linux-amd64"}) {
        auto r = get(other);
        EXPECT_EQ(boost::json::parse(r.body()).at("available"), false) << other;
        EXPECT_EQ(r[bhttp::field::access_control_allow_origin], "*");
    }
}

// A configured public_url becomes the base of absolute links, both the redirect and the update
// url. The listing keeps its relative "/download/…" url.
TEST_F(DownloadsApi, PublicURLIsUsedForAbsoluteLinks) {
    cfg.public_url = "https://vpn.example.org";
    put("orblat-setup-1.2.3.exe", "x");
    EXPECT_EQ(get("/download/latest/windows")[bhttp::field::location],
              "https://vpn.example.org/download/orblat-setup-1.2.3.exe");
    EXPECT_EQ(boost::json::parse(get("/api/v1/update").body()).at("url"),
              "https://vpn.example.org/download/orblat-setup-1.2.3.exe");
    EXPECT_EQ(boost::json::parse(get("/api/downloads").body()).at(0).at("url"), "/download/orblat-setup-1.2.3.exe");
}
