#pragma once
// The machine's end of a forwarded connection: the WebSocket of
// "GET /api/v1/forward" carried as a byte stream to and from a local socket.
// Every piece read from the socket goes out as one binary message; binary
// messages from the machine are written to the socket as they arrive, in
// pieces, whatever their size; a text message is a protocol error; a close
// from the machine is the end of the stream.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <memory>
#include <utility>

#include "core/result.hpp"
#include "terminal/forwards.hpp"
#include "terminal/ws_conn.hpp"

namespace orblat::terminal {

using LocalSocket = asio::local::stream_protocol::socket;

// A connected socket pair: the SSH side's end and the link's end (on `ex`).
Result<std::pair<std::unique_ptr<ForwardConn>, LocalSocket>> MakeForwardPair(asio::any_io_executor ex);

// A connected pair of local sockets with small send buffers, so neither side
// can queue much for a reader that has stopped: the writer waits instead.
Result<std::pair<int, int>> SmallSocketPair();

struct ForwardTotals {
    uint64_t up = 0;    // to the machine
    uint64_t down = 0;  // from the machine
};

// Pumps both ways until both have ended, then closes the WebSocket.
asio::awaitable<ForwardTotals> PumpForward(WsConn& ws, LocalSocket& sock);

}  // namespace orblat::terminal
