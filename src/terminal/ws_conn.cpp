/*
 * Wraps a Beast WebSocket stream over a plain or a TLS connection behind the WsConn interface.
 * AcceptWebSocket picks the stream type from the variant, and acceptOn builds the wrapper and runs
 * the upgrade handshake. Only a connection whose handshake succeeded reaches the caller. The
 * constructor sets every limit before the handshake. After that, each method is one Beast
 * operation whose error comes back as a value, not as an exception.
 */
#include "terminal/ws_conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace orblat::terminal {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

// as_tuple makes each co_await yield the error code together with the result instead of throwing,
// so every method hands failures back as values.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

template <class Stream>
class WsConnT final : public WsConn {
public:
    WsConnT(Stream&& s, Options opts) : ws_(std::move(s)) {
        // Beast's own timer governs from here; the HTTP layer's would cut a quiet shell.
        beast::get_lowest_layer(ws_).expires_never();
        // Ten seconds bound both the opening and the closing handshake. With keep_alive_pings,
        // Beast pings a peer that has been quiet for half of idle, so only a peer that answers
        // nothing is dropped.
        websocket::stream_base::timeout t;
        t.handshake_timeout = std::chrono::seconds(10);
        t.idle_timeout = opts.idle;
        t.keep_alive_pings = true;
        ws_.set_option(t);
        // A message longer than read_limit fails the read. A limit of 0 sets none.
        ws_.read_message_max(opts.read_limit);
        // Each write goes out as a single frame.
        ws_.auto_fragment(false);
        // The default permessage_deflate options leave compression off on the server side.
        ws_.set_option(websocket::permessage_deflate{});
    }

    asio::awaitable<error_code> accept(const http::Request& req) {
        auto [ec] = co_await ws_.async_accept(req, kTuple);
        co_return ec;
    }

    asio::awaitable<Message> read() override {
        Message m;
        // A fresh buffer on each call: the message is copied out into a string, so nothing is kept
        // between reads.
        beast::flat_buffer buf;
        auto [ec, n] = co_await ws_.async_read(buf, kTuple);
        m.ec = ec;
        if (!ec) {
            // got_text reports the opcode of the message just read.
            m.text = ws_.got_text();
            m.data = beast::buffers_to_string(buf.data());
        }
        co_return m;
    }

    asio::awaitable<Piece> readSome(asio::mutable_buffer buf) override {
        auto [ec, n] = co_await ws_.async_read_some(buf, kTuple);
        // Returns only what has arrived so far; Piece does not say whether the message is
        // complete.
        co_return Piece{ec, n, ws_.got_text()};
    }

    asio::awaitable<error_code> write(bool binary, asio::const_buffer data) override {
        // binary() sets the opcode for this and for later writes, so every write sets it again.
        ws_.binary(binary);
        auto [ec, n] = co_await ws_.async_write(data, kTuple);
        co_return ec;
    }

    asio::awaitable<error_code> close(uint16_t code, std::string_view reason) override {
        // A close frame carries at most 125 payload bytes, two of them the code, so the reason is
        // cut to 123 bytes.
        const auto text = reason.substr(0, 123);
        websocket::close_reason cr;
        cr.code = code;
        cr.reason.assign(text.data(), text.size());
        auto [ec] = co_await ws_.async_close(cr, kTuple);
        co_return ec;
    }

    // Shuts down and closes the TCP socket beneath any TLS layer, with no close frame. Errors are
    // ignored because the connection ends either way.
    void abort() override {
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(http::tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    // Empty until a close frame from the peer has been read.
    websocket::close_reason peerClose() const override { return ws_.reason(); }

private:
    websocket::stream<Stream> ws_;
};

template <class Stream>
asio::awaitable<std::pair<std::unique_ptr<WsConn>, error_code>> acceptOn(Stream&& s, const http::Request& req,
                                                                        WsConn::Options opts) {
    // The wrapper owns the stream before the handshake, so a failed handshake drops the connection
    // along with the wrapper.
    auto conn = std::make_unique<WsConnT<Stream>>(std::move(s), opts);
    auto ec = co_await conn->accept(req);
    if (ec) co_return std::pair<std::unique_ptr<WsConn>, error_code>{nullptr, ec};
    co_return std::pair<std::unique_ptr<WsConn>, error_code>{std::move(conn), ec};
}

}  // namespace

asio::awaitable<std::pair<std::unique_ptr<WsConn>, error_code>> AcceptWebSocket(http::AnyStream stream,
                                                                               const http::Request& req,
                                                                               WsConn::Options opts) {
    // Otherwise the stream must be a TlsStream; std::get throws bad_variant_access if it is not.
    if (auto* plain = std::get_if<http::PlainStream>(&stream)) {
        co_return co_await acceptOn(std::move(*plain), req, opts);
    }
    co_return co_await acceptOn(std::move(std::get<http::TlsStream>(stream)), req, opts);
}

}  // namespace orblat::terminal
