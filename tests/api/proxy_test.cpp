// The server behind a reverse proxy: the README's nginx example in a real
// nginx on loopback, and the forwarding-header rule as a proxy that adds its
// own header line meets it.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "api_fixture.hpp"
#include "support/source_dir.hpp"
#include "support/child_process.hpp"

using namespace orblat;
using orblat::testing::ApiFixture;
using orblat::testing::Fetch;
namespace ts = orblat::testsupport;
namespace bhttp = boost::beast::http;

namespace {

// The nginx block of the README, pointed at this test's ports.
std::string readmeNginx(int listen_port, unsigned short upstream_port) {
    const std::string readme = ts::ReadFile(ts::SourceDir() + "/README.md");
    const auto start = readme.find("```nginx\n");
    if (start == std::string::npos) return {};
    const auto body = start + 9;
    const auto end = readme.find("```", body);
    std::string block = readme.substr(body, end - body);
    block = std::regex_replace(block, std::regex(R"(listen 80;)"), "listen 127.0.0.1:" + std::to_string(listen_port) + ";");
    block = std::regex_replace(block, std::regex(R"(127\.0\.0\.1:8080)"), "127.0.0.1:" + std::to_string(upstream_port));
    return block;
}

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

TEST_F(ApiFixture, BehindTheReadmesNginxAClientCannotChooseItsAddress) {
    ASSERT_TRUE(std::filesystem::exists("/usr/sbin/nginx")) << "nginx is missing: scripts/install-deps.sh test";
    ts::TempDir ndir;
    const int nport = ts::FreePort();
    const std::string block = readmeNginx(nport, port);
    ASSERT_NE(block.find("X-Forwarded-For"), std::string::npos) << "no nginx example in the README";
    const std::string conf = "user root;\nworker_processes 1;\npid " + ndir.file("nginx.pid") +
                             ";\nerror_log " + ndir.file("error.log") + ";\nevents { worker_connections 64; }\n"
                             "http {\naccess_log off;\n"
                             "client_body_temp_path " + ndir.path() + ";\nproxy_temp_path " + ndir.path() +
                             ";\nfastcgi_temp_path " + ndir.path() + ";\nuwsgi_temp_path " + ndir.path() +
                             ";\nscgi_temp_path " + ndir.path() + ";\n" + block + "}\n";
    ndir.write("nginx.conf", conf);
    auto nginx = ts::ChildProcess::Start(
        {"/usr/sbin/nginx", "-p", ndir.path(), "-c", ndir.file("nginx.conf"), "-g", "daemon off;"});
    ASSERT_TRUE(nginx);
    bool up = false;
    for (int i = 0; i < 250 && !up; ++i) {
        try {
            up = Fetch(static_cast<unsigned short>(nport), "GET", "/api/nothing").result_int() != 0;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_TRUE(up) << ts::ReadFile(ndir.file("error.log"));

    // Every attempt claims another address; all are the one nginx saw.
    // 20 enrolment attempts per address and minute.
    int last = 0;
    for (int i = 0; i < 21; ++i) {
        last = Fetch(static_cast<unsigned short>(nport), "POST", "/api/v1/enroll",
                     {{"Content-Type", "application/json"},
                      {"X-Forwarded-For", "203.0.113." + std::to_string(i)},
                      {"X-Real-IP", "198.51.100." + std::to_string(i)}},
                     R"({"protocol":1})")
                   .result_int();
    }
    EXPECT_EQ(last, 429);
}

TEST_F(ApiFixture, AProxysOwnHeaderLineWinsOverTheClients) {
    // A proxy that adds its line below the client's: the client's claims
    // change every time, the proxy's line does not.
    int last = 0;
    for (int i = 0; i < 21; ++i) last = enrollWithLines(port, {"203.0.113." + std::to_string(i), "198.51.100.7"});
    EXPECT_EQ(last, 429);
    // another address seen by the proxy is another client
    EXPECT_EQ(enrollWithLines(port, {"203.0.113.1", "198.51.100.8"}), 403);
}
