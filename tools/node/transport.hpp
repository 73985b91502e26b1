#pragma once
// How the client reaches the server: TLS settings (system roots plus an
// optional extra file), one-shot HTTP requests with an overall deadline, and
// WebSockets (the relay link and forwarded connections), plain or over TLS.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/result.hpp"
#include "server_url.hpp"

namespace orblat::node {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Verifies servers against the system's roots and, when `ca_file` is not
// empty, the certificates in that PEM file too (a server with a
// self-signed certificate). TLS 1.2 at least.
Result<std::shared_ptr<asio::ssl::context>> MakeTLSContext(const std::string& ca_file);

std::string UserAgent();

// One answer of the server, or why there was none.
struct Reply {
    Error err;  // transport failure: no answer at all
    int status = 0;
    std::string body;

    bool ok() const { return !err && status >= 200 && status < 300; }
    // What went wrong, in words: the transport error, or the server's own
    // "error" text with the status.
    std::string Problem() const;
};

// Sends one request and reads its answer, all within `timeout`; gives up
// early when `stop` becomes true. Blocking: runs its own I/O context.
Reply Request(const ServerURL& url, asio::ssl::context* tls, beast::http::verb method, const std::string& target,
              const std::string& token, const std::string& json_body, std::chrono::seconds timeout,
              const std::atomic<bool>* stop);

// A WebSocket to the server as the link and the forwards use it. One read
// and one write may be under way at the same time; Abort ends both at once.
class WsConn {
public:
    struct ReadResult {
        beast::error_code ec;
        bool binary = false;
    };
    virtual ~WsConn() = default;
    virtual asio::awaitable<ReadResult> Read(beast::flat_buffer& buf) = 0;
    virtual asio::awaitable<beast::error_code> Write(bool binary, asio::const_buffer data) = 0;
    // The closing handshake with status 1000.
    virtual asio::awaitable<beast::error_code> Close() = 0;
    virtual void Abort() = 0;
    // Called for every ping, pong or close frame the server sends, while a
    // Read is under way.
    virtual void OnControlFrame(std::function<void()> fn) = 0;
    virtual void ReadLimit(size_t bytes) = 0;
};

struct DialResult {
    std::unique_ptr<WsConn> conn;
    Error err;           // set when there is no connection
    int status = 0;      // the server's status when it answered without upgrading
    std::string answer;  // and its "error" text
};

// Opens a WebSocket to `target` with the node token as bearer credential.
asio::awaitable<DialResult> DialWebSocket(const ServerURL& url, asio::ssl::context* tls, std::string target,
                                          std::string token, std::chrono::seconds timeout);

// A byte stream to the server, plain or TLS, for a WebSocket whose frames
// the caller writes and reads itself (the relay link). One read and one
// write may be under way at the same time; Abort ends both at once.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    virtual asio::awaitable<std::pair<beast::error_code, size_t>> ReadSome(void* p, size_t n) = 0;
    virtual asio::awaitable<beast::error_code> WriteAll(const void* p, size_t n) = 0;
    virtual void Abort() = 0;
};

struct StreamDialResult {
    std::unique_ptr<ByteStream> conn;
    std::string early;   // bytes the server sent right after its 101 answer
    Error err;           // set when there is no connection
    int status = 0;      // the server's status when it answered without upgrading
    std::string answer;  // and its "error" text
};

// Opens a WebSocket to `target` as DialWebSocket does, and hands over the
// stream under it once the server has agreed to the upgrade.
asio::awaitable<StreamDialResult> DialStream(const ServerURL& url, asio::ssl::context* tls, std::string target,
                                             std::string token, std::chrono::seconds timeout);

// The "error" member of a JSON answer, or else the body's first line.
std::string ErrorText(const std::string& body);

}  // namespace orblat::node
