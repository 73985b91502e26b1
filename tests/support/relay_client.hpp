#pragma once
// A node's side of the relay link for tests: opens "GET /api/v1/stream" with
// a node token over plain HTTP or TLS, sends frames and text messages, and
// reads what the server sends with time limits. Single-threaded: the client's
// I/O makes progress only inside its own calls, so a client that is not
// asked to read behaves like a stalled machine (it answers no ping and its
// socket fills up).

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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

    RelayClient() = default;
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;
    ~RelayClient() { Drop(); }

    // Opens the link. False when the server answered without upgrading (the
    // answer is in refusal()) or the connection failed (error()).
    bool Connect(unsigned short port, const std::string& token) { return Connect(port, token, Options()); }
    bool Connect(unsigned short port, const std::string& token, Options opts) {
        namespace beast = boost::beast;
        namespace ws = beast::websocket;
        auto decorate = [token, opts](ws::request_type& req) {
            if (!token.empty()) req.set(beast::http::field::authorization, "Bearer " + token);
            for (const auto& [k, v] : opts.headers) req.set(k, v);
        };
        const std::string host = opts.host.empty() ? "127.0.0.1:" + std::to_string(port) : opts.host;
        const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
        beast::error_code ec;
        refusal_ = {};
        if (opts.tls) {
            ssl_ctx_ = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
            ssl_ctx_->set_verify_mode(boost::asio::ssl::verify_none);
            tls_ = std::make_unique<TlsWs>(ioc_, *ssl_ctx_);
            bindSource(beast::get_lowest_layer(*tls_).socket(), opts.source, ec);
            if (!ec) beast::get_lowest_layer(*tls_).connect(ep, ec);
            if (!ec) tls_->next_layer().handshake(boost::asio::ssl::stream_base::client, ec);
        } else {
            plain_ = std::make_unique<PlainWs>(ioc_);
            bindSource(beast::get_lowest_layer(*plain_).socket(), opts.source, ec);
            if (!ec) beast::get_lowest_layer(*plain_).connect(ep, ec);
        }
        if (ec) {
            error_ = ec.message();
            return false;
        }
        with(
            [&](auto& w) { beast::get_lowest_layer(w).socket().set_option(boost::asio::ip::tcp::no_delay(true), ec); });
        bool ok = false;
        with([&](auto& w) {
            w.set_option(ws::stream_base::decorator(decorate));
            w.read_message_max(opts.read_limit);
            w.auto_fragment(false);
            w.handshake(refusal_, host, opts.path, ec);
            ok = !ec;
        });
        if (!ok) error_ = ec.message();
        open_ = ok;
        return ok;
    }

    static void bindSource(boost::asio::ip::tcp::socket& s, const std::string& source, boost::beast::error_code& ec) {
        if (source.empty()) return;
        s.open(boost::asio::ip::tcp::v4(), ec);
        if (!ec) s.bind({boost::asio::ip::make_address(source), 0}, ec);
    }

    const Response& refusal() const { return refusal_; }
    const std::string& error() const { return error_; }

    // The next message, from what was read before or from the wire; nullopt
    // on timeout or when the link has ended (see closed()).
    std::optional<Message> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return Next([](const Message&) { return true; }, timeout);
    }

    // The next binary message; text messages met on the way are kept.
    std::optional<std::string> ReadFrame(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto m = Next([](const Message& m) { return m.binary; }, timeout);
        if (!m) return std::nullopt;
        return std::move(m->data);
    }

    // The next control message of type `t`; other messages are kept.
    std::optional<proto::Control> ReadControl(std::string_view t,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto m = Next(
            [t](const Message& m) {
                if (m.binary) return false;
                auto c = proto::Decode<proto::Control>(m.data);
                return c && c->T == t;
            },
            timeout);
        if (!m) return std::nullopt;
        return *proto::Decode<proto::Control>(m->data);
    }

    // Drops everything already read and not yet taken.
    void Forget() { pending_.clear(); }
    size_t Pending() const { return pending_.size(); }

    bool SendFrame(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return write(true, bytes, timeout);
    }
    // One binary message sent as several frames.
    bool SendFragmented(const std::vector<std::string>& parts,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        for (size_t i = 0; i < parts.size(); ++i) {
            if (!write(true, parts[i], timeout, i + 1 == parts.size())) return false;
        }
        return true;
    }
    bool SendText(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return write(false, text, timeout);
    }

    // Waits until the server ends the link; true when it did within the time.
    bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!ended_ && std::chrono::steady_clock::now() < until) {
            auto m =
                Read(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
            (void)m;
        }
        return ended_;
    }
    bool closed() const { return ended_; }
    // The close frame the server sent (code 0 when the link ended without one).
    int closeCode() const { return close_code_; }
    const std::string& closeReason() const { return close_reason_; }
    const std::string& endError() const { return end_error_; }

    // A polite close from the node's side.
    void Close() {
        if (!open_) return;
        boost::beast::error_code ec;
        with([&](auto& w) { w.close(boost::beast::websocket::close_code::normal, ec); });
        open_ = false;
    }

    // Cuts the TCP connection without a closing handshake.
    void Drop() {
        if (!plain_ && !tls_) return;
        boost::beast::error_code ec;
        with([&](auto& w) { boost::beast::get_lowest_layer(w).socket().close(ec); });
        ioc_.restart();
        ioc_.run();  // lets the aborted operations finish
        open_ = false;
    }

    // Frames from the tests' point of view.
    static std::string MacBytes(const std::string& text) {
        std::string out;
        for (size_t i = 0; i + 1 < text.size(); i += 3) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
        }
        return out;
    }
    static std::string Frame(const std::string& dst, const std::string& src, std::string_view payload,
                             uint16_t ether_type = 0x0800) {
        std::string f = MacBytes(dst) + MacBytes(src);
        f.push_back(static_cast<char>(ether_type >> 8));
        f.push_back(static_cast<char>(ether_type & 0xFF));
        f += payload;
        return f;
    }

private:
    using PlainWs = boost::beast::websocket::stream<boost::beast::tcp_stream>;
    using TlsWs = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

    template <class F>
    void with(F&& f) {
        if (tls_) {
            f(*tls_);
        } else if (plain_) {
            f(*plain_);
        }
    }

    void startRead() {
        if (reading_ || ended_ || !open_) return;
        reading_ = true;
        with([&](auto& w) {
            auto* ws = &w;
            w.async_read(buf_, [this, ws](boost::beast::error_code ec, size_t) {
                reading_ = false;
                if (ec) {
                    ended_ = true;
                    end_error_ = ec.message();
                    close_code_ = ws->reason().code;
                    close_reason_ = std::string(ws->reason().reason.data(), ws->reason().reason.size());
                    return;
                }
                Message m;
                m.binary = ws->got_binary();
                m.data = boost::beast::buffers_to_string(buf_.data());
                buf_.consume(buf_.size());
                pending_.push_back(std::move(m));
                startRead();
            });
        });
    }

    std::optional<Message> Next(const std::function<bool(const Message&)>& want, std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        size_t looked = 0;
        for (;;) {
            for (; looked < pending_.size(); ++looked) {
                if (want(pending_[looked])) {
                    Message m = std::move(pending_[looked]);
                    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(looked));
                    return m;
                }
            }
            if (ended_) return std::nullopt;
            const auto now = std::chrono::steady_clock::now();
            if (now >= until) return std::nullopt;
            startRead();
            ioc_.restart();
            ioc_.run_one_for(until - now);
        }
    }

    bool write(bool binary, std::string_view bytes, std::chrono::milliseconds timeout, bool fin = true) {
        if (!open_ || ended_) return false;
        bool done = false;
        boost::beast::error_code result;
        with([&](auto& w) {
            w.binary(binary);
            w.async_write_some(fin, boost::asio::buffer(bytes.data(), bytes.size()),
                               [&](boost::beast::error_code ec, size_t) {
                                   done = true;
                                   result = ec;
                               });
        });
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!done && std::chrono::steady_clock::now() < until) {
            ioc_.restart();
            ioc_.run_one_for(until - std::chrono::steady_clock::now());
        }
        if (!done) {
            // a write that cannot finish leaves the stream unusable: cut it
            Drop();
            while (!done) {
                ioc_.restart();
                ioc_.run_one();
            }
            return false;
        }
        return !result;
    }

    boost::asio::io_context ioc_;
    std::unique_ptr<boost::asio::ssl::context> ssl_ctx_;
    std::unique_ptr<PlainWs> plain_;
    std::unique_ptr<TlsWs> tls_;
    boost::beast::flat_buffer buf_;
    Response refusal_;
    std::string error_;
    std::string end_error_;
    std::deque<Message> pending_;
    bool open_ = false;
    bool reading_ = false;
    bool ended_ = false;
    int close_code_ = 0;
    std::string close_reason_;
};

}  // namespace orblat::testing
