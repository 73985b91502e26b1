#pragma once
// One blocking connection to a mail server: plain TCP, optionally upgraded to
// TLS (from the first byte or after STARTTLS). Every operation runs against
// one deadline, so a server that stops answering cannot hold the caller.
//
// The socket is non-blocking underneath and waits with poll(); TLS runs over
// memory buffers so that all socket writes go through send(MSG_NOSIGNAL) and
// a peer that hangs up cannot raise SIGPIPE in the process.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "core/error.hpp"
#include "core/result.hpp"

namespace orblat::mail {

class Connection {
public:
    using Clock = std::chrono::steady_clock;

    // Connects to host:port, trying each address the name resolves to, all
    // within the deadline.
    static Result<std::unique_ptr<Connection>> Dial(const std::string& host, int port, Clock::time_point deadline);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // From now on every operation ends by `deadline`; past it they fail with
    // `timeout_text`.
    void SetDeadline(Clock::time_point deadline, std::string timeout_text);

    // TLS handshake as the client, verifying the server's certificate for
    // `host` against the system's roots and, when set, the extra CA file.
    Error StartTLS(const std::string& host, const std::string& extra_ca_file);
    bool secure() const { return ssl_ != nullptr; }

    Error Write(std::string_view data);
    // One line without its line end; fails when it grows past max_len.
    Result<std::string> ReadLine(size_t max_len);

private:
    explicit Connection(int fd) : fd_(fd) {}
    Error waitFor(short events);
    Error sendRaw(std::string_view data);
    // Reads what the socket has; 0 at end of stream.
    Result<size_t> recvRaw(char* buf, size_t len);
    Error flushTls();
    Error tlsError(const char* what);
    template <class Op>
    Result<int> tlsCall(Op op);
    Error fill();

    int fd_;
    Clock::time_point deadline_ = Clock::time_point::max();
    std::string timeout_text_ = "the connection timed out";
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO* net_in_ = nullptr;   // bytes from the socket for OpenSSL (owned by ssl_)
    BIO* net_out_ = nullptr;  // bytes from OpenSSL for the socket (owned by ssl_)
    std::string in_;          // received plain text not yet consumed
};

}  // namespace orblat::mail
