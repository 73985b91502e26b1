// The frame's pure helpers: client address, TLS, public URL, language,
// bearer tokens, JSON bodies and the attempt limiter.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>

#include "api/guards.hpp"
#include "api/limiter.hpp"
#include "api/request_info.hpp"
#include "api/respond.hpp"
#include "core/json.hpp"
#include "http/router.hpp"

using namespace orblat;
using namespace orblat::api;
namespace bhttp = boost::beast::http;

namespace {

// An exchange over an unconnected stream: enough for everything that only
// looks at the request and the peer.
struct FakeExchange {
    // The stream is never connected. Only the request, the peer endpoint and the TLS flag reach
    // the helpers under test.
    FakeExchange(std::string peer_ip, std::vector<std::pair<std::string, std::string>> headers,
                 std::string target = "/", bool tls = false)
        : stream(std::in_place_type<http::PlainStream>, ioc),
          ex(req, stream, buffer, http::tcp::endpoint(boost::asio::ip::make_address(peer_ip), 5555), tls, stop) {
        // The method, target and headers are set after construction. This works because ex holds a
        // reference to req.
        req.method(bhttp::verb::get);
        req.target(target);
        for (auto& [k, v] : headers) req.insert(k, v);
        std::string path, query;
        // The route is set from the split target so that helpers reading query parameters (such as
        // "lang") see them.
        http::SplitTarget(target, path, query);
        ex.set_route(path, query, {});
    }
    // Members are initialized in declaration order, so ioc, req, stream, buffer and stop all exist
    // before ex is built with references to them. Moving ex above them would hand it unconstructed
    // objects.
    boost::asio::io_context ioc;
    http::Request req;
    http::AnyStream stream;
    boost::beast::flat_buffer buffer;
    http::StopSignal stop;
    http::Exchange ex;
};

}  // namespace

TEST(Frame, ClientAddressTrustsOnlyLoopbackProxies) {
    struct Case { std::string peer; std::vector<std::pair<std::string, std::string>> headers; std::string want; };
    const Case cases[] = {
        {"203.0.113.9", {}, "203.0.113.9"},
        {"203.0.113.9", {{"X-Forwarded-For", "10.0.0.1"}}, "203.0.113.9"},     // remote peer: header ignored
        {"127.0.0.1", {{"X-Forwarded-For", "6.6.6.6, 198.51.100.7 "}}, "198.51.100.7"},  // our proxy's view: last
        {"::1", {{"X-Forwarded-For", "198.51.100.7"}}, "198.51.100.7"},
        {"127.0.0.1", {{"X-Real-IP", " 198.51.100.8 "}}, "198.51.100.8"},
        {"127.0.0.1", {}, "127.0.0.1"},
        {"::ffff:203.0.113.5", {}, "203.0.113.5"},
        // a proxy that adds its own header line: the lines are one list
        {"127.0.0.1", {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", "198.51.100.9"}}, "198.51.100.9"},
        {"127.0.0.1", {{"X-Forwarded-For", "6.6.6.6, 7.7.7.7"}, {"X-Forwarded-For", " 198.51.100.9"}},
         "198.51.100.9"},
    };
    for (const auto& c : cases) {
        FakeExchange f(c.peer, c.headers);
        EXPECT_EQ(clientIP(f.ex), c.want) << c.peer;
    }
}

// X-Forwarded-Proto is compared regardless of case, but it is honoured only from a loopback peer.
// A direct TLS connection counts on its own. When the configured URL is empty, publicURL builds
// scheme plus Host; otherwise it returns the configured URL unchanged.
TEST(Frame, TLSAndPublicURL) {
    FakeExchange proxied("127.0.0.1", {{"X-Forwarded-Proto", "HTTPS"}, {"Host", "example.org:8443"}});
    EXPECT_TRUE(isTLS(proxied.ex));
    EXPECT_EQ(publicURL(proxied.ex, ""), "https://example.org:8443");
    EXPECT_EQ(publicURL(proxied.ex, "https://net.example.org/base"), "https://net.example.org/base");
    FakeExchange remote("203.0.113.9", {{"X-Forwarded-Proto", "https"}, {"Host", "h:80"}});
    EXPECT_FALSE(isTLS(remote.ex));
    EXPECT_EQ(publicURL(remote.ex, ""), "http://h:80");
    FakeExchange direct("203.0.113.9", {{"Host", "h"}}, "/", true);
    EXPECT_TRUE(isTLS(direct.ex));
}

// A supported lang query wins and is lowercased. An unsupported one ("xx") falls through to
// Accept-Language, where the region is dropped (de-CH→de, pt_BR→pt). When no tag is supported the
// result is "en". When lang is repeated, the first value is used.
TEST(Frame, Languages) {
    struct Case { std::string target; std::string accept; std::string want; };
    const Case cases[] = {
        {"/?lang=JA", "", "ja"},
        {"/?lang=xx", "de-CH;q=0.9, en;q=0.8", "de"},
        {"/", "de-CH;q=0.9, en;q=0.8", "de"},
        {"/", "pt_BR", "pt"},
        {"/", "xx, yy-ZZ", "en"},
        {"/", "", "en"},
        {"/?lang=ru&lang=de", "", "ru"},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> h;
        if (!c.accept.empty()) h.emplace_back("Accept-Language", c.accept);
        FakeExchange f("127.0.0.1", h, c.target);
        EXPECT_EQ(langOf(f.ex), c.want) << c.target << " " << c.accept;
    }
    EXPECT_EQ(normalizeLang(" ZH "), "zh");
    // normalizeLang trims and lowercases a code but returns empty for a word that is not a code,
    // such as "english".
    EXPECT_EQ(normalizeLang("english"), "");
}

// The scheme must be exactly "Bearer" followed by a space. Lowercase "bearer", a missing space or
// another scheme all give an empty token. Spaces around the token are trimmed.
TEST(Frame, BearerTokens) {
    struct Case { std::string header; std::string want; };
    const Case cases[] = {
        {"Bearer abc", "abc"}, {"Bearer   abc  ", "abc"}, {"bearer abc", ""}, {"Bearerabc", ""}, {"Basic abc", ""}, {"", ""},
    };
    for (const auto& c : cases) {
        http::Request req;
        if (!c.header.empty()) req.set("Authorization", c.header);
        EXPECT_EQ(bearerToken(req), c.want) << c.header;
    }
}

// Only the leading JSON value is read, so trailing text is tolerated. A "Name" key does not fail
// the callback's read of "name". An empty body, a broken body, or an error returned by the
// callback (such as a number where a string is read) all produce the same 400 message and false.
TEST(Frame, ReadJSON) {
    struct Case { std::string body; bool ok; };
    const Case cases[] = {
        {R"({"Name":"x"} trailing)", true}, {"", false}, {"{", false}, {R"({"name":5})", false},
    };
    for (const auto& c : cases) {
        FakeExchange f("127.0.0.1", {});
        f.req.body() = c.body;
        std::string name;
        const bool ok = readJSON(f.ex, [&](const boost::json::value& v) -> Error {
            if (!v.is_object()) return Error::New("not an object");
            return json::Read(v.as_object(), "name", name);
        });
        EXPECT_EQ(ok, c.ok) << c.body;
        if (!ok) {
            EXPECT_EQ(f.ex.res().result_int(), 400);
            EXPECT_EQ(f.ex.res().body(), "{\"error\":\"the request body is not valid JSON\"}\n");
        }
    }
    FakeExchange big("127.0.0.1", {});
    // A body flagged as too large makes readJSON return false even though the callback would
    // accept anything.
    big.ex.set_body_too_large(true);
    EXPECT_FALSE(readJSON(big.ex, [](const boost::json::value&) { return Error{}; }));
}

// Each key's window is fixed and starts at its first hit, t0. Six hits are allowed at t0..t0+5 and
// the seventh, at t0+10, is refused. At exactly t0+60 a new window opens and counts that hit. Five
// more at t0+61 make six, so the call at t0+62 is refused.
TEST(Frame, LimiterFixedWindow) {
    Limiter l(6, std::chrono::seconds(60));
    const auto t0 = Limiter::Clock::now();
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(l.allow("1.2.3.4", t0 + std::chrono::seconds(i)));
    EXPECT_FALSE(l.allow("1.2.3.4", t0 + std::chrono::seconds(10)));  // the seventh in the window
    EXPECT_TRUE(l.allow("5.6.7.8", t0 + std::chrono::seconds(10)));   // other keys are their own
    EXPECT_TRUE(l.allow("1.2.3.4", t0 + std::chrono::seconds(60)));   // the window has ended: a new one
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(l.allow("1.2.3.4", t0 + std::chrono::seconds(61)));
    EXPECT_FALSE(l.allow("1.2.3.4", t0 + std::chrono::seconds(62)));
}

// Each of the 5000 keys is used once at t0. One call 61 s later sweeps every ended window, leaving
// only "late" in the map.
TEST(Frame, LimiterSweepsEndedWindows) {
    Limiter l(1, std::chrono::seconds(60));
    const auto t0 = Limiter::Clock::now();
    for (int i = 0; i < 5000; ++i) l.allow("k" + std::to_string(i), t0);
    EXPECT_EQ(l.size(), 5000u);
    l.allow("late", t0 + std::chrono::seconds(61));
    EXPECT_EQ(l.size(), 1u);
}

// KeyOf cuts IPv6 down to its /64 prefix in compressed form. A mapped IPv4 address becomes plain
// IPv4. IPv4 addresses, unparseable strings and empty input are left as they are.
TEST(Frame, LimiterCountsAnIPv6ClientByItsSlash64) {
    struct Case { std::string address; std::string key; };
    const Case cases[] = {
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"::1", "::/64"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"192.0.2.7", "192.0.2.7"},
        {"not-an-ip", "not-an-ip"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Limiter::KeyOf(c.address), c.key) << c.address;

    // A client hopping through the addresses of its /64 is one client.
    Limiter l(20, std::chrono::seconds(60));
    const auto t0 = Limiter::Clock::now();
    int allowed = 0;
    for (int i = 0; i < 100000; ++i) {
        char addr[64];
        // The values i>>12 and i&0xfff vary only the fifth and sixth groups, so all 100000
        // addresses share 2001:db8:0:7::/64. They form one key, and only the limit of 20 gets
        // through.
        std::snprintf(addr, sizeof addr, "2001:db8:0:7:%x:%x::1", i >> 12, i & 0xfff);
        allowed += l.allow(addr, t0) ? 1 : 0;
    }
    EXPECT_EQ(allowed, 20);
    EXPECT_EQ(l.size(), 1u);
    EXPECT_TRUE(l.allow("2001:db8:0:8::1", t0));  // the next /64 is another client
}

TEST(Frame, LimiterStaysBoundedUnderManyAddresses) {
    Limiter l(2, std::chrono::seconds(60));
    const auto t0 = Limiter::Clock::now();
    EXPECT_TRUE(l.allow("198.51.100.1", t0));
    // Far more live windows than the map may hold: the newcomers past the
    // bound share one window, so few of them get through.
    const int many = static_cast<int>(Limiter::kMaxKeys) + 5000;
    int late_allowed = 0;
    for (int i = 0; i < many; ++i) {
        // The shifts spread i over the last three octets, which gives a distinct 10.x.y.z address
        // for each i.
        const std::string addr = "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                                 std::to_string(i & 255);
        const bool ok = l.allow(addr, t0 + std::chrono::milliseconds(i / 100));
        if (i >= static_cast<int>(Limiter::kMaxKeys) - 1) late_allowed += ok ? 1 : 0;
    }
    // The map may hold kMaxKeys entries plus the one shared window.
    EXPECT_LE(l.size(), Limiter::kMaxKeys + 1);
    EXPECT_EQ(late_allowed, 2);
    // A client known before the flood keeps its own window.
    EXPECT_TRUE(l.allow("198.51.100.1", t0 + std::chrono::seconds(2)));
    EXPECT_FALSE(l.allow("198.51.100.1", t0 + std::chrono::seconds(2)));
    // Once the windows end, the map empties and newcomers count alone again.
    EXPECT_TRUE(l.allow("203.0.113.1", t0 + std::chrono::seconds(200)));
    EXPECT_EQ(l.size(), 1u);
}

// List entries are trimmed, and empty or unparseable entries are ignored. CIDR ranges and single
// addresses both match, and a mapped IPv4 client matches its IPv4 entry. A client string that is
// not an IP is never allowed.
TEST(Frame, AdminAddressRule) {
    const std::vector<std::string> list = {" 10.0.0.0/8 ", "", "garbage", "192.0.2.7", "2001:db8::/32"};
    struct Case { std::string ip; bool allowed; };
    const Case cases[] = {
        {"10.1.2.3", true}, {"11.0.0.1", false}, {"192.0.2.7", true}, {"::ffff:192.0.2.7", true},
        {"2001:db8::1", true}, {"2001:db9::1", false}, {"not-an-ip", false},
    };
    for (const auto& c : cases) EXPECT_EQ(addressAllowed(c.ip, list), c.allowed) << c.ip;
}

// Both Cookie header lines are searched. Double quotes around a value are stripped, and a missing
// name gives an empty string.
TEST(Frame, Cookies) {
    http::Request req;
    req.insert(bhttp::field::cookie, "a=1; orblat_session=tok; b=2");
    req.insert(bhttp::field::cookie, "orblat_admin=\"adm\"");
    EXPECT_EQ(cookieValue(req, "orblat_session"), "tok");
    EXPECT_EQ(cookieValue(req, "orblat_admin"), "adm");
    EXPECT_EQ(cookieValue(req, "missing"), "");
}
