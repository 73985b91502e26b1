#pragma once
// Connections a machine makes back to the server on request, for SSH to
// reach a machine that accepts no inbound connection.
//
// The waiting side registers a one-time session id (`expect`), asks the
// machine over its relay link to connect back, and waits up to 15 seconds.
// The machine's "GET /api/v1/forward?session=ID" is paired with the waiter by
// `claim`. What the waiter gets is a `ForwardConn`: one end of a local socket
// pair whose other end the forward request pumps to and from the machine's
// WebSocket, so the SSH library sees an ordinary socket. Closing it ends the
// machine's forward request.
//
// `mu_` guards only the map; hand-over and give-up both take it, so a
// connection is either delivered to a waiter that will use it, or refused.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orblat::relay { class Hub; }

namespace orblat::terminal {

namespace asio = boost::asio;

// The SSH side's end of a forwarded connection.
class ForwardConn {
public:
    explicit ForwardConn(int fd) : fd_(fd) {}
    ~ForwardConn();
    ForwardConn(const ForwardConn&) = delete;
    ForwardConn& operator=(const ForwardConn&) = delete;

    // A connected stream socket; valid until the object is destroyed.
    int fd() const { return fd_; }
    // Ends both directions: the forward request sees the end and closes the
    // machine's WebSocket. Any number of calls, from any thread.
    void Close();

private:
    int fd_;
    std::once_flag close_once_;
};

class Forwards {
public:
    enum class Claim { Delivered, NoSession, WrongNode };

    struct Waiter {
        std::string node_id;
        asio::steady_timer wake;  // cancelled when a connection arrives
        std::unique_ptr<ForwardConn> conn;  // guarded by Forwards::mu_
        explicit Waiter(asio::any_io_executor ex, std::string node) : node_id(std::move(node)), wake(ex) {}
    };

    // Registers `session_id` for a connection from machine `node_id`.
    std::shared_ptr<Waiter> expect(const std::string& session_id, const std::string& node_id,
                                   asio::any_io_executor ex);
    // Hands `conn` to the waiter of `session_id` when the id is known and
    // was issued to `node_id`; the id is then gone. On any other answer the
    // caller still owns `conn` (the wait of another machine's id goes on).
    Claim claim(const std::string& session_id, const std::string& node_id, std::unique_ptr<ForwardConn>& conn);
    // The waiting side's end: removes the id and takes what was delivered,
    // in one step, so nothing can arrive afterwards.
    std::unique_ptr<ForwardConn> take(const std::string& session_id, Waiter& w);

    size_t waiting() const;

private:
    mutable std::mutex mu_;  // guards waiting_ and every Waiter::conn
    std::map<std::string, std::shared_ptr<Waiter>, std::less<>> waiting_;
};

// Asks machine `node_id` of `segment_id` to connect back to port 22 and waits
// for it: "could not start a session", "this machine is not connected",
// "the machine did not answer" after `limit`.
asio::awaitable<Result<std::unique_ptr<ForwardConn>>> OpenForward(Forwards& forwards, relay::Hub& hub,
                                                                 std::string segment_id, std::string node_id,
                                                                 std::chrono::steady_clock::duration limit);

}  // namespace orblat::terminal
