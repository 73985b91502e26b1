// Relay load generator.
//
//   relay_bench [--seconds N] [--pairs N] [--receivers N] [--idle N] [--threads N]
//
// Starts a relay server as a child process (this program with "serve": a
// store in a temporary directory with approved nodes, the HTTP listener and
// the hub, as the server runs them), and a plain TCP forwarder (socat) as the
// baseline, then drives both with the same generator: raw WebSocket clients
// that write pre-masked binary frames in batches and count what arrives.
// Senders keep a window of frames in flight below the relay's queue depth,
// so what is measured is throughput without drops.
//
// Figures: relayed frames and bytes per second (64- and 1400-byte frames,
// unicast between pairs and broadcast to many), the server's CPU seconds per
// relayed gigabyte (from /proc/<pid>/stat over the measuring window), and the
// server's memory per idle link: the heap it holds (counted by this
// program's operator new) and its resident size, both before and after
// opening many idle links, after handing freed memory back to the system.

#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/blocking.hpp"
#include "http/server.hpp"
#include "relay/hub.hpp"
#include "store/store.hpp"

// The whole environment is handed to both spawned children through posix_spawnp, so socat is found
// on the same PATH.
extern char** environ;

// Live heap bytes of this process, for the server's memory per link. Each
// block carries its size in a 16-byte prefix (keeps new's alignment).
namespace heap {
// Net bytes requested through operator new and not yet returned; the 16-byte prefixes and blocks
// taken straight from malloc or aligned_alloc are not in it.
std::atomic<long> live{0};
std::atomic<long> allocations{0};  // every operator new, for allocations per relayed frame
}

// For each request, asks malloc for 16 more bytes, writes the requested size into the first slot
// and returns the address two size_t slots further on. Example: new of 40 bytes mallocs 56, stores
// 40, adds 40 to live and one to allocations.
void* operator new(size_t n) {
    auto* p = static_cast<size_t*>(std::malloc(n + 16));
    if (!p) throw std::bad_alloc();
    p[0] = n;
    heap::live.fetch_add(static_cast<long>(n), std::memory_order_relaxed);
    heap::allocations.fetch_add(1, std::memory_order_relaxed);
    return p + 2;
}
// Steps back two size_t slots to the stored size, so only pointers that came from the operator new
// above may arrive here; null is ignored, as the language requires.
void operator delete(void* q) noexcept {
    if (!q) return;
    auto* p = static_cast<size_t*>(q) - 2;
    heap::live.fetch_sub(static_cast<long>(p[0]), std::memory_order_relaxed);
    std::free(p);
}
// The size the caller passes is ignored; the stored size is what live is reduced by.
void operator delete(void* q, size_t) noexcept { operator delete(q); }
// Array forms go through the same prefix, so arrays are counted in live and allocations too.
void* operator new[](size_t n) { return operator new(n); }
void operator delete[](void* q) noexcept { operator delete(q); }
void operator delete[](void* q, size_t) noexcept { operator delete(q); }

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// Awaiting with this gives a tuple of error code and result instead of throwing, for reads, writes
// and timer waits whose failure or cancellation ends a loop normally.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

namespace {

// ---------------------------------------------------------------- server --

constexpr int kPerSegment = 16;  // links per segment: peer lists stay short

// Child-process body: fills a fresh store with segments of kPerSegment enrolled nodes, writes
// their credentials to nodes.txt, then runs the stream route on one or more event loops. Prints
// "ready <port>" once listening, answers SIGUSR1 and SIGUSR2 with one line each on stdout, and
// shuts down on SIGTERM or SIGINT. The parent reads all of these lines through a pipe, in order.
int serveMain(const std::string& dir, int segments, int threads) {
    using namespace orblat;
    log::Logger log(log::Level::Warn, 2);
    // On failure this returns before "ready" is printed, so the parent's read meets end of file
    // and reports that the server did not start.
    auto st = store::Store::Open(dir + "/lattice.db");
    if (!st) {
        std::cerr << "store: " << st.error().text() << "\n";
        return 1;
    }
    auto& store = **st;
    std::ofstream nodes(dir + "/nodes.txt");
    for (int s = 0; s < segments; ++s) {
        const std::string cidr = "10." + std::to_string(100 + s / 256) + "." + std::to_string(s % 256) + ".0/24";
        auto seg = store.CreateSegment("", "bench" + std::to_string(s), cidr, 1500, true);
        if (!seg) {
            std::cerr << "segment: " << seg.error().text() << "\n";
            return 1;
        }
        // Every segment gets exactly kPerSegment nodes, enrolled through an invite that carries
        // only the segment ID.
        for (int n = 0; n < kPerSegment; ++n) {
            store::Invite inv;
            inv.SegmentID = seg->ID;
            store::EnrollRequest req;
            req.Name = "n" + std::to_string(n);
            auto e = store.EnrollNode(inv, req);
            if (!e) {
                std::cerr << "enrol: " << e.error().text() << "\n";
                return 1;
            }
            // One line per node, "segment token MAC", in segment order and then node order; the
            // parent finds node k of segment s at line s * kPerSegment + k.
            nodes << s << " " << e->token << " " << e->node.MAC << "\n";
        }
    }
    // Closed before any serving, so the file is complete by the time "ready" reaches the parent,
    // which reads it only after that line.
    nodes.close();

    // As the server runs: one event loop per I/O thread, connections spread over them.
    asio::io_context ioc(1);
    // more_loops owns the extra event loops; loops lists them all, ioc first, for the server to
    // spread connections over.
    std::vector<std::unique_ptr<asio::io_context>> more_loops;
    std::vector<asio::io_context*> loops{&ioc};
    for (int i = 1; i < threads; ++i) {
        more_loops.push_back(std::make_unique<asio::io_context>(1));
        loops.push_back(more_loops.back().get());
    }
    // Two threads for the blocking store lookups that RunBlocking moves off the I/O loops; the hub
    // is given the same pool.
    asio::thread_pool pool(2);
    relay::Hub::Options opts;
    opts.PingInterval = std::chrono::hours(1);  // the generator answers no pings
    relay::Hub hub(store, pool, log, opts);
    http::Router router;
    // A token comes from an "Authorization: Bearer" header; an unknown token gives 401, a node
    // whose segment can't be found gives 404, and otherwise the exchange stays in the hub for the
    // life of the link.
    router.add("GET /api/v1/stream", [&](http::Exchange& ex) -> asio::awaitable<void> {
        std::string auth(ex.req()[http::bhttp::field::authorization]);
        // Only the "Bearer " prefix, 7 characters, is stripped: "Bearer abc" gives "abc", and
        // "Basic abc" or no header gives an empty token.
        const std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
        // Both lookups run on the pool, so an I/O loop never waits on the store; the coroutine
        // resumes after each result.
        auto node = co_await RunBlocking(pool, [&] { return store.NodeByToken(token); });
        if (!node) {
            ex.res().result(401);
            co_return;
        }
        auto seg = co_await RunBlocking(pool, [&] { return store.GetSegment(node->SegmentID); });
        if (!seg) {
            ex.res().result(404);
            co_return;
        }
        co_await hub.Serve(ex, *node, *seg);
    });
    http::StopSignal stop;
    http::ServerOptions server_opts;
    server_opts.loops = loops;
    // ioc carries the listener, the extra loops come through server_opts, and the response-header
    // callback adds nothing.
    auto server = std::make_shared<http::HttpServer>(
        ioc, router, [](std::string_view, http::bhttp::fields&) {}, stop, log, server_opts);
    // Port 0 lets the system pick a free port; local_endpoint reports it below once bound.
    asio::co_spawn(
        ioc, [&]() -> asio::awaitable<void> { co_await server->Serve("127.0.0.1:0"); }, asio::detached);
    // SIGUSR1: give freed memory back, then report the live heap
    asio::signal_set usr1(ioc, SIGUSR1);
    // Held in a std::function so the handler can re-arm itself: each async_wait delivers one
    // signal, and without re-arming a second SIGUSR1 would get no reply.
    std::function<void()> arm_usr1 = [&] {
        usr1.async_wait([&](boost::system::error_code ec, int) {
            if (ec) return;
            // Handing freed memory back first makes the parent's resident-size reading, taken
            // right after this reply, show only memory still held.
            malloc_trim(0);
            // operator new's count, and malloc's own: Asio takes its
            // coroutine frames and handlers from aligned_alloc, and SQLite
            // calls malloc, so only malloc sees every block
            const auto mi = mallinfo2();
            // Reply format "heap <operator new bytes> <malloc bytes in use>", parsed by serverHeap
            // in the parent; endl flushes it into the pipe.
            std::cout << "heap " << heap::live.load() << " " << (mi.uordblks + mi.hblkhd) << std::endl;
            arm_usr1();
        });
    };
    arm_usr1();
    // SIGUSR2: the number of allocations so far (no trimming: asked while frames flow)
    asio::signal_set usr2(ioc, SIGUSR2);
    std::function<void()> arm_usr2 = [&] {
        usr2.async_wait([&](boost::system::error_code ec, int) {
            if (ec) return;
            // Reply "allocations <count>", parsed by server_allocs in the parent.
            std::cout << "allocations " << heap::allocations.load() << std::endl;
            arm_usr2();
        });
    };
    arm_usr2();
    asio::signal_set signals(ioc, SIGTERM, SIGINT);
    signals.async_wait([&](auto, int) {
        // Shutdown runs on its own thread because it waits on a future that ioc itself must
        // complete; ioc was created for one thread, so waiting inside this handler would hold up
        // the loop that has to run Shutdown.
        std::thread([&] {
            hub.Close(2s);
            auto f = asio::co_spawn(ioc, server->Shutdown(Clock::now() + 2s), asio::use_future);
            f.wait();
            // Stopping every loop lets each run() return, so the joins below finish.
            for (auto* loop : loops) loop->stop();
        }).detach();
    });
    // The extra loops may have no connections yet; without a work guard their run() would return
    // at once and their threads would end.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    for (size_t i = 1; i < loops.size(); ++i) work.push_back(asio::make_work_guard(*loops[i]));
    std::vector<std::thread> io;
    // One thread per event loop, ioc included.
    for (auto* loop : loops) io.emplace_back([loop] { loop->run(); });
    while (!server->local_endpoint()) std::this_thread::sleep_for(5ms);
    // Printed only once the listener has a bound endpoint; endl flushes so the parent's blocking
    // read sees it.
    std::cout << "ready " << server->local_endpoint()->port() << std::endl;
    // Returns only after the signal handler has stopped every loop.
    for (auto& t : io) t.join();
    // The pool is joined before the store closes, so no lookup still queued there reaches a closed
    // store.
    pool.join();
    store.Close();
    return 0;
}

// ----------------------------------------------------------- measurement --

struct ProcStat {
    double cpu = 0;  // user + system seconds, children that ended included
};

// Reads one line of /proc/<pid>/stat and returns CPU seconds. Parsing starts after the last ')'
// because the command name between parentheses may hold spaces; close + 2 also skips the following
// space. A vanished process gives an empty line and 0.
double cpuSeconds(pid_t pid, bool with_children) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> fields;
    std::string x;
    while (rest >> x) fields.push_back(x);
    // fields[0] is field 3 (state); utime is field 14, stime 15, cutime 16, cstime 17
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    // fields[i] is stat field i + 3, so utime and stime are at 11 and 12. Example: utime 250 and
    // stime 50 at 100 ticks per second give 3.0 seconds.
    double t = (std::stod(fields[11]) + std::stod(fields[12])) / tick;
    if (with_children) t += (std::stod(fields[13]) + std::stod(fields[14])) / tick;
    return t;
}

// CPU of a process and of its live children (socat forks one per connection).
double treeCpuSeconds(pid_t pid) {
    // The process's own time plus cutime and cstime, which cover children that have ended and been
    // waited for.
    double t = cpuSeconds(pid, true);
    // Lists the live children of the main thread; each is added without its own children, as
    // socat's per-connection processes are found here.
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child;
    while (f >> child) t += cpuSeconds(child, false);
    return t;
}

// Returns the number on the "key:" line of /proc/<pid>/status, or 0 without one; stol skips the
// padding and stops at " kB", so "VmRSS:   12345 kB" gives 12345.
long statusKiB(pid_t pid, const std::string& key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return 0;
}

// Starts a program found through PATH and returns its pid, or -1 if the pipe or the spawn fails.
// With stdout_fd, the child's stdout becomes the write end of a new pipe and the child does not
// keep the read end.
pid_t spawn(const std::vector<std::string>& args, int* stdout_fd) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int pipefd[2] = {-1, -1};
    if (stdout_fd) {
        if (pipe(pipefd) != 0) return -1;
        posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
        posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    }
    pid_t pid = -1;
    // Spawn failure leaves pid at -1; the pipe read end is still handed back.
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (stdout_fd) {
        // Closing the parent's copy of the write end is what lets readLine see end of file once
        // the child exits.
        close(pipefd[1]);
        *stdout_fd = pipefd[0];
    }
    return pid;
}

// Reads one byte at a time so nothing past the newline is taken out of the pipe; the next reply
// stays there for the next call. End of file or an error returns what was read so far, possibly an
// empty string.
std::string readLine(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

// ------------------------------------------------------------ generator --

struct NodeCred {
    int segment;
    std::string token;
    std::string mac;  // 6 raw bytes
};

// Turns "aa:bb:cc:dd:ee:ff" text into 6 raw bytes, taking two hex digits every three characters; i
// + 1 < size makes sure both digits exist, so 17 characters give exactly 6 bytes.
std::string macBytes(const std::string& text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 3) {
        out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// One masked client frame carrying an Ethernet frame of `size` bytes.
std::string clientFrame(const std::string& dst, const std::string& src, size_t size) {
    // Ethernet header of destination, source and two EtherType bytes, then filled with 'x' up to
    // size bytes.
    std::string payload = dst + src + std::string("\x08\x00", 2);
    payload.resize(size, 'x');
    std::string f;
    // FIN bit with the binary opcode, per RFC 6455.
    f.push_back(static_cast<char>(0x82));
    // Mask bit set, as client frames require. Up to 125 bytes the length fits in 7 bits (64 gives
    // 0xC0); above that 126 is followed by a 16-bit big-endian length (1400 gives 0xFE 0x05 0x78).
    if (size <= 125) {
        f.push_back(static_cast<char>(0x80 | size));
    } else {
        f.push_back(static_cast<char>(0x80 | 126));
        f.push_back(static_cast<char>(size >> 8));
        f.push_back(static_cast<char>(size & 0xFF));
    }
    // The payload is XORed with the four key bytes in turn; the frame is built once and written
    // many times, so the generator spends nothing on masking per write.
    const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < size; ++i) f.push_back(static_cast<char>(payload[i] ^ key[i & 3]));
    return f;
}

// Counts binary frames of a stream of WebSocket frames (masked or not).
struct FrameCounter {
    // Header bytes of a frame whose header was split across reads, kept until the next feed.
    std::vector<uint8_t> carry;
    uint64_t skip = 0;  // payload bytes of the current frame still to come
    bool counting = false;
    uint64_t frames = 0;
    uint64_t bytes = 0;

    // Parses only frame headers and skips payloads without copying them, so memory stays flat
    // however much arrives. Example: a feed ending with 0x82 0x7E 0x05 stops at n < 4, those three
    // bytes go to carry, and the next feed joins them with 0x78 to read 1400 and a 4-byte header.
    void feed(const uint8_t* p, size_t n) {
        std::vector<uint8_t> joined;
        if (!carry.empty()) {
            joined = std::move(carry);
            carry.clear();
            joined.insert(joined.end(), p, p + n);
            p = joined.data();
            n = joined.size();
        }
        while (n > 0) {
            if (skip > 0) {
                const size_t k = static_cast<size_t>(std::min<uint64_t>(skip, n));
                skip -= k;
                p += k;
                n -= k;
                continue;
            }
            if (n < 2) break;
            const bool masked = p[1] & 0x80;
            uint64_t len = p[1] & 0x7F;
            size_t h = 2;
            if (len == 126) {
                if (n < 4) break;
                len = (uint64_t{p[2]} << 8) | p[3];
                h = 4;
            } else if (len == 127) {
                if (n < 10) break;
                len = 0;
                for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
                h = 10;
            }
            if (masked) h += 4;
            if (n < h) break;
            // A binary frame counts once its header is parsed, before its payload arrives; other
            // opcodes are skipped without counting, and bytes is the declared payload length.
            if ((p[0] & 0x0F) == 0x2) {
                ++frames;
                bytes += len;
            }
            skip = len;
            p += h;
            n -= h;
        }
        // Only an incomplete header can remain here, since payload is always consumed through
        // skip.
        if (n > 0) carry.assign(p, p + n);
    }
};

struct Flow;

// One TCP connection of the generator. A receive coroutine holds a reference to it, so a Link must
// outlive that coroutine.
struct Link {
    explicit Link(asio::io_context& ioc) : sock(ioc) {}
    tcp::socket sock;
    FrameCounter counter;
    std::string leftover;        // bytes after the 101 answer
    std::vector<Flow*> feeding;  // flows whose frames come here
};

struct Flow {
    // The timer sits behind a pointer so its address stays the same when the Flow is moved into a
    // vector.
    explicit Flow(asio::io_context& ioc) : timer(std::make_unique<asio::steady_timer>(ioc)) {}
    Link* sender = nullptr;
    std::vector<Link*> receivers;  // the frames' destinations
    std::string batch;             // kBatch frames, written at once
    // Frames written so far, in steps of kBatch; send compares it with the receivers' counts.
    uint64_t sent = 0;
    bool stop = false;
    std::unique_ptr<asio::steady_timer> timer;  // the sender waits on it for its receivers
};

// Connects over loopback; for the relay it then sends an upgrade request with the bearer token and
// waits for the end of the response headers. Anything other than 101 throws, and runAwait passes
// that on to its caller. For socat it returns right after connecting.
asio::awaitable<std::unique_ptr<Link>> openLink(asio::io_context& ioc, unsigned short port, const std::string& token,
                                                bool websocket) {
    auto link = std::make_unique<Link>(ioc);
    co_await link->sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    link->sock.set_option(tcp::no_delay(true));
    if (!websocket) co_return link;
    const std::string req = "GET /api/v1/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nAuthorization: Bearer " +
                            token + "\r\n\r\n";
    co_await asio::async_write(link->sock, asio::buffer(req), asio::use_awaitable);
    std::string in;
    auto n = co_await asio::async_read_until(link->sock, asio::dynamic_buffer(in), "\r\n\r\n", asio::use_awaitable);
    if (in.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("upgrade refused: " + in.substr(0, n));
    // read_until may read past the header terminator; those bytes are the first frames and go to
    // receive.
    link->leftover = in.substr(n);
    co_return link;
}

// Takes the sink end of one socat connection; the caller opens one connection before each accept,
// which keeps each sink link paired with the link that opened it.
asio::awaitable<std::unique_ptr<Link>> acceptLink(asio::io_context& ioc, tcp::acceptor& acceptor) {
    auto link = std::make_unique<Link>(ioc);
    co_await acceptor.async_accept(link->sock, asio::use_awaitable);
    link->sock.set_option(tcp::no_delay(true));
    co_return link;
}

// Reads and counts until the socket ends, waking the senders it hears from.
asio::awaitable<void> receive(Link& link) {
    // A 256 KiB buffer for each reading coroutine.
    std::vector<uint8_t> buf(256 << 10);
    // Frames that arrived together with the 101 response are counted first.
    if (!link.leftover.empty()) {
        link.counter.feed(reinterpret_cast<const uint8_t*>(link.leftover.data()), link.leftover.size());
    }
    for (;;) {
        auto [ec, n] = co_await link.sock.async_read_some(asio::buffer(buf), nothrow);
        // Any error, including the close done by closeAll, ends the coroutine.
        if (ec) co_return;
        link.counter.feed(buf.data(), n);
        // Cancelling wakes each sender from its 50 ms wait at once, so it checks its window again
        // as soon as a receiver moves.
        for (auto* f : link.feeding) f->timer->cancel();
    }
}

constexpr int kBatch = 16;
constexpr uint64_t kWindow = 256;  // frames in flight per flow, below the relay's queue depth

// Writes batches while the slowest receiver is less than a window behind.
asio::awaitable<void> send(Flow& f) {
    // A batch is written only if, after it, at most kWindow frames would be past the slowest
    // receiver's count. Example: sent 240, slowest 0: 240 + 16 = 256 is within the window, so it
    // writes; at sent 256 it waits.
    while (!f.stop) {
        uint64_t acked = UINT64_MAX;
        for (auto* r : f.receivers) acked = std::min(acked, r->counter.frames);
        if (f.sent - acked + kBatch > kWindow) {
            // The wait lasts at most 50 ms; a cancel from receive ends it early, and nothrow keeps
            // that from throwing.
            f.timer->expires_after(50ms);
            co_await f.timer->async_wait(nothrow);
            continue;
        }
        auto [ec, n] = co_await asio::async_write(f.sender->sock, asio::buffer(f.batch), nothrow);
        // A failed write ends the flow for good.
        if (ec) co_return;
        f.sent += kBatch;
    }
}

struct Result {
    std::string name;
    double frames_per_s = 0;
    double mbytes_per_s = 0;
    double cpu_per_gb = 0;
    double allocs_per_frame = -1;  // negative: not counted (socat)
};

// Runs flows for warm-up + `seconds` and measures over the second part.
Result measure(asio::io_context& ioc, const std::string& name, std::vector<Flow>& flows,
               const std::vector<Link*>& all_receivers, double seconds, const std::function<double()>& cpu,
               const std::function<long()>& allocations = nullptr) {
    // Each flow is registered with its receivers, so their reads wake it, and its sender is
    // started; the caller has already started the reading coroutines.
    for (auto& f : flows) {
        for (auto* r : f.receivers) r->feeding.push_back(&f);
        asio::co_spawn(ioc, send(f), asio::detached);
    }
    // restart is needed because the previous run or run_for left the context stopped.
    ioc.restart();
    // The first second is a warm-up; counts taken after it are the baseline, so start-up is left
    // out.
    ioc.run_for(1s);  // warm-up
    uint64_t frames0 = 0, bytes0 = 0;
    for (auto* r : all_receivers) {
        frames0 += r->counter.frames;
        bytes0 += r->counter.bytes;
    }
    // Snapshots are taken while the generator's loop is idle; server_allocs blocks until the
    // server answers on the pipe.
    const double cpu0 = cpu();
    const long allocs0 = allocations ? allocations() : 0;
    const auto t0 = Clock::now();
    ioc.restart();
    // A fractional seconds value becomes a clock duration: 2.5 gives 2500 ms.
    ioc.run_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    // Elapsed time is measured rather than taken from seconds, since run_for returns early if the
    // context runs out of work.
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu1 = cpu();
    const long allocs1 = allocations ? allocations() : 0;
    uint64_t frames1 = 0, bytes1 = 0;
    for (auto* r : all_receivers) {
        frames1 += r->counter.frames;
        bytes1 += r->counter.bytes;
    }
    // Stop flags plus cancelled timers let every sender leave its loop, and clearing feeding stops
    // receive from touching Flows the caller frees later; 200 ms lets them finish.
    for (auto& f : flows) {
        f.stop = true;
        f.timer->cancel();
        for (auto* r : f.receivers) r->feeding.clear();
    }
    ioc.restart();
    ioc.run_for(200ms);
    Result res;
    res.name = name;
    // Example: 2,000,000 frames over 5.0 seconds gives 400,000 frames/s; bytes are payload
    // lengths, so frame headers are not in MB/s.
    res.frames_per_s = static_cast<double>(frames1 - frames0) / elapsed;
    res.mbytes_per_s = static_cast<double>(bytes1 - bytes0) / elapsed / 1e6;
    const double gb = static_cast<double>(bytes1 - bytes0) / 1e9;
    // Example: 1.5 CPU seconds over 3 GB gives 0.5 s/GB; with no bytes the figure stays 0.
    res.cpu_per_gb = gb > 0 ? (cpu1 - cpu0) / gb : 0;
    // Left at -1 when no counter is given or no frame moved, which would otherwise divide by zero.
    if (allocations && frames1 > frames0) {
        res.allocs_per_frame = static_cast<double>(allocs1 - allocs0) / static_cast<double>(frames1 - frames0);
    }
    return res;
}

// Runs one coroutine to completion by driving ioc from the calling thread, one handler at a time;
// get returns its value or rethrows its exception.
template <class T>
T runAwait(asio::io_context& ioc, asio::awaitable<T> a) {
    auto f = asio::co_spawn(ioc, std::move(a), asio::use_future);
    ioc.restart();
    while (f.wait_for(0s) != std::future_status::ready) ioc.run_one_for(100ms);
    return f.get();
}

// Closing every socket makes each pending read fail, and 300 ms lets those receive coroutines
// return before clear frees the Links they refer to.
void closeAll(asio::io_context& ioc, std::vector<std::unique_ptr<Link>>& links) {
    for (auto& l : links) {
        boost::system::error_code ec;
        l->sock.close(ec);
    }
    ioc.restart();
    ioc.run_for(300ms);
    links.clear();
}

// Starts the server child and socat, then for each frame size measures relay unicast, relay
// broadcast and socat in that order, then the server's memory with idle links, stops both children
// and prints a table.
int benchMain(const std::string& self, double seconds, int pairs, int receivers, int idle, int threads) {
    // Pairs use nodes 0 to 2·pairs−1 of segment 0, and broadcast uses one sender plus the
    // receivers in segment 1; the defaults, 4 and 8, need 8 and 9 of 16.
    if (2 * pairs > kPerSegment || receivers + 1 > kPerSegment) {
        std::cerr << "at most " << kPerSegment / 2 << " pairs and " << kPerSegment - 1 << " receivers\n";
        return 2;
    }
    rlimit rl;
    // The soft descriptor limit is raised to the hard one so the idle links fit.
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);

    // A directory per pid, so runs at the same time don't share a store.
    const std::string dir = std::filesystem::temp_directory_path() / ("relay-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // Segment 0 for pairs, segment 1 for broadcast, then enough for the idle links: 1000 idle
    // gives 63 more, 65 in all.
    const int segments = 2 + (idle + kPerSegment - 1) / kPerSegment;
    int out = -1;
    // The child is this same executable in "serve" mode; out is the read end of its stdout.
    const pid_t server = spawn({self, "serve", dir, std::to_string(segments), std::to_string(threads)}, &out);
    // Blocks until the server prints its first line; if it exits first, the empty line fails the
    // check below.
    const std::string ready = readLine(out);
    if (ready.rfind("ready ", 0) != 0) {
        std::cerr << "server did not start\n";
        return 1;
    }
    // The port follows the 6 characters of "ready ".
    const auto port = static_cast<unsigned short>(std::stoi(ready.substr(6)));
    std::vector<NodeCred> nodes;
    {
        std::ifstream f(dir + "/nodes.txt");
        NodeCred n;
        std::string mac;
        // File order is kept, which nodeOf's index relies on; the segment number read is not
        // checked against the position.
        while (f >> n.segment >> n.token >> mac) {
            n.mac = macBytes(mac);
            nodes.push_back(n);
        }
    }
    auto nodeOf = [&](int segment, int k) -> const NodeCred& { return nodes[segment * kPerSegment + k]; };

    // the baseline: socat forwarding to a sink of this generator
    asio::io_context ioc;
    // The sink that socat forwards to, on a port chosen by the system.
    tcp::acceptor sink(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const unsigned short sink_port = sink.local_endpoint().port();
    unsigned short socat_port = 0;
    {
        // The probe asks the system for a free port and frees it when this scope ends, so socat
        // can listen on it.
        tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        socat_port = probe.local_endpoint().port();
    }
    // socat copies with a 256 KiB buffer, forks a process per connection and turns on nodelay at
    // both ends.
    const pid_t socat =
        spawn({"socat", "-b", "262144", "TCP-LISTEN:" + std::to_string(socat_port) + ",bind=127.0.0.1,reuseaddr,fork,nodelay",
               "TCP:127.0.0.1:" + std::to_string(sink_port) + ",nodelay"},
              nullptr);
    // socat prints nothing to wait for, so a fixed pause gives it time to listen before the first
    // connect.
    std::this_thread::sleep_for(300ms);

    // Only the server's own process is counted.
    auto server_cpu = [&] { return cpuSeconds(server, false); };
    // Sends SIGUSR2 and blocks for the "allocations" reply; any other line gives 0.
    auto server_allocs = [&] {
        kill(server, SIGUSR2);
        const std::string line = readLine(out);
        return line.rfind("allocations ", 0) == 0 ? std::stol(line.substr(12)) : 0L;
    };
    // socat's CPU includes its live per-connection children.
    auto socat_cpu = [&] { return treeCpuSeconds(socat); };
    std::vector<Result> results;

    // Results are pushed in the same three-per-size order every time; the comparison printout
    // below depends on it.
    for (size_t size : {size_t{64}, size_t{1400}}) {
        // relay, unicast pairs
        {
            std::vector<std::unique_ptr<Link>> links;
            std::vector<Flow> flows;
            std::vector<Link*> rx;
            for (int p = 0; p < pairs; ++p) {
                // Pair p uses nodes 2p and 2p+1 of segment 0; a sends frames addressed to b's MAC.
                const auto& a = nodeOf(0, 2 * p);
                const auto& b = nodeOf(0, 2 * p + 1);
                links.push_back(runAwait(ioc, openLink(ioc, port, a.token, true)));
                links.push_back(runAwait(ioc, openLink(ioc, port, b.token, true)));
                Flow f(ioc);
                // The second-last link, a's, sends; the last, b's, receives.
                f.sender = links[links.size() - 2].get();
                f.receivers = {links.back().get()};
                for (int k = 0; k < kBatch; ++k) f.batch += clientFrame(b.mac, a.mac, size);
                flows.push_back(std::move(f));
                rx.push_back(links.back().get());
            }
            // Every link, senders included, gets a reading coroutine; only rx is summed in the
            // results.
            for (auto& l : links) asio::co_spawn(ioc, receive(*l), asio::detached);
            results.push_back(
                measure(ioc, "relay unicast " + std::to_string(pairs) + " pairs, " + std::to_string(size) + " B", flows,
                        rx, seconds, server_cpu, server_allocs));
            closeAll(ioc, links);
        }
        // relay, broadcast from one sender
        {
            std::vector<std::unique_ptr<Link>> links;
            std::vector<Link*> rx;
            // Node 0 of segment 1 sends; nodes 1 to receivers listen.
            const auto& a = nodeOf(1, 0);
            links.push_back(runAwait(ioc, openLink(ioc, port, a.token, true)));
            for (int r = 1; r <= receivers; ++r) {
                links.push_back(runAwait(ioc, openLink(ioc, port, nodeOf(1, r).token, true)));
                rx.push_back(links.back().get());
            }
            Flow f(ioc);
            f.sender = links.front().get();
            f.receivers = rx;
            // All-ones destination, the Ethernet broadcast address.
            for (int k = 0; k < kBatch; ++k) f.batch += clientFrame(std::string(6, '\xff'), a.mac, size);
            std::vector<Flow> flows;
            flows.push_back(std::move(f));
            for (auto& l : links) asio::co_spawn(ioc, receive(*l), asio::detached);
            results.push_back(
                measure(ioc, "relay broadcast 1 to " + std::to_string(receivers) + ", " + std::to_string(size) + " B",
                        flows, rx, seconds, server_cpu, server_allocs));
            closeAll(ioc, links);
        }
        // socat, the same pairs
        {
            std::vector<std::unique_ptr<Link>> links;
            std::vector<Flow> flows;
            std::vector<Link*> rx;
            for (int p = 0; p < pairs; ++p) {
                // A raw TCP connection through socat, with no upgrade; the matching sink
                // connection is accepted right after.
                links.push_back(runAwait(ioc, openLink(ioc, socat_port, "", false)));
                links.push_back(runAwait(ioc, acceptLink(ioc, sink)));
                Flow f(ioc);
                f.sender = links[links.size() - 2].get();
                f.receivers = {links.back().get()};
                for (int k = 0; k < kBatch; ++k) {
                    // socat ignores the contents; the same frames keep the bytes moved equal to
                    // the relay runs.
                    f.batch += clientFrame(nodeOf(0, 1).mac, nodeOf(0, 0).mac, size);
                }
                flows.push_back(std::move(f));
                rx.push_back(links.back().get());
            }
            for (auto& l : links) asio::co_spawn(ioc, receive(*l), asio::detached);
            // No allocation counter is passed for socat, so its row shows a dash.
            results.push_back(measure(ioc, "socat pairs " + std::to_string(pairs) + ", " + std::to_string(size) + " B",
                                      flows, rx, seconds, socat_cpu));
            closeAll(ioc, links);
        }
    }

    // idle links: heap and resident memory before and after
    long malloc_used = 0;
    // Sends SIGUSR1 and parses "heap <counted> <malloc>"; returns the operator new figure and, as
    // a side effect, stores malloc's figure in malloc_used. A reply not starting "heap " returns 0
    // and leaves malloc_used as it was.
    auto serverHeap = [&] {
        kill(server, SIGUSR1);
        const std::string line = readLine(out);
        if (line.rfind("heap ", 0) != 0) return 0L;
        std::istringstream in(line.substr(5));
        long counted = 0;
        in >> counted >> malloc_used;
        return counted;
    };
    // Time for the server to release what the closed links held before the baseline.
    std::this_thread::sleep_for(500ms);
    const long heap0 = serverHeap();
    const long malloc0 = malloc_used;
    const long rss0 = statusKiB(server, "VmRSS");
    std::vector<std::unique_ptr<Link>> idle_links;
    for (int i = 0; i < idle; ++i) {
        // Idle links start at segment 2: i = 0 is node 0 of segment 2, and i = 999 is index 1031,
        // node 7 of segment 64.
        const auto& n = nodes[2 * kPerSegment + i];
        // Links are opened one after another, each upgrade awaited before the next.
        idle_links.push_back(runAwait(ioc, openLink(ioc, port, n.token, true)));
        asio::co_spawn(ioc, receive(*idle_links.back()), asio::detached);
    }
    ioc.restart();
    ioc.run_for(2s);  // greetings and peer lists settle
    const long heap1 = serverHeap();
    const long malloc1 = malloc_used;
    const long rss1 = statusKiB(server, "VmRSS");
    // Peak resident size since the server started, throughput runs included.
    const long hwm = statusKiB(server, "VmHWM");
    closeAll(ioc, idle_links);

    // The server shuts down through its SIGTERM handler; waitpid reaps both children.
    kill(server, SIGTERM);
    kill(socat, SIGTERM);
    waitpid(server, nullptr, 0);
    waitpid(socat, nullptr, 0);
    // Removes the store and nodes.txt.
    std::filesystem::remove_all(dir);

    // A Markdown table, one row per result.
    std::printf("| scenario | frames/s | MB/s | server CPU s/GB | allocations per frame |\n|---|---:|---:|---:|---:|\n");
    for (const auto& r : results) {
        // A dash where nothing was counted.
        char allocs[32] = "—";
        if (r.allocs_per_frame >= 0) std::snprintf(allocs, sizeof allocs, "%.4f", r.allocs_per_frame);
        std::printf("| %s | %.0f | %.1f | %.2f | %s |\n", r.name.c_str(), r.frames_per_s, r.mbytes_per_s, r.cpu_per_gb,
                    allocs);
    }
    // Within each group of three, relay unicast is set against socat; broadcast has no baseline.
    // With six results, i is 0 and 3.
    for (size_t i = 0; i + 2 < results.size(); i += 3) {
        const auto& relay = results[i];
        const auto& base = results[i + 2];
        std::printf("\n%s vs %s: %.2fx the frames per second, %.2fx the CPU per GB\n", relay.name.c_str(),
                    base.name.c_str(), relay.frames_per_s / base.frames_per_s, relay.cpu_per_gb / base.cpu_per_gb);
    }
    // Heap figures are bytes shown in KiB, resident ones are already KiB. Example: heap 2,000,000
    // to 12,240,000 bytes with 1000 idle links gives 10.0 KiB per link.
    std::printf(
        "\nidle links: %d; server heap %ld KiB -> %ld KiB, %.1f KiB per idle link; resident %ld KiB -> %ld KiB, "
        "%.1f KiB per idle link; peak resident %ld KiB\n",
        idle, heap0 / 1024, heap1 / 1024, static_cast<double>(heap1 - heap0) / 1024 / idle, rss0, rss1,
        static_cast<double>(rss1 - rss0) / idle, hwm);
    // malloc's figure also sees blocks from aligned_alloc and direct malloc calls that operator
    // new never counts.
    std::printf("idle links: malloc's blocks in use %ld KiB -> %ld KiB, %.1f KiB per idle link\n", malloc0 / 1024,
                malloc1 / 1024, static_cast<double>(malloc1 - malloc0) / 1024 / idle);
    return 0;
}

}  // namespace

// "serve DIR SEGMENTS THREADS" selects the child mode; otherwise options are read in name-value
// pairs, and a lone trailing argument is ignored because i + 1 < argc.
int main(int argc, char** argv) {
    if (argc >= 5 && std::string(argv[1]) == "serve") {
        return serveMain(argv[2], std::stoi(argv[3]), std::stoi(argv[4]));
    }
    double seconds = 5;
    int pairs = 4, receivers = 8, idle = 1000, threads = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const std::string v = argv[i + 1];
        if (k == "--seconds")
            seconds = std::stod(v);
        else if (k == "--pairs")
            pairs = std::stoi(v);
        else if (k == "--receivers")
            receivers = std::stoi(v);
        else if (k == "--idle")
            idle = std::stoi(v);
        else if (k == "--threads")
            threads = std::stoi(v);
        else {
            std::cerr << "unknown option " << k << "\n";
            return 2;
        }
    }
    // The path of the running executable, so the child is this same binary however it was started.
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    return benchMain(self, seconds, pairs, receivers, idle, threads);
}
