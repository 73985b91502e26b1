#include "terminal/forward_link.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

namespace orblat::terminal {

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kPiece = 16 * 1024;
// Kernel buffer of each direction of a pair. Small: the flow control of the
// WebSocket's TCP connection and of SSH do the real work.
constexpr int kPairBuffer = 64 * 1024;
}  // namespace

Result<std::pair<int, int>> SmallSocketPair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        return Error::New(std::string("socketpair: ") + std::strerror(errno));
    }
    for (int fd : sv) {
        int size = kPairBuffer;
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    return std::pair<int, int>{sv[0], sv[1]};
}

Result<std::pair<std::unique_ptr<ForwardConn>, LocalSocket>> MakeForwardPair(asio::any_io_executor ex) {
    auto pair = SmallSocketPair();
    if (!pair) return pair.error();
    LocalSocket sock(ex);
    error_code ec;
    sock.assign(asio::local::stream_protocol(), pair->second, ec);
    if (ec) {
        ::close(pair->first);
        ::close(pair->second);
        return Error::New("assigning a socket: " + ec.message());
    }
    return std::pair<std::unique_ptr<ForwardConn>, LocalSocket>{std::make_unique<ForwardConn>(pair->first),
                                                                std::move(sock)};
}

asio::awaitable<ForwardTotals> PumpForward(WsConn& ws, LocalSocket& sock) {
    ForwardTotals totals;
    bool ws_closed = false;

    auto up = [&]() -> asio::awaitable<void> {
        std::vector<char> buf(kPiece);
        for (;;) {
            auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kTuple);
            if (ec) break;
            if (co_await ws.write(true, asio::buffer(buf.data(), n))) {
                ws_closed = true;
                break;
            }
            totals.up += n;
        }
        // The SSH side is done (or the machine is gone): end the machine's request.
        if (!ws_closed) {
            ws_closed = true;
            auto ec = co_await ws.close(boost::beast::websocket::close_code::normal, "");
            if (ec) ws.abort();
        }
        error_code ignored;
        sock.shutdown(LocalSocket::shutdown_both, ignored);
    };
    auto down = [&]() -> asio::awaitable<void> {
        std::vector<char> buf(kPiece);
        for (;;) {
            auto piece = co_await ws.readSome(asio::buffer(buf));
            if (piece.ec) break;
            if (piece.text) {
                // Only the byte stream travels here.
                if (!ws_closed) {
                    ws_closed = true;
                    auto ec = co_await ws.close(boost::beast::websocket::close_code::protocol_error,
                                                "text messages are not allowed here");
                    if (ec) ws.abort();
                }
                break;
            }
            auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(buf.data(), piece.size), kTuple);
            if (wec) break;
            totals.down += piece.size;
        }
        // A close from the machine (normal or going away) reads as the end of
        // the stream; anything else ends it too. Either way the SSH side
        // must see the end.
        error_code ignored;
        sock.shutdown(LocalSocket::shutdown_send, ignored);
        if (ws_closed) sock.shutdown(LocalSocket::shutdown_both, ignored);
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (up() && down());
    co_return totals;
}

}  // namespace orblat::terminal
