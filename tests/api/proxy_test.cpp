// The forwarding-header rule as a proxy that adds its own header line meets
// it. The deploy/ nginx example itself runs in tests/app/operations_test.cpp.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "api_fixture.hpp"

using namespace orblat;
using orblat::testing::ApiFixture;
namespace bhttp = boost::beast::http;

namespace {

// An enrolment attempt whose "X-Forwarded-For" lines are sent as given.
int enrollWithLines(unsigned short port, const std::vector<std::string>& xff_lines) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket s(ioc);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/api/v1/enroll", 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::content_type, "application/json");
    for (const auto& line : xff_lines) req.insert("X-Forwarded-For", line);
    req.body() = R"({"protocol":1})";
    req.prepare_payload();
    bhttp::write(s, req);
    boost::beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buf, res);
    return res.result_int();
}

}  // namespace

TEST_F(ApiFixture, AProxysOwnHeaderLineWinsOverTheClients) {
    // A proxy that adds its line below the client's: the client's claims
    // change every time, the proxy's line does not.
    int last = 0;
    for (int i = 0; i < 21; ++i) last = enrollWithLines(port, {"203.0.113." + std::to_string(i), "198.51.100.7"});
    EXPECT_EQ(last, 429);
    // another address seen by the proxy is another client
    EXPECT_EQ(enrollWithLines(port, {"203.0.113.1", "198.51.100.8"}), 403);
}
