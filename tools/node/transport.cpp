/*
 * Client-side transport to the server: one-shot HTTP requests, WebSocket connections for messages,
 * and a raw upgraded byte stream for the relay link, each over plain TCP or TLS as the URL says.
 * Request is synchronous: it spawns a coroutine on a private io_context and drives it in short
 * slices until the coroutine finishes, the deadline passes or the stop flag is set. DialWebSocket
 * and DialStream are coroutines on the caller's executor. Both connect with TCP_NODELAY, do SNI,
 * host-name checking and the TLS handshake when needed, and then upgrade with a bearer token.
 * DialWebSocket lets Beast do the handshake and returns a WsConn. DialStream writes the upgrade
 * itself, checks the accept key, and returns a ByteStream plus any bytes that arrived after the
 * answer.
 */
#include "transport.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "auth/password.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "version/version.hpp"

namespace orblat::node {

namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// as_tuple makes each awaited operation return its error code alongside its results instead of
// throwing, so each step checks ec itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Answers to the node's own requests are small JSON records.
constexpr size_t kMaxAnswer = 1 << 20;

std::string failure(const std::string& what, const beast::error_code& ec) {
    // Errors from the TLS layer, including a peer closing without a TLS close (stream_truncated),
    // are tagged "TLS:" to tell them apart from socket errors.
    if (ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated) {
        return what + ": TLS: " + ec.message();
    }
    return what + ": " + ec.message();
}

// Literal IPv4 and IPv6 addresses are recognised so that no SNI name is sent for them; SNI carries
// host names only.
bool isAddress(const std::string& host) {
    beast::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

asio::awaitable<beast::error_code> connectTcp(beast::tcp_stream& s, const ServerURL& url) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto [ec, endpoints] = co_await resolver.async_resolve(url.host, url.port, kTuple);
    if (ec) co_return ec;
    // async_connect tries each resolved endpoint in turn until one connects.
    auto [ec2, ep] = co_await s.async_connect(endpoints, kTuple);
    (void)ep;
    // Nagle is disabled so small messages and frames go out at once.
    if (!ec2) s.socket().set_option(tcp::no_delay(true));
    co_return ec2;
}

// Name checks, SNI and the handshake on a freshly connected stream.
asio::awaitable<beast::error_code> startTLS(beast::ssl_stream<beast::tcp_stream>& s, const ServerURL& url) {
    // If SSL_set_tlsext_host_name fails, the OpenSSL error queue's code is returned in the SSL
    // category, so failure() labels it as TLS.
    if (!isAddress(url.host) && !SSL_set_tlsext_host_name(s.native_handle(), url.host.c_str())) {
        co_return beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
    }
    // The peer's certificate must match url.host; this check runs during the handshake below.
    s.set_verify_callback(ssl::host_name_verification(url.host));
    auto [ec] = co_await s.async_handshake(ssl::stream_base::client, kTuple);
    co_return ec;
}

// Writes a request and reads its answer (at most kMaxAnswer of body) into
// `parser`; `buf` keeps whatever arrived after the answer.
template <class Stream, class Request>
asio::awaitable<Error> roundTrip(Stream& s, const Request& req, beast::flat_buffer& buf,
                                 http::response_parser<http::string_body>& parser, const char* sending,
                                 const char* reading) {
    auto [ec, n] = co_await http::async_write(s, req, kTuple);
    (void)n;
    if (ec) co_return Error::New(failure(sending, ec));
    // The limit is set on the parser before reading, so a larger body makes async_read fail with a
    // reading error.
    parser.body_limit(kMaxAnswer);
    auto [ec2, n2] = co_await http::async_read(s, buf, parser, kTuple);
    (void)n2;
    if (ec2) co_return Error::New(failure(reading, ec2));
    co_return Error{};
}

template <class Stream>
asio::awaitable<void> exchange(Stream& s, http::request<http::string_body> req, Reply& out) {
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    if (auto e = co_await roundTrip(s, req, buf, parser, "sending the request", "reading the answer")) {
        out.err = std::move(e);
        co_return;
    }
    // Every status, including error statuses, comes back with out.err empty; the caller judges
    // status and body.
    out.status = static_cast<int>(parser.get().result_int());
    out.body = std::move(parser.get().body());
}

asio::awaitable<void> doRequest(const ServerURL& url, ssl::context* tls, http::request<http::string_body> req,
                                Reply& out, bool& done) {
    auto ex = co_await asio::this_coro::executor;
    const std::string where = "connecting to " + url.String();
    if (url.tls) {
        beast::ssl_stream<beast::tcp_stream> s(ex, *tls);
        if (auto ec = co_await connectTcp(beast::get_lowest_layer(s), url)) {
            out.err = Error::New(failure(where, ec));
        } else if (auto ec2 = co_await startTLS(s, url)) {
            out.err = Error::New(failure(where, ec2));
        } else {
            co_await exchange(s, std::move(req), out);
            beast::error_code ignored;
            // Shutdown errors are ignored because the answer is already in hand; for TLS only the
            // TCP socket is shut down.
            beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ignored);
        }
    } else {
        beast::tcp_stream s(ex);
        if (auto ec = co_await connectTcp(s, url)) {
            out.err = Error::New(failure(where, ec));
        } else {
            co_await exchange(s, std::move(req), out);
            beast::error_code ignored;
            s.socket().shutdown(tcp::socket::shutdown_both, ignored);
        }
    }
    // done is set on every path, success or failure, so Request's loop can tell a finished
    // exchange from one still pending.
    done = true;
}

template <class Next>
class WsConnT final : public WsConn {
public:
    template <class... Args>
    explicit WsConnT(Args&&... args) : ws_(std::forward<Args>(args)...) {}

    websocket::stream<Next>& ws() { return ws_; }

    asio::awaitable<ReadResult> Read(beast::flat_buffer& buf) override {
        auto [ec, n] = co_await ws_.async_read(buf, kTuple);
        (void)n;
        // got_binary reports the type of the message just read, so the caller can tell binary
        // frames from text.
        co_return ReadResult{ec, ws_.got_binary()};
    }

    asio::awaitable<beast::error_code> Write(bool binary, asio::const_buffer data) override {
        // The message type is set before each write and applies to the whole message.
        ws_.binary(binary);
        auto [ec, n] = co_await ws_.async_write(data, kTuple);
        (void)n;
        co_return ec;
    }

    asio::awaitable<beast::error_code> Close() override {
        auto [ec] = co_await ws_.async_close(websocket::close_code::normal, kTuple);
        co_return ec;
    }

    // Closes the TCP socket directly, with no WebSocket close handshake; pending reads and writes
    // then complete with an error.
    void Abort() override {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

    void OnControlFrame(std::function<void()> fn) override {
        // Beast calls this for ping, pong and close frames. The frame type and payload are dropped
        // and fn is called for each one.
        ws_.control_callback([fn = std::move(fn)](websocket::frame_type, beast::string_view) { fn(); });
    }

    void ReadLimit(size_t bytes) override { ws_.read_message_max(bytes); }

private:
    websocket::stream<Next> ws_;
};

template <class Next>
asio::awaitable<void> upgrade(WsConnT<Next>& c, const ServerURL& url, const std::string& target,
                              const std::string& token, std::chrono::seconds timeout, DialResult& out) {
    auto& ws = c.ws();
    // The TCP-level timer from the dial is switched off; from here the handshake is bounded by
    // handshake_timeout. Once open, there is no idle timeout and no automatic pings.
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = timeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    // The token is captured by value, so the decorator stays valid after the caller's string is
    // gone.
    ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
        req.set(http::field::authorization, "Bearer " + token);
        req.set(http::field::user_agent, UserAgent());
    }));
    // Frames are sent whole: one message, one Ethernet frame.
    ws.auto_fragment(false);
    websocket::response_type res;
    auto [ec] = co_await ws.async_handshake(res, url.HostHeader(), target, kTuple);
    // upgrade_declined means the server answered with a normal HTTP response; its status and
    // explained body go back in out.
    if (ec == websocket::error::upgrade_declined) {
        out.status = static_cast<int>(res.result_int());
        out.answer = ErrorText(res.body());
        out.err = Error::New("the server refused the connection: " + out.answer + " (HTTP " +
                             std::to_string(out.status) + ")");
    } else if (ec) {
        out.err = Error::New(failure("opening the WebSocket", ec));
    }
}

// ---- the relay link's stream: the upgrade by hand, frames by the link ----

class PlainByteStream final : public ByteStream {
public:
    explicit PlainByteStream(tcp::socket s) : s_(std::move(s)) {}
    // ReadSome may return fewer than n bytes. WriteAll uses asio::async_write, which writes all n
    // bytes or fails.
    asio::awaitable<std::pair<beast::error_code, size_t>> ReadSome(void* p, size_t n) override {
        auto [ec, got] = co_await s_.async_read_some(asio::buffer(p, n), kTuple);
        co_return std::pair{ec, got};
    }
    asio::awaitable<beast::error_code> WriteAll(const void* p, size_t n) override {
        auto [ec, put] = co_await asio::async_write(s_, asio::buffer(p, n), kTuple);
        (void)put;
        co_return ec;
    }
    void Abort() override {
        beast::error_code ec;
        s_.close(ec);
    }

private:
    tcp::socket s_;
};

class TlsByteStream final : public ByteStream {
public:
    // The ssl_stream built while dialing is moved in whole, so this object owns the TLS session
    // and its socket.
    explicit TlsByteStream(std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> s) : s_(std::move(s)) {}
    asio::awaitable<std::pair<beast::error_code, size_t>> ReadSome(void* p, size_t n) override {
        auto [ec, got] = co_await s_->async_read_some(asio::buffer(p, n), kTuple);
        co_return std::pair{ec, got};
    }
    asio::awaitable<beast::error_code> WriteAll(const void* p, size_t n) override {
        auto [ec, put] = co_await asio::async_write(*s_, asio::buffer(p, n), kTuple);
        (void)put;
        co_return ec;
    }
    void Abort() override {
        beast::error_code ec;
        beast::get_lowest_layer(*s_).socket().close(ec);
    }

private:
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> s_;
};

std::string wsAccept(const std::string& key) {
    // The WebSocket accept value: SHA-1 of the client key joined with the protocol's fixed string,
    // in standard base64. It is compared with the server's Sec-WebSocket-Accept.
    const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr);
    return auth::Base64Std(std::string_view(reinterpret_cast<const char*>(digest), len), true);
}

// Sends the upgrade request and reads the answer; on a 101 with the right
// accept key, `early` keeps what followed the answer in the same reads.
template <class Stream>
asio::awaitable<void> upgradeByHand(Stream& s, const ServerURL& url, const std::string& target, const std::string& token,
                                    StreamDialResult& out) {
    unsigned char raw[16];
    // 16 random bytes in base64 give the 24-character key the upgrade request carries.
    RAND_bytes(raw, sizeof raw);
    const std::string key = auth::Base64Std(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw), true);
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, url.HostHeader());
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::sec_websocket_key, key);
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::authorization, "Bearer " + token);
    req.set(http::field::user_agent, UserAgent());
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    if (auto e = co_await roundTrip(s, req, buf, parser, "opening the WebSocket", "opening the WebSocket")) {
        out.err = std::move(e);
        co_return;
    }
    auto& res = parser.get();
    // Any status other than 101 is reported like a refusal in DialWebSocket, with the status and
    // error text kept in out.
    if (res.result() != http::status::switching_protocols) {
        out.status = static_cast<int>(res.result_int());
        out.answer = ErrorText(res.body());
        out.err = Error::New("the server refused the connection: " + out.answer + " (HTTP " +
                             std::to_string(out.status) + ")");
        co_return;
    }
    // The Upgrade header is compared case-insensitively after trimming; the accept key must match
    // exactly.
    if (!str::iequals(str::trim(res[http::field::upgrade]), "websocket") ||
        str::trim(res[http::field::sec_websocket_accept]) != wsAccept(key)) {
        out.err = Error::New("opening the WebSocket: the server's answer is not a WebSocket upgrade");
        co_return;
    }
    // Bytes the parser read past the response may already be the server's first frames. They are
    // kept so the link consumes them before reading the socket.
    out.early.assign(static_cast<const char*>(buf.data().data()), buf.size());
}

}  // namespace

Result<std::shared_ptr<ssl::context>> MakeTLSContext(const std::string& ca_file) {
    // Only TLS 1.2 and later can be negotiated, since SSLv2, SSLv3, TLS 1.0 and TLS 1.1 are
    // switched off.
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    beast::error_code ec;
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                     ec);
    ctx->set_default_verify_paths(ec);
    if (ec) return Error::New("loading the system's certificate roots: " + ec.message());
    // An extra CA file adds to the system roots rather than replacing them.
    if (!ca_file.empty()) {
        ctx->load_verify_file(ca_file, ec);
        if (ec) return Error::New("loading the certificates in " + ca_file + ": " + ec.message());
    }
    ctx->set_verify_mode(ssl::verify_peer, ec);
    return ctx;
}

std::string UserAgent() { return "orblat/" + std::string(version::Version()); }

std::string Reply::Problem() const {
    if (err) return err.text();
    // For example, body {"error":"bad token"} with status 401 gives "bad token (HTTP 401)".
    return ErrorText(body) + " (HTTP " + std::to_string(status) + ")";
}

std::string ErrorText(const std::string& body) {
    if (auto v = json::Parse(body); v && v->is_object()) {
        std::string text;
        // A JSON object with a non-empty "error" string wins. Otherwise the first line of the body
        // is used, trimmed and cut to 200 characters, or "no explanation given" when it is empty.
        if (!json::Read(v->as_object(), "error", text) && !text.empty()) return text;
    }
    std::string line(str::trim(body.substr(0, body.find('\n'))));
    if (line.size() > 200) line.resize(200);
    return line.empty() ? "no explanation given" : line;
}

Reply Request(const ServerURL& url, ssl::context* tls, http::verb method, const std::string& target,
              const std::string& token, const std::string& json_body, std::chrono::seconds timeout,
              const std::atomic<bool>* stop) {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, url.HostHeader());
    req.set(http::field::user_agent, UserAgent());
    req.set(http::field::accept, "application/json");
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    if (!json_body.empty()) {
        req.set(http::field::content_type, "application/json");
        req.body() = json_body;
    }
    // prepare_payload sets the length headers to match the body, which may be empty.
    req.prepare_payload();

    Reply out;
    bool done = false;
    // Each call gets its own io_context, so Request blocks the calling thread and never runs on
    // another executor.
    asio::io_context ioc;
    asio::co_spawn(ioc, doRequest(url, tls, std::move(req), out, done), asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Short slices so a stop request is noticed quickly.
    while (!done && !ioc.stopped() && std::chrono::steady_clock::now() < deadline) {
        // The stop flag and deadline are checked between slices of at most 200 ms. A stop is
        // noticed within about one slice, and the wait can run past the timeout by up to one
        // slice.
        if (stop && stop->load()) break;
        ioc.run_for(std::chrono::milliseconds(200));
    }
    if (!done) {
        Reply late;
        late.err = Error::New("the server at " + url.String() + " did not answer in time");
        // A stop takes precedence over the timeout message.
        if (stop && stop->load()) late.err = Error::New("stopped");
        return late;  // `out` dies with the I/O context's pending work
    }
    return out;
}

asio::awaitable<DialResult> DialWebSocket(const ServerURL& url, ssl::context* tls, std::string target,
                                          std::string token, std::chrono::seconds timeout) {
    auto ex = co_await asio::this_coro::executor;
    DialResult out;
    const std::string where = "connecting to " + url.String();
    if (url.tls) {
        auto c = std::make_unique<WsConnT<beast::ssl_stream<beast::tcp_stream>>>(ex, *tls);
        auto& lowest = beast::get_lowest_layer(c->ws());
        // This deadline covers connecting and the TLS handshake; upgrade() switches it off before
        // the WebSocket handshake.
        lowest.expires_after(timeout);
        if (auto ec = co_await connectTcp(lowest, url)) {
            out.err = Error::New(failure(where, ec));
            co_return out;
        }
        if (auto ec = co_await startTLS(c->ws().next_layer(), url)) {
            out.err = Error::New(failure(where, ec));
            co_return out;
        }
        co_await upgrade(*c, url, target, token, timeout, out);
        // The connection is handed out only when every step succeeded; otherwise c is destroyed
        // here, closing the socket.
        if (!out.err) out.conn = std::move(c);
    } else {
        auto c = std::make_unique<WsConnT<beast::tcp_stream>>(ex);
        auto& lowest = beast::get_lowest_layer(c->ws());
        lowest.expires_after(timeout);
        if (auto ec = co_await connectTcp(lowest, url)) {
            out.err = Error::New(failure(where, ec));
            co_return out;
        }
        co_await upgrade(*c, url, target, token, timeout, out);
        if (!out.err) out.conn = std::move(c);
    }
    co_return out;
}

}  // namespace orblat::node

namespace orblat::node {

asio::awaitable<StreamDialResult> DialStream(const ServerURL& url, ssl::context* tls, std::string target,
                                             std::string token, std::chrono::seconds timeout) {
    auto ex = co_await asio::this_coro::executor;
    StreamDialResult out;
    const std::string where = "connecting to " + url.String();
    if (url.tls) {
        auto s = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(ex, *tls);
        auto& lowest = beast::get_lowest_layer(*s);
        lowest.expires_after(timeout);
        if (auto ec = co_await connectTcp(lowest, url)) {
            out.err = Error::New(failure(where, ec));
            co_return out;
        }
        if (auto ec = co_await startTLS(*s, url)) {
            out.err = Error::New(failure(where, ec));
            co_return out;
        }
        co_await upgradeByHand(*s, url, target, token, out);
        // The deadline is cleared on both the success and failure paths, so the returned stream
        // has no timer running.
        lowest.expires_never();
        if (!out.err) out.conn = std::make_unique<TlsByteStream>(std::move(s));
    } else {
        beast::tcp_stream s(ex);
        s.expires_after(timeout);
        if (auto ec = co_await connectTcp(s, url)) {
            out.err = Error::New(failure(where, ec));
            co_return out;
        }
        co_await upgradeByHand(s, url, target, token, out);
        s.expires_never();
        // the bare socket: the link keeps its own deadlines
        if (!out.err) out.conn = std::make_unique<PlainByteStream>(s.release_socket());
    }
    co_return out;
}

}  // namespace orblat::node
