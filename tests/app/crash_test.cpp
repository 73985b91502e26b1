// The real program killed with SIGKILL in the middle of a real load, again
// and again: after every restart the database passes its integrity check
// and holds every write the server acknowledged before the kill.
//
// ORBLAT_CRASH_KILLS sets the number of kills (a few by default, fifty in
// scripts/crash-loop.sh); ORBLAT_CRASH_START_LIMIT_MS, when set, is the most
// a restart may take until the listener answers (the script sets it; the
// suite only reports the figures, sanitized builds start slower).

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "auth/password.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/relay_client.hpp"

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace orblat::testing;

namespace {

// An unset or empty variable gives the fallback. Text that is not a number gives 0 from `atoi`.
int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

// Returns the `name=value` part of the first Set-Cookie header whose cookie has that name, or an
// empty string if there is none.
std::string cookieFrom(const HttpResponse& r, const std::string& name) {
    for (const auto& f : r) {
        if (f.name() != boost::beast::http::field::set_cookie) continue;
        const std::string v(f.value());
        if (v.rfind(name + "=", 0) == 0) return v.substr(0, v.find(';'));
    }
    return {};
}

// What a client was told had been stored.
struct Acked {
    std::string token;
    std::string name;          // the node's name as last acknowledged
    std::string pending_name;  // a rename sent but not answered: it may or may not have landed
    std::string mac;           // acknowledged adapter MAC, if any
    std::string pending_mac;
};

// Runs one server on a fixed port and folder across every kill. Each round's load records what was
// acknowledged in `acked` and the preference fields. After each restart these records are checked
// against the database and the API.
class CrashLoop : public ::testing::Test {
protected:
    // The folder is named from the process id only. The port is chosen once, so every restart
    // listens where the clients already point.
    void SetUp() override {
        dir = fs::temp_directory_path() / ("orblat-crash-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        port = FreeLoopbackPort();
    }
    void TearDown() override { fs::remove_all(dir); }

    // Stores in `ms` the time from launch until /api/changelog first answers 200. Connection
    // failures while the program starts are swallowed and retried every 2 ms. After 60 s a failure
    // is recorded and the server is returned without writing `ms`.
    std::unique_ptr<Background> start(double* ms) {
        const auto t0 = std::chrono::steady_clock::now();
        auto srv = std::make_unique<Background>(
            std::vector<std::string>{ServerBinary(), "-addr", "127.0.0.1:" + std::to_string(port), "-log", "warn"},
            dir.string());
        // "listening" comes once the listener is bound; the first request proves it answers.
        for (;;) {
            try {
                if (Fetch(port, "GET", "/api/changelog").result_int() == 200) break;
            } catch (const std::exception&) {
            }
            if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(60)) {
                ADD_FAILURE() << "the server did not start";
                return srv;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        return srv;
    }

    // The Content-Type header is added only when there is a body. `headers` is taken by value, so
    // the caller's list is not changed.
    HttpResponse call(const std::string& method, const std::string& target, const std::string& body,
                      std::vector<std::pair<std::string, std::string>> headers) {
        if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
        return Fetch(port, method, target, headers, body);
    }

    // The account, its segment and its invitation, through the administrator's import.
    void prepare() {
        // `getline` drops the newline the server writes after the password.
        std::ifstream in(dir / "data/initial-admin-password.txt");
        std::string password;
        std::getline(in, password);
        ASSERT_FALSE(password.empty());
        auto login = call("POST", "/api/admin/login",
                          bj::serialize(bj::object{{"username", "admin"}, {"password", password}}), {});
        ASSERT_EQ(login.result_int(), 200) << login.body();
        const std::string admin = cookieFrom(login, "orblat_admin");
        auto hash = orblat::auth::HashPassword("owner-secret-1");
        ASSERT_TRUE(hash);
        // The invitation has maxUses 0 and expiresAt 0, so it never runs out however many
        // enrolments a round makes.
        const bj::object file{
            {"kind", "orblat-export"},
            {"users", bj::array{bj::object{{"email", "owner@example.org"}, {"passwordHash", *hash},
                                           {"createdAt", 1}, {"confirmedAt", 1}}}},
            {"segments", bj::array{bj::object{
                             {"ownerEmail", "owner@example.org"}, {"name", "office"}, {"cidr", "10.60.0.0/16"},
                             {"mtu", 1400}, {"autoApprove", true}, {"createdAt", 1},
                             {"invites", bj::array{bj::object{{"code", "ABCDEFGH2345"}, {"display", "ORB-ABCD-EFGH-2345"},
                                                              {"maxUses", 0}, {"uses", 0}, {"expiresAt", 0},
                                                              {"createdAt", 1}, {"revoked", false}}}}}}}};
        auto imported = call("POST", "/api/admin/import", bj::serialize(file), {{"Cookie", admin}});
        ASSERT_EQ(imported.result_int(), 200) << imported.body();
        auto owner_login = call("POST", "/api/login",
                                R"({"email":"owner@example.org","password":"owner-secret-1"})", {});
        ASSERT_EQ(owner_login.result_int(), 200) << owner_login.body();
        owner = cookieFrom(owner_login, "orblat_session");
        auto segs = call("GET", "/api/segments", "", {{"Cookie", owner}});
        ASSERT_EQ(segs.result_int(), 200) << segs.body();
        const auto list = bj::parse(segs.body());
        // The segment list is accepted either as a bare array or under a `segments` key.
        const auto& arr = list.is_array() ? list.as_array() : list.at("segments").as_array();
        ASSERT_EQ(arr.size(), 1u) << segs.body();
        segment = std::string(arr[0].at("id").as_string());
    }

    // Runs until a request fails (the kill): enrolments, adapter reports,
    // renames through the owner's API, relay links that leave connection-log
    // rows, and preference changes.
    void load(int round, std::atomic<bool>& stop) {
        // Seeding with the round number makes each round's choice of links and preference values
        // repeatable.
        std::mt19937 rng(static_cast<unsigned>(round));
        for (int i = 0; !stop; ++i) {
            try {
                const std::string name = "m" + std::to_string(round) + "-" + std::to_string(i);
                auto e = call("POST", "/api/v1/enroll",
                              bj::serialize(bj::object{{"protocol", 1}, {"invite", "ORB-ABCD-EFGH-2345"}, {"name", name},
                                                       {"platform", "linux"}, {"version", "1.0.0"}, {"hwid", "hw-" + name}}),
                              // as if from many machines behind our own proxy, so the
                              // per-address enrolment limiter lets the load through
                              {{"X-Forwarded-For", "10." + std::to_string(round % 256) + "." + std::to_string(i / 256 % 256) +
                                                       "." + std::to_string(i % 256)}});
                // A non-200 answer is a real failure, unlike an exception, which means the server
                // was killed.
                if (e.result_int() != 200) {
                    ADD_FAILURE() << "enrolment: " << e.result_int() << " " << e.body();
                    return;
                }
                const auto v = bj::parse(e.body());
                const std::string id(v.at("nodeId").as_string());
                // The node is recorded as soon as enrolment is answered. Its MAC stays empty until
                // the adapter report below is acknowledged.
                Acked& a = acked[id];
                a.token = std::string(v.at("nodeToken").as_string());
                a.name = name;

                char mac[32];
                // The round's low byte and the three low bytes of i make each MAC distinct for up
                // to 2^24 machines per round.
                std::snprintf(mac, sizeof mac, "02:cc:%02x:%02x:%02x:%02x", round & 0xff, (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
                a.pending_mac = mac;
                auto r = call("POST", "/api/v1/adapter", bj::serialize(bj::object{{"mac", mac}}),
                              {{"Authorization", "Bearer " + a.token}});
                // An ASSERT here ends only this call of `load` and marks the test failed.
                ASSERT_EQ(r.result_int(), 204) << r.body();
                a.mac = mac;

                a.pending_name = "r" + name;
                r = call("POST", "/api/nodes/" + id + "/rename", bj::serialize(bj::object{{"name", a.pending_name}}),
                         {{"Cookie", owner}});
                ASSERT_EQ(r.result_int(), 204) << r.body();
                a.name = a.pending_name;

                if (rng() % 3 == 0) {
                    RelayClient link;
                    if (link.Connect(port, a.token)) {
                        (void)link.ReadControl("hello", std::chrono::seconds(5));
                        (void)link.SendFrame(std::string(60, '\x01'));
                        link.Close();
                    }
                    // Counted whether or not the link connected. The figure only appears in the
                    // final report.
                    ++links;
                }
                const bool show = rng() % 2 == 0;
                pending_show = show;
                r = call("PUT", "/api/preferences", show ? R"({"showSys":true})" : R"({"showSys":false})",
                         {{"Cookie", owner}});
                ASSERT_EQ(r.result_int(), 204) << r.body();
                acked_show = show;
            } catch (const std::exception&) {
                return;  // the server is gone: whatever was not answered is not acknowledged
            }
        }
    }

    // Opens the file read-only, next to the running server. The 5 s busy timeout waits out any
    // lock the restarted server holds, and `integrity_check` must answer the single row `ok`.
    void checkDatabase() {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2((dir / "data/lattice.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
        sqlite3_finalize(st);
        sqlite3_close(db);
    }

    // Every acknowledged enrolment must still exist. Its name must be either the last acknowledged
    // one or the rename still in flight. The MAC is compared only once a report was acknowledged.
    // The owner's session must survive too.
    void checkAcknowledged() {
        auto r = call("GET", "/api/segments/" + segment + "/nodes", "", {{"Cookie", owner}});
        ASSERT_EQ(r.result_int(), 200) << r.body();
        const auto v = bj::parse(r.body());
        // The node list is accepted either as a bare array or under a `nodes` key.
        const auto& arr = v.is_array() ? v.as_array() : v.at("nodes").as_array();
        std::map<std::string, bj::object> have;
        for (const auto& n : arr) have[std::string(n.at("id").as_string())] = n.as_object();
        for (const auto& [id, a] : acked) {
            auto it = have.find(id);
            ASSERT_NE(it, have.end()) << "acknowledged enrolment lost: " << a.name;
            const std::string name(it->second.at("name").as_string());
            EXPECT_TRUE(name == a.name || name == a.pending_name) << name << " vs " << a.name;
            const std::string mac(it->second.at("mac").as_string());
            if (!a.mac.empty()) {
                EXPECT_EQ(mac, a.mac) << a.name;
            }
        }
        auto s = call("GET", "/api/session", "", {{"Cookie", owner}});
        ASSERT_EQ(s.result_int(), 200) << "the owner's acknowledged session is gone: " << s.body();
        if (acked_show) {
            // the session's answer carries the preferences among its own keys
            const auto sv = bj::parse(s.body());
            const auto* stored = sv.as_object().if_contains("showSys");
            ASSERT_TRUE(stored && stored->is_bool()) << s.body();
            // A preference change that was sent after the last acknowledged one may also have
            // landed.
            EXPECT_TRUE(stored->as_bool() == *acked_show || (pending_show && stored->as_bool() == *pending_show));
        }
    }

    fs::path dir;
    int port = 0;
    std::string owner, segment;
    // Keyed by node id and kept across every round, so later checks still cover enrolments from
    // earlier kills.
    std::map<std::string, Acked> acked;
    // Both stay empty until the first preference request is sent or answered. While `acked_show`
    // is empty the preference check is skipped.
    std::optional<bool> acked_show, pending_show;
    int links = 0;
};

// By default there are 3 kills, no restart limit (0 turns the check off) and seed 20. The seed
// sets how long each round runs before the kill.
TEST_F(CrashLoop, KilledAtRandomMomentsLosesNoAcknowledgedWrite) {
    const int kills = envInt("ORBLAT_CRASH_KILLS", 3);
    const int start_limit_ms = envInt("ORBLAT_CRASH_START_LIMIT_MS", 0);
    std::mt19937 rng(static_cast<unsigned>(envInt("ORBLAT_CRASH_SEED", 20)));
    double start_ms = 0, worst_start_ms = 0;
    auto srv = start(&start_ms);
    ASSERT_NO_FATAL_FAILURE(prepare());
    for (int k = 0; k < kills; ++k) {
        std::atomic<bool> stop{false};
        std::thread loader([&] { load(k, stop); });
        // The kill comes 100 to 799 ms into the round, so it lands at varying points in the load.
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 700));
        kill(srv->pid(), SIGKILL);
        // `stop` is set only after the kill. The loader usually ends on its first failed request,
        // and the flag ends it in case the requests keep succeeding.
        stop = true;
        loader.join();
        // Waits up to 10 s for the killed process to be reaped before the next start reuses the
        // folder and port.
        srv->Wait(std::chrono::seconds(10));
        srv = start(&start_ms);
        worst_start_ms = std::max(worst_start_ms, start_ms);
        if (start_limit_ms > 0) {
            EXPECT_LE(start_ms, start_limit_ms) << "restart " << k;
        }
        ASSERT_NO_FATAL_FAILURE(checkDatabase());
        ASSERT_NO_FATAL_FAILURE(checkAcknowledged());
        // Stops at the first failing round, so one loss is not reported again after every later
        // restart.
        if (HasFailure()) break;
    }
    std::printf("kills=%d acknowledged enrolments=%zu relay links=%d slowest restart=%.0f ms\n", kills, acked.size(),
                links, worst_start_ms);
    RecordProperty("kills", kills);
    RecordProperty("slowest_restart_ms", static_cast<int>(worst_start_ms));
}

}  // namespace
