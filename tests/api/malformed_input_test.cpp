// Hostile requests on every route of the table, read from the router itself
// so that routes added later are covered without editing this file: wrong
// methods, bodies that are not JSON or carry the wrong types, oversized
// bodies and headers, broken escapes, NUL bytes and invalid UTF-8, each with
// and without credentials. No answer may be a 5xx, the server must not
// crash, and every request must be answered.

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "console_fixture.hpp"

namespace orblat::testing {
namespace {

namespace bhttp = boost::beast::http;
using boost::asio::ip::tcp;

// One keep-alive connection that writes raw bytes (so a request may carry
// what a well-behaved client library would refuse to send) and reads one
// answer within a deadline. Reconnects when the server closed.
class RawClient {
public:
    explicit RawClient(unsigned short port) : port_(port) {}

    struct Answer {
        enum Kind { Answered, Cut, Silent } kind = Silent;
        unsigned status = 0;
        std::string body;
    };

    // Silent: no answer within the deadline (a hang). Cut: the server closed
    // or reset the connection without an answer, on a fresh connection too.
    Answer send(const std::string& bytes, bool then_close = false) {
        Answer a;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!sock_) open();
            boost::system::error_code ec;
            boost::asio::write(*sock_, boost::asio::buffer(bytes), ec);
            bhttp::response_parser<bhttp::string_body> parser;
            parser.body_limit(16 << 20);
            buf_.clear();
            // A server that refuses a request may close before reading all of
            // it; its answer can still be waiting, so read even after a failed write.
            bhttp::read(*sock_, buf_, parser, ec);
            if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again ||
                ec == boost::asio::error::timed_out) {
                sock_.reset();
                a.kind = Answer::Silent;
                return a;
            }
            if (ec) {
                // closed: an idle keep-alive connection, or a refusal without an answer
                sock_.reset();
                a.kind = Answer::Cut;
                continue;
            }
            a.kind = Answer::Answered;
            a.status = parser.get().result_int();
            a.body = parser.get().body();
            if (!parser.get().keep_alive() || then_close) sock_.reset();
            return a;
        }
        return a;
    }

private:
    void open() {
        sock_.emplace(ioc_);
        sock_->connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));
        // Sanitized builds are slow; a request still unanswered after this long is a hang.
        timeval tv{20, 0};
        setsockopt(sock_->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(sock_->native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }

    unsigned short port_;
    boost::asio::io_context ioc_;
    std::optional<tcp::socket> sock_;
    boost::beast::flat_buffer buf_;
};

std::string request(const std::string& method, const std::string& target, const std::string& auth,
                    const std::string& body, const std::string& extra_headers = {}) {
    std::ostringstream r;
    r << method << ' ' << target << " HTTP/1.1\r\nHost: 127.0.0.1\r\n" << auth << extra_headers;
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        r << "Content-Type: application/json\r\nContent-Length: " << body.size() << "\r\n";
    }
    r << "\r\n" << body;
    return r.str();
}

// Bodies no client of ours sends.
const std::vector<std::pair<std::string, std::string>>& hostileBodies() {
    static const std::vector<std::pair<std::string, std::string>> bodies = {
        {"empty", ""},
        {"not json", "name=x&password=y"},
        {"cut short", "{\"name\":\"x\""},
        {"array", "[1,2,3]"},
        {"bare string", "\"text\""},
        {"null", "null"},
        {"wrong types",
         R"({"name":5,"email":[],"password":{},"cidr":true,"mtu":"big","state":1,"mac":{},"note":[1],"maxUses":"x",)"
         R"("expiresAt":[],"segment":7,"invite":false,"color":9,"order":"x","enabled":"yes","ids":{},"settings":[],)"
         R"("currentPassword":1,"newPassword":2,"username":3,"protocol":"1","hwid":0,"autoApprove":"no"})"},
        {"huge numbers", R"({"mtu":1e308,"maxUses":99999999999999999999,"expiresAt":-1e400,"port":-9223372036854775809})"},
        {"nested deep", std::string(4000, '[') + std::string(4000, ']')},
        {"NUL bytes", std::string("{\"name\":\"a\0b\",\"email\":\"\0\"}", 25)},
        {"invalid UTF-8", "{\"name\":\"\xff\xfe\xc3\x28\",\"email\":\"\xed\xa0\x80@x\",\"note\":\"\xc0\xaf\"}"},
        {"escaped NUL", R"({"name":"a\u0000b","email":"x\u0000@example.org","password":"\ud800"})"},
    };
    return bodies;
}

class MalformedInputTest : public ConsoleFixture {
protected:
    struct Auth {
        std::string name;
        std::string header;  // whole header lines
    };

    // Fresh credentials for each route: an earlier route may have signed a
    // session out or ended it.
    std::vector<Auth> auths() {
        auto admin = db->CreateSession("", "admin", std::chrono::hours(1));
        auto user = db->CreateSession(owner.id, "user", std::chrono::hours(1));
        return {
            {"no credentials", ""},
            {"owner cookie", "Cookie: orblat_session=" + (user ? *user : std::string()) + "\r\n"},
            {"administrator cookie", "Cookie: orblat_admin=" + (admin ? *admin : std::string()) + "\r\n"},
            {"machine token", "Authorization: Bearer " + node_token + "\r\n"},
            {"forged credentials", "Cookie: orblat_session=forged; orblat_admin=forged\r\nAuthorization: Bearer forged\r\n"},
        };
    }

    // A real id where the route names one, so handlers get past their lookups.
    std::string realValue(const http::Route& route, size_t wildcard) const {
        const std::string before = wildcard > 0 ? route.segments[wildcard - 1] : "";
        if (before == "segments") return segment_id;
        if (before == "nodes") return node_id;
        if (before == "users") return owner.id;
        if (before == "invites") return invite_code;
        return "x";
    }

    std::string path(const http::Route& route, const std::string& wild_override = {}) const {
        std::string p;
        for (size_t i = 0; i < route.segments.size(); ++i) {
            const auto& seg = route.segments[i];
            p += '/';
            if (seg.size() > 1 && seg.front() == '{') {
                p += wild_override.empty() ? realValue(route, i) : wild_override;
            } else {
                p += seg;
            }
        }
        if (route.subtree) p += wild_override.empty() ? "/a/b" : "/" + wild_override;
        if (p.empty()) p = "/";
        return p;
    }

    // `may_cut`: a request so far over a limit that the server may close
    // the connection before it has read it all, and the kernel's reset may
    // then overtake the refusal.
    void expectSound(RawClient& client, const http::Route& route, const std::string& what, const std::string& bytes,
                     bool may_cut = false) {
        const auto a = client.send(bytes, may_cut);
        ++requests;
        ASSERT_NE(a.kind, RawClient::Answer::Silent) << route.pattern << ", " << what << ": no answer (hang)";
        if (a.kind == RawClient::Answer::Cut) {
            EXPECT_TRUE(may_cut) << route.pattern << ", " << what << ": connection closed without an answer";
            return;
        }
        if (a.status < 500) return;
        // 502 (a letter or message could not be sent) and 503 (a service is
        // not configured) are deliberate answers of their routes, with an
        // "error" text; anything else of 5xx is a failure of the server.
        const bool deliberate = (a.status == 502 || a.status == 503) && a.body.find("\"error\"") != std::string::npos;
        EXPECT_TRUE(deliberate) << route.pattern << ", " << what << ": " << a.status << " " << a.body;
    }

    std::string segment_id, node_id, node_token, invite_code;
    int requests = 0;
};

TEST_F(MalformedInputTest, EveryRouteAnswersHostileRequestsWithoutServerErrors) {
    api->setForwardWait(std::chrono::milliseconds(50));
    auto seg = db->CreateSegment(owner.id, "home", "10.77.0.0/16", 1400, false);
    ASSERT_TRUE(seg) << seg.error().text();
    segment_id = seg->ID;
    node_id = enrol(segment_id, "pc", &node_token).ID;
    auto inv = db->CreateInvite(segment_id, "", 0, 0);
    ASSERT_TRUE(inv);
    invite_code = inv->Code;

    const auto& routes = api->router().routes();
    ASSERT_FALSE(routes.empty());
    RawClient client(port);
    const std::vector<std::string> all_methods = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
    for (const auto& route : routes) {
        SCOPED_TRACE(route.pattern);
        const std::string own = route.method.empty() ? "GET" : route.method;
        const std::string target = path(route);
        const auto creds = auths();

        // Every hostile body with the credentials that get past the guards
        // (owner, administrator, machine); a few without or with forged ones.
        for (size_t c = 0; c < creds.size(); ++c) {
            const bool admitted = c >= 1 && c <= 3;
            for (size_t b = 0; b < hostileBodies().size(); ++b) {
                if (!admitted && b % 4 != 1) continue;
                const auto& [name, body] = hostileBodies()[b];
                expectSound(client, route, creds[c].name + ", " + name, request(own, target, creds[c].header, body));
            }
        }
        // Wrong methods, signed in as the owner and as the administrator.
        for (const auto& m : all_methods) {
            if (m == own) continue;
            for (size_t i : {size_t{1}, size_t{2}}) {
                expectSound(client, route, "method " + m, request(m, target, creds[i].header, "{}"));
            }
        }
        // Broken escapes, NUL and invalid UTF-8 in the path and the query.
        for (const std::string& bad : std::vector<std::string>{"%zz", "%", "%00", "%ff%fe", "a%2Fb", "%c0%af", std::string(3000, 'a')}) {
            expectSound(client, route, "path part " + bad.substr(0, 12),
                        request(own, path(route, bad) + "?lang=%ff&q=%zz&x=%00", creds[1].header, "{}"));
        }
        // Raw bytes the parser must refuse: a NUL and a bare CR in the target,
        // invalid UTF-8 in a header.
        expectSound(client, route, "NUL in target", request(own, target + std::string("\0x", 2), "", ""), true);
        expectSound(client, route, "invalid UTF-8 header",
                    request(own, target, creds[1].header, "{}", "Accept-Language: \xff\xfe\r\nX-Forwarded-For: \xc3\x28\r\n"));
        // A header block far over the limit.
        expectSound(client, route, "huge header",
                    request(own, target, creds[1].header, "", "X-Filler: " + std::string(256 * 1024, 'h') + "\r\n"), true);
        // A body one byte over the route's limit: announced, and partly sent.
        {
            std::ostringstream r;
            r << own << ' ' << target << " HTTP/1.1\r\nHost: 127.0.0.1\r\n" << creds[1].header
              << "Content-Type: application/json\r\nContent-Length: " << route.body_limit + 1 << "\r\n\r\n"
              << std::string(std::min<size_t>(route.body_limit + 1, 64 * 1024), '{');
            expectSound(client, route, "oversized body", r.str(), true);
        }
    }
    // The server still serves ordinary requests afterwards.
    const auto a = client.send(request("GET", "/api/changelog", "", ""));
    EXPECT_EQ(a.status, 200u);
    RecordProperty("requests", requests);
}

}  // namespace
}  // namespace orblat::testing
