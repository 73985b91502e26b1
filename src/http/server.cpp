/*
 * Accepts TCP connections, optionally wrapped in TLS, and runs one coroutine per connection on a
 * strand. Each coroutine serves keep-alive HTTP/1.x requests through the Router and writes either
 * the string answer or the file answer. It counts each answer by route pattern and status class.
 * The connections live in `conns_` under `mu_`. Serve adds to that set and each connection
 * coroutine removes itself. Shutdown sets `closing_`, closes the acceptor, then closes idle
 * connections until none are left or the deadline passes.
 */
#include "http/server.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/status.hpp>

#include "core/strings.hpp"

namespace orblat::http {

namespace {
// With as_tuple an awaited operation returns its error code in a tuple instead of throwing, so
// each failure is handled where it happens.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
constexpr size_t kHeaderLimit = 64 * 1024;  // request line plus headers

// Reports the earliest queued OpenSSL error. ERR_clear_error before the certificate and key calls
// makes it theirs.
std::string ssl_error_text() {
    unsigned long e = ERR_get_error();
    if (e == 0) return "unknown TLS error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}
}  // namespace

// Shared by `conns_`, the connection's coroutine and the closes that Shutdown posts. The shared
// pointer keeps it alive until all of them are done.
struct HttpServer::Conn {
    explicit Conn(AnyStream s) : stream(std::move(s)) {}
    AnyStream stream;
    // Atomic because Shutdown reads it from another thread while the connection's strand writes
    // it. It is true while the connection waits for the first bytes of a request.
    std::atomic<bool> idle{true};
    // Set the moment a handler takes the stream (a relay link moves it out),
    // so a close at the shutdown deadline never touches the moved-from
    // stream; only touched on the connection's strand.
    bool taken = false;
    // The connection's strand. Shutdown posts closes here so the socket is touched only on that
    // strand.
    asio::any_io_executor ex;

    // Closing the TCP socket makes pending reads and writes on the stream fail, which ends the
    // connection's loop.
    void close() {
        if (taken) return;
        std::visit([](auto& s) {
            beast::error_code ec;
            beast::get_lowest_layer(s).socket().close(ec);
        }, stream);
    }
};

const Error& HttpServer::ErrServerClosed() {
    static const Error e = Error::New("http: Server closed");
    return e;
}

HttpServer::HttpServer(asio::io_context& ioc, const Router& router, Decorator decorate, const StopSignal& stop,
                       const log::Logger& log, ServerOptions opts)
    : ioc_(ioc), router_(router), decorate_(std::move(decorate)), stop_(stop), log_(log), opts_(std::move(opts)) {
    if (!opts_.metrics) return;
    // Builds one counter per status class for a route label; index i carries the label "(i+1)xx".
    const auto classes = [&](const std::string& route) {
        ClassCounters out{};
        for (size_t i = 0; i < out.size(); ++i) {
            out[i] = &opts_.metrics->counter("orblat_http_requests_total",
                                             "HTTP requests answered, by route pattern and status class.",
                                             {{"route", route}, {"code", std::to_string(i + 1) + "xx"}}, true);
        }
        return out;
    };
    // Keyed by the Route's address, so the router's route vector must not change once the server
    // is built. Unmatched requests and redirects get the labels "none" and "redirect".
    for (const auto& r : router_.routes()) by_route_.emplace(&r, classes(r.pattern));
    unrouted_ = classes("none");
    redirected_ = classes("redirect");
}

void HttpServer::count(const Route* route, unsigned status, bool redirect) {
    if (!opts_.metrics || status < 100 || status > 599) return;
    // Example: status 404 gives class index 3, the "4xx" counter.
    const size_t cls = status / 100 - 1;
    if (redirect) {
        redirected_[cls]->add();
    } else if (!route) {
        unrouted_[cls]->add();
    } else if (auto it = by_route_.find(route); it != by_route_.end()) {
        it->second[cls]->add();
    }
}

size_t HttpServer::ConnectionCount() const {
    std::lock_guard lock(mu_);
    return conns_.size();
}

std::optional<tcp::endpoint> HttpServer::local_endpoint() const {
    std::lock_guard lock(mu_);
    return local_;
}

// Examples: "[::1]:80" gives "::1" and "80". ":8080" gives an empty host. "host:" gives an empty
// port. "a:b:c" is refused.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
    if (!addr.empty() && addr.front() == '[') {
        const auto close = addr.find(']');
        if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
            return Error::New("address " + std::string(addr) + ": missing port in address");
        }
        return std::pair{std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
    }
    const auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return Error::New("address " + std::string(addr) + ": missing port in address");
    if (addr.substr(0, colon).find(':') != std::string_view::npos) {
        return Error::New("address " + std::string(addr) + ": too many colons in address");
    }
    return std::pair{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

// Loads TLS if asked, resolves and binds the first candidate that works, publishes the acceptor,
// then accepts until closed. It returns the listen error, or ErrServerClosed once Shutdown runs.
asio::awaitable<Error> HttpServer::Serve(std::string addr) {
    const auto fail = [&](const std::string& op, std::string why) {
        // system messages in lower case, as they read inside a sentence
        if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
        return Error::New("listen tcp " + addr + ": " + op + (op.empty() ? "" : ": ") + why);
    };
    // Serve called after Shutdown returns at once, without binding.
    if (closing_) co_return ErrServerClosed();

    // Naming either file turns TLS on, and both files are then loaded. `tls_` is set only after
    // both loads succeed.
    if (!opts_.cert_file.empty() || !opts_.key_file.empty()) {
        auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
        SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
        ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression |
                         asio::ssl::context::single_dh_use);
        ERR_clear_error();
        if (SSL_CTX_use_certificate_chain_file(ctx->native_handle(), opts_.cert_file.c_str()) != 1) {
            co_return Error::New("open " + opts_.cert_file + ": " + ssl_error_text());
        }
        if (SSL_CTX_use_PrivateKey_file(ctx->native_handle(), opts_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            co_return Error::New("open " + opts_.key_file + ": " + ssl_error_text());
        }
        tls_ = std::move(ctx);
    }

    auto hp = SplitHostPort(addr);
    if (!hp) co_return hp.error().wrap("listen tcp");
    auto [host, port] = *hp;
    // Port "0" lets the system choose one; local_endpoint reports the actual port.
    if (port.empty()) port = "0";

    std::vector<tcp::endpoint> candidates;
    // With no host, a dual-stack IPv6 socket is tried first and IPv4 is the fallback. A port that
    // is not a number is refused as "unknown port".
    if (host.empty()) {
        unsigned short p = 0;
        try {
            p = static_cast<unsigned short>(std::stoul(port));
        } catch (...) {
            co_return fail("", "unknown port " + port);
        }
        candidates.emplace_back(tcp::v6(), p);
        candidates.emplace_back(tcp::v4(), p);
    } else {
        tcp::resolver resolver(ioc_);
        auto [ec, results] = co_await resolver.async_resolve(host, port, use_nothrow);
        if (ec) co_return fail("lookup " + host, ec.message());
        for (const auto& r : results) candidates.push_back(r.endpoint());
    }

    auto acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(ioc_));
    beast::error_code ec;
    std::string failed_op = "bind";
    for (const auto& ep : candidates) {
        ec.clear();
        // Each candidate gets a fresh acceptor, so a socket left open by a failed attempt is
        // dropped.
        acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(ioc_));
        acceptor->open(ep.protocol(), ec);
        if (ec) {
            failed_op = "socket";
            continue;
        }
        // reuse_address lets a restarted server bind a port whose old connections are still in
        // TIME_WAIT.
        acceptor->set_option(asio::socket_base::reuse_address(true), ec);
        // ":port" means every address of both families
        if (ep.protocol() == tcp::v6() && host.empty()) acceptor->set_option(asio::ip::v6_only(false), ec);
        // The outcome of setting the options is discarded, so only the bind result below counts.
        ec.clear();
        acceptor->bind(ep, ec);
        if (ec) {
            failed_op = "bind";
            // only fall back to IPv4 when IPv6 itself is missing, not when the port is taken
            if (ec == asio::error::address_in_use) break;
            continue;
        }
        acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            failed_op = "listen";
            continue;
        }
        break;
    }
    // `ec` holds the error of the last candidate tried, and `failed_op` names the step that
    // failed.
    if (ec) co_return fail(failed_op, ec.message());

    {
        // `closing_` is checked again under `mu_` because Shutdown may have run during the
        // resolve. Shutdown reads `acceptor_` under the same lock, so either it closes this
        // acceptor or Serve returns here.
        std::lock_guard lock(mu_);
        if (closing_) co_return ErrServerClosed();
        local_ = acceptor->local_endpoint();
        acceptor_ = std::move(acceptor);
    }
    tcp::acceptor& acc = *acceptor_;

    for (;;) {
        // Round robin over the extra loops: with three loops, connections go to 0, 1, 2, 0, and so
        // on.
        auto& loop = opts_.loops.empty() ? ioc_ : *opts_.loops[next_loop_++ % opts_.loops.size()];
        auto [aec, sock] = co_await acc.async_accept(asio::make_strand(loop), use_nothrow);
        // A socket accepted during shutdown is dropped with its local variable.
        if (closing_) co_return ErrServerClosed();
        if (aec) {
            if (aec == asio::error::operation_aborted) co_return ErrServerClosed();
            // Running out of descriptors or a connection reset before accept: keep serving.
            log_.debug("accept failed", {{"addr", addr}, {"err", aec.message()}});
            // A 50 ms pause keeps a persistent accept error, such as running out of descriptors,
            // from spinning the loop.
            asio::steady_timer t(acc.get_executor(), std::chrono::milliseconds(50));
            co_await t.async_wait(use_nothrow);
            continue;
        }
        sock.set_option(tcp::no_delay(true), ec);
        std::shared_ptr<Conn> c;
        // The executor is read before the socket is moved into the stream.
        auto ex = sock.get_executor();
        if (tls_) {
            c = std::make_shared<Conn>(AnyStream(std::in_place_type<TlsStream>, std::move(sock), *tls_));
        } else {
            c = std::make_shared<Conn>(AnyStream(std::in_place_type<PlainStream>, std::move(sock)));
        }
        c->ex = ex;
        {
            std::lock_guard lock(mu_);
            // The connection is registered before its coroutine starts, so Shutdown can see it
            // from its first moment.
            conns_.insert(c);
        }
        asio::co_spawn(ex, run_conn(c), asio::detached);
    }
}

// Erasing a connection that is already gone does nothing. This matters because a handshake failure
// and a taken stream both forget the connection before run_conn forgets it again.
void HttpServer::forget(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu_);
    conns_.erase(c);
}

asio::awaitable<void> HttpServer::run_conn(std::shared_ptr<Conn> c) {
    try {
        if (auto* tls = std::get_if<TlsStream>(&c->stream)) {
            // The handshake is bounded by the header timeout.
            beast::get_lowest_layer(*tls).expires_after(opts_.header_timeout);
            auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::server, use_nothrow);
            if (ec) {
                forget(c);
                c->close();
                co_return;
            }
            co_await serve_requests(c, *tls);
        } else {
            co_await serve_requests(c, std::get<PlainStream>(c->stream));
        }
    } catch (const std::exception& e) {
        // Exceptions from a handler whose stream was taken end up here and are logged. The
        // connection is then forgotten below.
        log_.error("connection failed", {{"err", e.what()}});
    }
    forget(c);
}

template <class Stream>
asio::awaitable<void> HttpServer::serve_requests(std::shared_ptr<Conn> c, Stream& stream) {
    auto& lowest = beast::get_lowest_layer(stream);
    beast::flat_buffer buffer;
    bool first = true;
    bool unread_body = false;  // the last request's body was refused unread
    tcp::endpoint peer;
    {
        beast::error_code ec;
        peer = lowest.socket().remote_endpoint(ec);
    }
    const bool is_tls = std::is_same_v<Stream, TlsStream>;

    // Used for errors found before routing. The write result is ignored because every caller ends
    // the connection right after it.
    auto write_simple = [&](bhttp::status st, std::string body, std::string_view path,
                            bool close) -> asio::awaitable<void> {
        Response res{st, 11};
        res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
        if (close) res.set(bhttp::field::connection, "close");
        res.body() = std::move(body);
        res.prepare_payload();
        if (decorate_) decorate_(path, res.base());
        lowest.expires_after(opts_.idle_timeout);
        co_await bhttp::async_write(stream, res, use_nothrow);
    };

    for (;;) {
        // A connection counts as idle only while it waits for the next request, so Shutdown never
        // cuts a request off in the middle.
        c->idle = true;
        if (closing_) break;
        // Bytes already in the buffer, such as a pipelined request, skip this wait. The wait only
        // detects new data under the idle or first-request limit.
        if (buffer.size() == 0) {
            // Waiting for the next request: the idle limit applies between
            // requests, the header limit to the first one.
            lowest.expires_after(first ? opts_.header_timeout : opts_.idle_timeout);
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), use_nothrow);
            if (ec) break;
            buffer.commit(n);
        }
        c->idle = false;
        first = false;

        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(kHeaderLimit);
        // The route's own limit is applied once the headers say which route it is.
        parser.body_limit(boost::none);
        // The header timeout is restarted for each request.
        lowest.expires_after(opts_.header_timeout);
        {
            auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_nothrow);
            if (ec) {
                // These errors are ordinary closes or timeouts and get no answer.
                if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
                    ec == asio::error::operation_aborted || ec == asio::error::eof ||
                    ec == asio::error::connection_reset) {
                    break;
                }
                // Other header failures, such as headers over kHeaderLimit or malformed syntax,
                // answer 400 and close.
                count(nullptr, 400);
                co_await write_simple(bhttp::status::bad_request, "400 Bad Request", "", true);
                break;
            }
        }

        std::string raw_path, query;
        SplitTarget(parser.get().target(), raw_path, query);
        auto decoded = Unescape(raw_path, false);
        // The decoded path is used to refuse requests and is later handed to the handler. An
        // escape like "%zz" or a decoded NUL such as "/a%00b" gets a 400.
        if (!decoded || raw_path.empty() || raw_path.front() != '/' || decoded->find('\0') != std::string::npos) {
            count(nullptr, 400);
            co_await write_simple(bhttp::status::bad_request, "400 Bad Request", "", true);
            break;
        }
        // Cleaning and matching work on the escaped path, so "%2F" or "%2e%2e"
        // inside one segment stay inside that segment's value.
        const std::string clean = CleanPath(raw_path);
        const std::string method(parser.get().method_string());

        std::optional<Match> match;
        // A path that differs from its clean form is redirected before matching, so no handler
        // runs for it.
        bool redirect = clean != raw_path && method != "CONNECT";
        if (!redirect) match = router_.match(method, clean);

        // Read the body under the matched route's own limit.
        bool too_large = false;
        // Unmatched and redirected requests still have their body read, up to the default limit,
        // so the connection can be reused.
        const size_t limit = match ? match->route->body_limit : kDefaultBodyLimit;
        // A declared Content-Length over the limit is refused without reading any of the body. For
        // example, 2,000,000 bytes against a 1 MiB route is refused.
        if (parser.content_length() && *parser.content_length() > limit) {
            too_large = true;
        } else if (!parser.is_done()) {
            parser.body_limit(limit);
            lowest.expires_after(opts_.idle_timeout);
            auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, use_nothrow);
            // A body without a declared length, such as a chunked one, that runs past the limit
            // ends up here.
            if (ec == bhttp::error::body_limit) {
                too_large = true;
            } else if (ec) {
                break;
            }
        }
        // The timer is cleared so that a long handler, or a relay that takes the stream, is not
        // cut off by an old deadline.
        lowest.expires_never();

        Request req = parser.release();
        unread_body = too_large;
        // A partly read body is cleared, so a handler never sees truncated data.
        if (too_large) req.body().clear();
        // A refused body may still be arriving, so the connection cannot carry another request and
        // is closed after the answer.
        const bool keep_alive = req.keep_alive() && !too_large;
        // Passing `&c->taken` marks the Conn the moment the stream is taken, before the handler
        // returns. A close from Shutdown then skips it.
        Exchange ex(req, c->stream, buffer, peer, is_tls, stop_, &c->taken);
        ex.set_body_too_large(too_large);
        auto& res = ex.res();
        res.version(req.version());
        res.keep_alive(keep_alive);

        if (redirect) {
            // A path with "." or ".." segments or doubled slashes goes to its clean form.
            std::string loc = clean;
            // The query survives the redirect: "/a/../b?x=1" goes to "/b?x=1".
            if (!query.empty()) loc += "?" + query;
            res.result(bhttp::status::moved_permanently);
            res.set(bhttp::field::location, loc);
            res.set(bhttp::field::content_type, "text/html; charset=utf-8");
            if (method == "GET" || method == "HEAD") {
                res.body() = "<a href=\"" + loc + "\">Moved Permanently</a>.\n\n";
            }
        } else if (!match) {
            res.result(bhttp::status::not_found);
            res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
            res.body() = "404 page not found\n";
        } else {
            // not redirected, so the clean path is the requested one
            ex.set_route(*decoded, query, std::move(match->params));
            // The route's first class counter, "1xx", counts upgrades when take_stream answers
            // 101. The early return below keeps that request from being counted a second time.
            if (auto it = by_route_.find(match->route); it != by_route_.end()) ex.set_upgrade_counter(it->second[0]);
            try {
                co_await match->route->handler(ex);
            } catch (const std::exception& e) {
                // Once the stream is taken the connection is not this loop's to answer, so the
                // exception goes up to run_conn.
                if (ex.taken()) throw;
                log_.error("request failed", {{"path", clean}, {"err", e.what()}});
                // The handler's partial answer is replaced entirely, and the connection closes
                // afterwards.
                res = Response{bhttp::status::internal_server_error, req.version()};
                res.set(bhttp::field::content_type, "application/json; charset=utf-8");
                res.body() = "{\"error\":\"internal error\"}\n";
                res.keep_alive(false);
            }
            // The coroutine returns without touching the moved-from stream, and the stream's new
            // owner takes over.
            if (ex.taken()) {
                c->taken = true;
                forget(c);
                co_return;
            }
        }

        // The status counted is the one written: the file answer's when there is one.
        count(match ? match->route : nullptr,
              ex.file_res() ? ex.file_res()->result_int() : res.result_int(), redirect);
        const bool head = req.method() == bhttp::verb::head;
        bool ok = true;
        if (auto& fr = ex.file_res()) {
            fr->version(req.version());
            // The connection stays open only if both the server and the handler's `res` allow it.
            fr->keep_alive(keep_alive && res.keep_alive());
            if (decorate_) decorate_(clean, fr->base());
            // Sets Content-Length from FileRangeBody::size, the length of the stretch.
            fr->prepare_payload();
            bhttp::response_serializer<FileRangeBody> sr(*fr);
            beast::error_code ec;
            if (head) {
                std::tie(ec, std::ignore) = co_await bhttp::async_write_header(stream, sr, use_nothrow);
            } else {
                std::tie(ec, std::ignore) = co_await bhttp::async_write(stream, sr, use_nothrow);
            }
            ok = !ec && fr->keep_alive();
        } else {
            if (decorate_) decorate_(clean, res.base());
            // A handler may have set its own Content-Length (HEAD of a file).
            if (res.find(bhttp::field::content_length) == res.end() || !head) res.prepare_payload();
            // 204 and 304 answers carry neither a body nor a Content-Length.
            if (res.result() == bhttp::status::not_modified || res.result() == bhttp::status::no_content) {
                res.erase(bhttp::field::content_length);
                res.body().clear();
            }
            bhttp::response_serializer<bhttp::string_body> sr(res);
            beast::error_code ec;
            if (head) {
                std::tie(ec, std::ignore) = co_await bhttp::async_write_header(stream, sr, use_nothrow);
            } else {
                std::tie(ec, std::ignore) = co_await bhttp::async_write(stream, sr, use_nothrow);
            }
            ok = !ec && res.keep_alive();
        }
        if (!ok || closing_) break;
    }

    // Orderly end: TLS says goodbye (briefly), plain TCP half-closes.
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        lowest.expires_after(std::chrono::seconds(2));
        // The TLS close is bounded to two seconds, so an unresponsive peer cannot hold the
        // coroutine.
        co_await stream.async_shutdown(use_nothrow);
    }
    beast::error_code ec;
    // Half-closing sends our end of stream while still letting the peer's bytes be read below.
    lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (unread_body) {
        // The client may still be sending a body we refused; closing now would
        // reset the connection and lose our answer, so read and drop it a while.
        lowest.expires_after(std::chrono::seconds(2));
        size_t dropped = 0;
        // on the heap, and only now: an array here would sit in every
        // connection's coroutine frame for its whole life, relay links included
        std::vector<char> sink(16384);
        // The drain stops after 8 MiB (8u << 20 = 8,388,608 bytes), after two seconds, or at the
        // first read error or end of stream, whichever comes first.
        while (dropped < (8u << 20)) {
            auto [rec, n] = co_await lowest.async_read_some(asio::buffer(sink), use_nothrow);
            if (rec) break;
            dropped += n;
        }
    }
    lowest.socket().close(ec);
}

// Setting `closing_` first makes the accept loop and every connection loop stop at their next
// check. The acceptor is closed on its own strand, which aborts the pending accept. Every 20 ms
// idle connections are closed, while busy ones finish their current answer and leave. The result
// is the empty Error once every connection is forgotten, otherwise a deadline error after all
// remaining connections are force-closed.
asio::awaitable<Error> HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
    closing_ = true;
    {
        std::lock_guard lock(mu_);
        if (acceptor_) {
            auto* acc = acceptor_.get();
            asio::post(acc->get_executor(), [acc] {
                beast::error_code ec;
                acc->close(ec);
            });
        }
    }
    asio::steady_timer timer(ioc_);
    for (;;) {
        std::vector<std::shared_ptr<Conn>> idle;
        size_t left;
        {
            std::lock_guard lock(mu_);
            left = conns_.size();
            for (const auto& c : conns_) {
                if (c->idle) idle.push_back(c);
            }
        }
        // The closes are posted to each connection's strand rather than called here, and
        // connections that stay idle are closed again on later rounds.
        for (auto& c : idle) asio::post(c->ex, [c] { c->close(); });
        if (left == 0) co_return Error{};
        if (std::chrono::steady_clock::now() >= deadline) break;
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(use_nothrow);
    }
    std::vector<std::shared_ptr<Conn>> rest;
    {
        std::lock_guard lock(mu_);
        rest.assign(conns_.begin(), conns_.end());
    }
    // Busy connections are closed too. Close skips any connection whose stream a handler took.
    for (auto& c : rest) asio::post(c->ex, [c] { c->close(); });
    co_return Error::New("context deadline exceeded");
}

}  // namespace orblat::http
