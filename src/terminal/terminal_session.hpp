#pragma once
// One browser terminal after its WebSocket is open: the hello, the saved
// login, the forwarded connection to the machine's port 22, the SSH login
// with its host-key pin, then the shell (or the remote update) relayed
// between SSH and the browser until either side ends.
//
// Threads: the request's coroutine (on its connection's strand) does all
// socket work; the terminal's own thread (TerminalThread) does all libssh
// work. They meet at a local socket pair with small kernel buffers: the SSH
// loop writes the machine's output there and reads keystrokes from there.
// A browser that stops reading stops the relay loop, so the SSH window
// fills and the machine's side waits; nothing grows without bound.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "core/log.hpp"
#include "http/stop_signal.hpp"
#include "store/node.hpp"
#include "store/user.hpp"
#include "terminal/forwards.hpp"
#include "terminal/ws_conn.hpp"

namespace orblat::store { class Store; }
namespace orblat::relay { class Hub; }
namespace orblat::auth { class Vault; }

namespace orblat::terminal {

struct TerminalDeps {
    store::Store& store;
    relay::Hub& hub;
    Forwards& forwards;
    auth::Vault& vault;
    const log::Logger& log;
    asio::thread_pool& pool;  // the store's and the vault's calls
    std::chrono::steady_clock::duration forward_wait = std::chrono::seconds(15);
    std::chrono::steady_clock::duration hello_wait = std::chrono::seconds(60);
    std::chrono::steady_clock::duration update_limit = std::chrono::minutes(15);
};

struct TerminalPeer {
    store::Node node;
    store::User user;
    std::string from;  // the client's address
};

// Largest browser message; a larger one ends the connection.
inline constexpr size_t kBrowserMessageLimit = 32 * 1024;

asio::awaitable<void> RunTerminal(const TerminalDeps& d, std::shared_ptr<WsConn> browser, TerminalPeer peer,
                                  const http::StopSignal& stop);

}  // namespace orblat::terminal
