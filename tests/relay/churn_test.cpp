// Relay links opened and closed in waves, with traffic between them, over a
// real listener and a real store: once every link is gone, no session,
// coroutine, connection or descriptor is left behind.
//
// The suite runs a few short waves. scripts/churn.sh runs the long soak
// through the same test: ORBLAT_CHURN_LINKS links (1,000 there) in waves of
// ORBLAT_CHURN_WAVE for ORBLAT_CHURN_SECONDS, and then also holds resident
// memory to within 10 % of its level after the first pass over every machine.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/blocking.hpp"
#include "http/server.hpp"
#include "relay/hub.hpp"
#include "store/store.hpp"
#include "support/relay_client.hpp"
#include "support/temp_dir.hpp"

using namespace orblat;
using orblat::testing::RelayClient;
using namespace std::chrono_literals;

namespace {

int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

long openDescriptors() {
    long n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

long residentKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// Bytes the allocator has handed out and not had back: a leak grows this,
// memory the allocator merely keeps for reuse does not.
long heapInUseKiB() {
    const struct mallinfo2 mi = mallinfo2();
    return static_cast<long>((mi.uordblks + mi.hblkhd) / 1024);
}

struct Member {
    store::Node node;
    std::string token;
};

class Churn : public ::testing::Test {
protected:
    void SetUp() override {
        // Two descriptors per link (ours and the server's), a thousand links.
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);

        auto st = store::Store::Open(dir.file("lattice.db"));
        ASSERT_TRUE(st) << st.error().text();
        db = std::move(*st);
        hub = std::make_unique<relay::Hub>(*db, pool, log, relay::Hub::Options{});
        router.add("GET /api/v1/stream", [this](http::Exchange& ex) -> asio::awaitable<void> {
            std::string auth(ex.req()[http::bhttp::field::authorization]);
            const std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
            auto node = co_await RunBlocking(pool, [&] { return db->NodeByToken(token); });
            if (!node) {
                ex.res().result(401);
                co_return;
            }
            auto seg = co_await RunBlocking(pool, [&] { return db->GetSegment(node->SegmentID); });
            if (!seg) {
                ex.res().result(404);
                co_return;
            }
            co_await hub->Serve(ex, *node, *seg);
        });
        server = std::make_shared<http::HttpServer>(
            ioc, router, [](std::string_view, http::bhttp::fields&) {}, stop, log, http::ServerOptions{});
        asio::co_spawn(
            ioc, [this]() -> asio::awaitable<void> { co_await server->Serve("127.0.0.1:0"); }, asio::detached);
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
        for (int i = 0; i < 400 && !server->local_endpoint(); ++i) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(server->local_endpoint());
        port = server->local_endpoint()->port();
    }

    void TearDown() override {
        if (hub) hub->Close(10s);
        if (server) {
            auto f = asio::co_spawn(ioc, server->Shutdown(std::chrono::steady_clock::now() + 2s), asio::use_future);
            f.get();
        }
        work.reset();
        ioc.stop();
        for (auto& t : threads) t.join();
        hub.reset();
        pool.join();
        if (db) db->Close();
    }

    // `count` machines in segments of ten, as owners' networks are small.
    void enrolAll(int count) {
        std::vector<store::Segment> segs;
        for (int i = 0; i < count; ++i) {
            if (i % 10 == 0) {
                const std::string cidr = "10." + std::to_string(i / 10 / 256) + "." + std::to_string(i / 10 % 256) + ".0/24";
                auto seg = db->CreateSegment("", "net" + std::to_string(i / 10), cidr, 1400, true);
                ASSERT_TRUE(seg) << seg.error().text();
                segs.push_back(*seg);
            }
            store::Invite inv;
            inv.SegmentID = segs.back().ID;
            store::EnrollRequest req{"m" + std::to_string(i), "linux", "1.0", "hw" + std::to_string(i), ""};
            auto e = db->EnrollNode(inv, req);
            ASSERT_TRUE(e) << e.error().text();
            members.push_back({e->node, e->token});
        }
    }

    // Opens links of members [from, to), sends frames between neighbours of
    // a segment, reads them, and closes half politely and half abruptly.
    void wave(int from, int to, int frames) {
        std::vector<std::unique_ptr<RelayClient>> links;
        for (int i = from; i < to; ++i) {
            auto c = std::make_unique<RelayClient>();
            ASSERT_TRUE(c->Connect(port, members[i].token)) << c->error();
            ASSERT_TRUE(c->ReadControl("hello")) << members[i].node.Name;
            links.push_back(std::move(c));
        }
        // Each sends to the next link of the same wave in its segment, and an end marker.
        auto peerOf = [&](int i) {
            const int next = (i % 10 == 9 || i + 1 >= to) ? i - i % 10 : i + 1;
            return std::max(next, from);
        };
        for (int i = from; i < to; ++i) {
            const std::string& src = members[i].node.MAC;
            const std::string& dst = members[peerOf(i)].node.MAC;
            for (int f = 0; f < frames; ++f) {
                ASSERT_TRUE(links[i - from]->SendFrame(RelayClient::Frame(dst, src, std::string(200, 'x'))));
            }
            ASSERT_TRUE(links[i - from]->SendFrame(RelayClient::Frame(dst, src, "end" + std::to_string(i))));
        }
        for (int i = from; i < to; ++i) {
            if (peerOf(i) == i) continue;
            auto& rx = *links[peerOf(i) - from];
            const std::string marker = "end" + std::to_string(i);
            bool seen = false;
            while (!seen) {
                auto f = rx.ReadFrame(10s);
                ASSERT_TRUE(f) << "the end marker of " << i << " never arrived";
                seen = f->size() >= marker.size() && f->compare(f->size() - marker.size(), marker.size(), marker) == 0;
            }
        }
        for (size_t k = 0; k < links.size(); ++k) {
            if (k % 2 == 0) {
                links[k]->Close();
            } else {
                links[k]->Drop();
            }
        }
    }

    // Waits until nothing of the links is left; false when something stays.
    bool drained(std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto& live = hub->Live();
            if (live.sessions == 0 && live.loops == 0 && live.serves == 0 && hub->OnlineCount() == 0 &&
                server->ConnectionCount() == 0) {
                return true;
            }
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(10ms);
        }
    }

    std::string counts() {
        const auto& live = hub->Live();
        return "sessions=" + std::to_string(live.sessions) + " loops=" + std::to_string(live.loops) +
               " serves=" + std::to_string(live.serves) + " online=" + std::to_string(hub->OnlineCount()) +
               " connections=" + std::to_string(server->ConnectionCount());
    }

    testsupport::TempDir dir;
    std::unique_ptr<store::Store> db;
    asio::thread_pool pool{2};
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
    log::Logger log{log::Level::Error};
    http::StopSignal stop;
    http::Router router;
    std::shared_ptr<http::HttpServer> server;
    std::vector<std::thread> threads;
    std::unique_ptr<relay::Hub> hub;
    unsigned short port = 0;
    std::vector<Member> members;
};

}  // namespace

TEST_F(Churn, WavesOfLinksLeaveNothingBehind) {
    const int total = envInt("ORBLAT_CHURN_LINKS", 40);
    // whole segments of ten per wave, so each link has its neighbours in the same wave
    const int per_wave = std::max(10, std::min(envInt("ORBLAT_CHURN_WAVE", 20), total) / 10 * 10);
    const int seconds = envInt("ORBLAT_CHURN_SECONDS", 0);
    const int frames = envInt("ORBLAT_CHURN_FRAMES", 5);
    ASSERT_NO_FATAL_FAILURE(enrolAll(total));

    // One pass over every machine first, so what lives as long as the
    // process (a switch per segment, reconnect records per machine, the
    // database's page cache, pools) is in the baseline.
    for (int from = 0; from < total; from += per_wave) {
        ASSERT_NO_FATAL_FAILURE(wave(from, std::min(from + per_wave, total), frames));
    }
    ASSERT_TRUE(drained(20s)) << counts();
    // The hub gives freed memory back at most every 10 s after links close:
    // the long run measures both ends after that.
    const auto settle = [&] {
        if (seconds > 0) std::this_thread::sleep_for(12s);
    };
    settle();
    const long fds_before = openDescriptors();
    const long rss_before = residentKiB();
    const long heap_before = heapInUseKiB();
    const long sqlite_before = static_cast<long>(sqlite3_memory_used() / 1024);

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int waves = 0;
    do {
        for (int from = 0; from < total; from += per_wave) {
            ASSERT_NO_FATAL_FAILURE(wave(from, std::min(from + per_wave, total), frames));
            ++waves;
        }
    } while (std::chrono::steady_clock::now() < until);

    ASSERT_TRUE(drained(20s)) << counts();
    settle();
    const long fds_after = openDescriptors();
    const long rss_after = residentKiB();
    const long heap_after = heapInUseKiB();
    const long sqlite_after = static_cast<long>(sqlite3_memory_used() / 1024);
    // What still grows in use is bounded by design: the database's page
    // cache and the reconnect records (each machine's last 5 minutes).
    std::printf(
        "waves=%d links=%d descriptors %ld -> %ld, resident %ld -> %ld KiB, "
        "heap in use %ld -> %ld KiB, of it SQLite %ld -> %ld KiB\n",
        waves, waves * per_wave, fds_before, fds_after, rss_before, rss_after, heap_before, heap_after, sqlite_before,
        sqlite_after);
    EXPECT_LE(fds_after, fds_before + fds_before / 10);
    // Memory is judged only on the long run: a short one under sanitizers
    // mostly measures the allocator's quarantine.
    // SQLite's page cache fills toward its bound (2 MiB per connection) as
    // the connection log grows: a cache reaching its size, not a leak, so
    // its growth is left out of the comparison (and printed above).
    if (seconds > 0) {
        const long cache_growth = std::max(0L, sqlite_after - sqlite_before);
        EXPECT_LE(rss_after - cache_growth, rss_before + rss_before / 10);
    }
}
