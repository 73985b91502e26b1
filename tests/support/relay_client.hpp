#pragma once
// A node's side of the relay link for tests: opens "GET /api/v1/stream" with
// a node token over plain HTTP or TLS, sends frames and text messages, and
// reads what the server sends with time limits. Single-threaded: the client's
// I/O makes progress only inside its own calls, so a client that is not
// asked to read behaves like a stalled machine (it answers no ping and its
// socket fills up). The WebSocket machinery lives in relay_client.cpp, built
// once for every suite that uses it.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/messages.hpp"

namespace orblat::testing {

class RelayClient {
public:
    using Response = boost::beast::http::response<boost::beast::http::string_body>;
    using Headers = std::vector<std::pair<std::string, std::string>>;

    struct Message {
        bool binary = false;
        std::string data;
    };

    struct Options {
        bool tls = false;
        std::string path = "/api/v1/stream";
        Headers headers;   // extra request headers (Origin, ...)
        std::string host;  // Host header; empty: 127.0.0.1:<port>
        size_t read_limit = 64 << 20;
        std::string source;  // local address to connect from (any of 127.0.0.0/8); empty: the system's choice
    };

    RelayClient();
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;
    ~RelayClient();

    // Opens the link. False when the server answered without upgrading (the
    // answer is in refusal()) or the connection failed (error()).
    bool Connect(unsigned short port, const std::string& token) { return Connect(port, token, Options()); }
    bool Connect(unsigned short port, const std::string& token, Options opts);

    const Response& refusal() const;
    const std::string& error() const;

    // The next message, from what was read before or from the wire; nullopt
    // on timeout or when the link has ended (see closed()).
    std::optional<Message> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The next binary message; text messages met on the way are kept.
    std::optional<std::string> ReadFrame(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The next control message of type `t`; other messages are kept.
    std::optional<proto::Control> ReadControl(std::string_view t,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Drops everything already read and not yet taken.
    void Forget();
    size_t Pending() const;

    bool SendFrame(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // One binary message sent as several frames.
    bool SendFragmented(const std::vector<std::string>& parts,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool SendText(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Waits until the server ends the link; true when it did within the time.
    bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool closed() const;
    // The close frame the server sent (code 0 when the link ended without one).
    int closeCode() const;
    const std::string& closeReason() const;
    const std::string& endError() const;

    // A polite close from the node's side.
    void Close();
    // Cuts the TCP connection without a closing handshake.
    void Drop();

    // Frames from the tests' point of view.
    static std::string MacBytes(const std::string& text);
    static std::string Frame(const std::string& dst, const std::string& src, std::string_view payload,
                             uint16_t ether_type = 0x0800);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orblat::testing
