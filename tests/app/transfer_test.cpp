// Moving a server: two real servers, each in a folder of its own. Server A
// gets accounts, segments, invitations and machines that enrol over the node
// API; its export goes into a fresh server B, which must then hold the same
// segments, machines and invitations and admit a machine with the token it
// got from A.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/relay_client.hpp"

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace orblat::testing;

namespace {

// One running server with its own folder, signed in as its administrator.
class Server {
public:
    explicit Server(const fs::path& dir) : dir_(dir), port_(FreeLoopbackPort()) {
        fs::create_directories(dir_);
        proc_ = std::make_unique<Background>(
            std::vector<std::string>{ServerBinary(), "-addr", "127.0.0.1:" + std::to_string(port_)}, dir_.string());
    }
    bool Start() {
        if (!proc_->WaitFor("listening for HTTP", std::chrono::seconds(30))) return false;
        // The line comes as the listener starts; wait until it takes connections.
        for (int i = 0; i < 300 && !accepts(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream in(dir_ / "data/initial-admin-password.txt");
        std::string password;
        std::getline(in, password);
        bj::object body;
        body["username"] = "admin";
        body["password"] = password;
        auto r = Fetch(port(), "POST", "/api/admin/login", {{"Content-Type", "application/json"}},
                       bj::serialize(body));
        const std::string set = std::string(r[boost::beast::http::field::set_cookie]);
        cookie_ = set.substr(0, set.find(';'));
        return r.result_int() == 200 && cookie_.rfind("orblat_admin=", 0) == 0;
    }
    HttpResponse Admin(const std::string& method, const std::string& target, const std::string& body = "") {
        return Fetch(port(), method, target, {{"Cookie", cookie_}, {"Content-Type", "application/json"}}, body);
    }
    unsigned short port() const { return static_cast<unsigned short>(port_); }
    const std::string& log() { return proc_->log(); }

private:
    bool accepts() const {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port_));
        const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        return ok;
    }

    fs::path dir_;
    int port_;
    std::unique_ptr<Background> proc_;
    std::string cookie_;
};

// The segments of an export, keyed by name, with what must survive a move.
std::map<std::string, std::string> essence(const bj::object& file) {
    std::map<std::string, std::string> out;
    for (const auto& s : file.at("segments").as_array()) {
        const auto& seg = s.as_object();
        std::string text = std::string(seg.at("ownerEmail").as_string()) + " " + std::string(seg.at("cidr").as_string());
        if (auto n = seg.find("nodes"); n != seg.end()) {
            for (const auto& node : n->value().as_array()) {
                const auto& o = node.as_object();
                for (const char* key : {"name", "address", "mac", "state", "tokenHash"}) {
                    text += " " + std::string(o.at(key).as_string());
                }
            }
        }
        if (auto i = seg.find("invites"); i != seg.end()) {
            for (const auto& inv : i->value().as_array()) text += " " + std::string(inv.at("display").as_string());
        }
        out[std::string(seg.at("name").as_string())] = text;
    }
    return out;
}

}  // namespace

TEST(ServerMove, AnExportOfOneServerRunsOnAnother) {
    const fs::path dir = fs::temp_directory_path() / ("orblat-move-" + std::to_string(getpid()));
    fs::remove_all(dir);
    struct Cleanup {
        fs::path d;
        ~Cleanup() { fs::remove_all(d); }
    } cleanup{dir};

    Server a(dir / "a");
    Server b(dir / "b");
    ASSERT_TRUE(a.Start()) << a.log();
    ASSERT_TRUE(b.Start()) << b.log();

    // Accounts, segments and invitations on A.
    const std::string hash = "pbkdf2-sha256$1000$MDEyMzQ1Njc4OWFiY2RlZg$g4BiOBrcHGnGTAdCcoA+WrLOFA69L2c9HA5vVpt2o7A";
    const std::string seed = R"({"kind":"orblat-export","users":[
        {"email":"ann@example.com","passwordHash":")" + hash + R"(","confirmedAt":1},
        {"email":"bob@example.com","passwordHash":")" + hash + R"("}],
      "segments":[
        {"ownerEmail":"ann@example.com","name":"Office","cidr":"10.81.0.0/24","mtu":1400,"autoApprove":true,
         "invites":[{"code":"AAAABBBBCCCC","display":"ORB-AAAA-BBBB-CCCC","maxUses":0,"uses":0,"expiresAt":0,
                     "createdAt":1,"revoked":false}]},
        {"ownerEmail":"bob@example.com","name":"Home","cidr":"10.82.0.0/24","mtu":1300,"autoApprove":false,
         "invites":[{"code":"DDDDEEEEFFFF","display":"ORB-DDDD-EEEE-FFFF","maxUses":2,"uses":0,"expiresAt":0,
                     "createdAt":1,"revoked":false}]}]})";
    auto seeded = a.Admin("POST", "/api/admin/import", seed);
    ASSERT_EQ(seeded.result_int(), 200) << seeded.body();

    // Machines enrol on A over the node API with those invitations.
    std::map<std::string, std::string> tokens;
    for (const auto& [name, code] : std::vector<std::pair<std::string, std::string>>{
             {"desk", "ORB-AAAA-BBBB-CCCC"}, {"laptop", "ORB-AAAA-BBBB-CCCC"}, {"nas", "ORB-DDDD-EEEE-FFFF"}}) {
        auto r = Fetch(a.port(), "POST", "/api/v1/enroll", {{"Content-Type", "application/json"}},
                       R"({"protocol":1,"invite":")" + code + R"(","name":")" + name +
                           R"(","platform":"linux","version":"1.0.0","hwid":"hw-)" + name + "\"}");
        ASSERT_EQ(r.result_int(), 200) << r.body();
        tokens[name] = std::string(bj::parse(r.body()).at("nodeToken").as_string());
    }
    {
        RelayClient link;  // admitted on A, as a baseline
        ASSERT_TRUE(link.Connect(a.port(), tokens["desk"]));
        ASSERT_TRUE(link.ReadControl("hello"));
    }

    auto exported = a.Admin("GET", "/api/admin/export");
    ASSERT_EQ(exported.result_int(), 200) << exported.body();
    const bj::object from_a = bj::parse(exported.body()).as_object();
    ASSERT_EQ(from_a.at("users").as_array().size(), 2u);

    auto imported = b.Admin("POST", "/api/admin/import", exported.body());
    ASSERT_EQ(imported.result_int(), 200) << imported.body();
    EXPECT_EQ(bj::serialize(bj::parse(imported.body())),
              R"({"added":2,"skipped":0,"segments":{"segments":2,"segmentsSkipped":0,"nodes":3,"nodesSkipped":0,)"
              R"("invites":2,"invitesSkipped":0}})");

    const bj::object from_b = bj::parse(b.Admin("GET", "/api/admin/export").body()).as_object();
    EXPECT_EQ(essence(from_b), essence(from_a));
    EXPECT_EQ(essence(from_b).size(), 2u);

    // A machine pointed at B with the token it got from A is admitted.
    auto config = Fetch(b.port(), "GET", "/api/v1/config", {{"Authorization", "Bearer " + tokens["laptop"]}});
    ASSERT_EQ(config.result_int(), 200) << config.body();
    RelayClient link;
    ASSERT_TRUE(link.Connect(b.port(), tokens["laptop"]));
    auto hello = link.ReadControl("hello");
    ASSERT_TRUE(hello);
    // The pending machine of the segment that does not approve by itself stays pending.
    EXPECT_EQ(Fetch(b.port(), "GET", "/api/v1/stream", {{"Authorization", "Bearer " + tokens["nas"]}}).result_int(), 403);
    // An invitation typed as issued still admits on B.
    auto again = Fetch(b.port(), "POST", "/api/v1/enroll", {{"Content-Type", "application/json"}},
                       R"({"protocol":1,"invite":"orb-dddd-eeee-ffff","name":"printer","platform":"linux",)"
                       R"("version":"1.0.0","hwid":"hw-printer"})");
    EXPECT_EQ(again.result_int(), 200) << again.body();
}
