#pragma once
// A server-side WebSocket over a connection the HTTP layer handed over
// (plain or TLS), for the two sockets of remote access: the browser's
// terminal and the machine's forwarded connection. Beast does the framing,
// answers pings, and keeps the handshake and idle time limits; this wrapper
// hides whether TLS is underneath. One read and one write (or close) may be
// under way at a time, from the connection's own executor.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/types.hpp"

namespace orblat::terminal {

namespace asio = boost::asio;
using boost::system::error_code;

class WsConn {
public:
    struct Options {
        // Largest message accepted; 0: no limit (read with readSome only).
        size_t read_limit = 32 * 1024;
        // A peer that sends nothing (not even a pong to our ping) this long is dropped.
        std::chrono::seconds idle = std::chrono::seconds(60);
    };
    struct Message {
        error_code ec;
        bool text = false;
        std::string data;
    };
    struct Piece {
        error_code ec;
        size_t size = 0;
        bool text = false;
    };

    virtual ~WsConn() = default;

    // One whole message.
    virtual asio::awaitable<Message> read() = 0;
    // What has arrived of the current message, at most the buffer's size.
    virtual asio::awaitable<Piece> readSome(asio::mutable_buffer buf) = 0;
    virtual asio::awaitable<error_code> write(bool binary, asio::const_buffer data) = 0;
    // The closing handshake, bounded by the handshake time limit.
    virtual asio::awaitable<error_code> close(uint16_t code, std::string_view reason) = 0;
    // Ends the connection at once: pending reads and writes fail.
    virtual void abort() = 0;
    // The peer's close frame, once one arrived.
    virtual boost::beast::websocket::close_reason peerClose() const = 0;
};

// Answers the upgrade `req` on `stream` (taken from the HTTP layer). The
// origin rule is the caller's: this accepts any.
asio::awaitable<std::pair<std::unique_ptr<WsConn>, error_code>> AcceptWebSocket(http::AnyStream stream,
                                                                               const http::Request& req,
                                                                               WsConn::Options opts);

}  // namespace orblat::terminal
