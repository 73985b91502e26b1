/*
 * A test peer that speaks the relay's WebSocket link by hand over one TCP socket to 127.0.0.1.
 * Connect sends a fixed upgrade request with a bearer token and waits for a 101 reply. Frame
 * builds masked client frames, and Write pushes raw bytes out without reading anything back. Read
 * and ReadUntil pull server frames out of the shared buffer in_, which fill tops up from the
 * socket under a deadline. The socket is blocking and driven by plain system calls rather than the
 * io_context.
 */
#pragma once
// A node's relay link spoken byte by byte over a plain socket, for what the
// ordinary test client will not do: send at full speed without reading,
// ignore the server's "bye" and close, answer pings by hand. Reads and
// writes are plain system calls, so one thread may write while another
// reads.

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orblat::testing {

class RawNode {
public:
    // One server frame as parsed: opcode is the low four bits of the first byte, and the payload
    // is returned as sent, since server frames are not unmasked here.
    struct Message {
        uint8_t opcode = 0;
        std::string payload;
    };

    // Opens the link; false unless the server switched protocols.
    bool Connect(unsigned short port, const std::string& token) {
        boost::system::error_code ec;
        // Blocking connect, with failures reported through ec instead of thrown.
        sock_.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
        if (ec) return false;
        const std::string req = "GET /api/v1/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                "Authorization: Bearer " +
                                token + "\r\n\r\n";
        if (!Write(req)) return false;
        // The whole response header must arrive within five seconds, or the connect fails.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        size_t end;
        while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill(until)) return false;
        }
        // Compares the first 12 bytes, the status line's version and code, so any reason phrase is
        // accepted.
        const bool ok = in_.compare(0, 12, "HTTP/1.1 101") == 0;
        // Only the header is erased, so frames that arrived in the same read stay in in_ for Read.
        in_.erase(0, end + 4);
        return ok;
    }

    // One client frame (masked, final).
    static std::string Frame(uint8_t opcode, std::string_view payload) {
        // Example: opcode 2 with 5 payload bytes gives 0x82, 0x85, the four mask bytes, then 5
        // masked bytes, 11 bytes in all.
        std::string f;
        f.push_back(static_cast<char>(0x80 | opcode));
        const size_t n = payload.size();
        if (n < 126) {
            f.push_back(static_cast<char>(0x80 | n));
        } else if (n < 65536) {
            f.push_back(static_cast<char>(0x80 | 126));
            // Two-byte big-endian length, so 300 becomes 0xFE, 0x01, 0x2C.
            f.push_back(static_cast<char>(n >> 8));
            f.push_back(static_cast<char>(n & 0xFF));
        } else {
            f.push_back(static_cast<char>(0x80 | 127));
            for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF));
        }
        // A fixed mask; byte i of the payload is XORed with mask[i % 4].
        const uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
        for (uint8_t m : mask) f.push_back(static_cast<char>(m));
        for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
        return f;
    }

    bool Write(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
            // SIGPIPE. A partial send loops on the rest of the bytes.
            const ssize_t r = ::send(sock_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (r < 0) {
                // An interrupted send is retried; any other error abandons the rest of the bytes.
                if (errno == EINTR) continue;
                return false;
            }
            bytes.remove_prefix(static_cast<size_t>(r));
        }
        return true;
    }

    // The server's next message (any opcode); none on timeout or end.
    std::optional<Message> Read(std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // A frame already buffered is returned without touching the socket.
            if (auto m = parse()) return m;
            if (!fill(until)) return std::nullopt;
        }
    }

    // Reads until a message with `opcode` whose payload contains `part`.
    std::optional<Message> ReadUntil(uint8_t opcode, std::string_view part, std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // The time left is recomputed on each pass, so skipped messages use up the shared
            // deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto m = Read(left);
            if (!m) return std::nullopt;
            // Messages that do not match are dropped for good.
            if (m->opcode == opcode && m->payload.find(part) != std::string::npos) return m;
        }
    }

    void Cut() {
        boost::system::error_code ec;
        // Shutdown before close makes the peer see the connection end at once. Errors are ignored,
        // so Cut can be called more than once.
        sock_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        sock_.close(ec);
    }

private:
    // Waits at most until the deadline for readable data, then appends one recv of up to 64 KiB to
    // in_. It returns false on timeout, on a poll error, on end of stream or on a recv error.
    bool fill(std::chrono::steady_clock::time_point until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{sock_.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[65536];
        const ssize_t r = ::recv(sock_.native_handle(), buf, sizeof buf, 0);
        if (r <= 0) return false;
        in_.append(buf, static_cast<size_t>(r));
        return true;
    }

    // Decodes one frame from the front of in_, or returns nothing while it is incomplete and
    // leaves in_ untouched. The mask bit and the fin bit are not examined, so each fragment comes
    // back as its own Message.
    std::optional<Message> parse() {
        if (in_.size() < 2) return std::nullopt;
        const auto b = [&](size_t i) { return static_cast<uint8_t>(in_[i]); };
        size_t len = b(1) & 0x7F;
        size_t at = 2;
        if (len == 126) {
            if (in_.size() < 4) return std::nullopt;
            // Example: length bytes 0x01 0x00 give 256, with the payload starting at offset 4.
            len = static_cast<size_t>(b(2)) << 8 | b(3);
            at = 4;
        } else if (len == 127) {
            if (in_.size() < 10) return std::nullopt;
            len = 0;
            for (size_t i = 2; i < 10; ++i) len = len << 8 | b(i);
            at = 10;
        }
        if (in_.size() < at + len) return std::nullopt;
        Message m{static_cast<uint8_t>(b(0) & 0x0F), in_.substr(at, len)};
        in_.erase(0, at + len);
        return m;
    }

    // ioc_ is declared before sock_ because members are built in declaration order and the socket
    // needs the context.
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::socket sock_{ioc_};
    // Bytes received but not yet parsed, carried between calls.
    std::string in_;
};

}  // namespace orblat::testing
