#include "support/relay_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <functional>

namespace orblat::testing {

namespace beast = boost::beast;
namespace ws = beast::websocket;

struct RelayClient::Impl {
    using PlainWs = ws::stream<beast::tcp_stream>;
    using TlsWs = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

    boost::asio::io_context ioc;
    std::unique_ptr<boost::asio::ssl::context> ssl_ctx;
    std::unique_ptr<PlainWs> plain;
    std::unique_ptr<TlsWs> tls;
    beast::flat_buffer buf;
    Response refusal;
    std::string error;
    std::string end_error;
    std::deque<Message> pending;
    bool open = false;
    bool reading = false;
    bool ended = false;
    int close_code = 0;
    std::string close_reason;

    template <class F>
    void with(F&& f) {
        if (tls) {
            f(*tls);
        } else if (plain) {
            f(*plain);
        }
    }

    static void bindSource(boost::asio::ip::tcp::socket& s, const std::string& source, beast::error_code& ec) {
        if (source.empty()) return;
        s.open(boost::asio::ip::tcp::v4(), ec);
        if (!ec) s.bind({boost::asio::ip::make_address(source), 0}, ec);
    }

    void startRead() {
        if (reading || ended || !open) return;
        reading = true;
        with([&](auto& w) {
            auto* stream = &w;
            w.async_read(buf, [this, stream](beast::error_code ec, size_t) {
                reading = false;
                if (ec) {
                    ended = true;
                    end_error = ec.message();
                    close_code = stream->reason().code;
                    close_reason = std::string(stream->reason().reason.data(), stream->reason().reason.size());
                    return;
                }
                Message m;
                m.binary = stream->got_binary();
                m.data = beast::buffers_to_string(buf.data());
                buf.consume(buf.size());
                pending.push_back(std::move(m));
                startRead();
            });
        });
    }

    std::optional<Message> next(const std::function<bool(const Message&)>& want, std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        size_t looked = 0;
        for (;;) {
            for (; looked < pending.size(); ++looked) {
                if (want(pending[looked])) {
                    Message m = std::move(pending[looked]);
                    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(looked));
                    return m;
                }
            }
            if (ended) return std::nullopt;
            const auto now = std::chrono::steady_clock::now();
            if (now >= until) return std::nullopt;
            startRead();
            ioc.restart();
            ioc.run_one_for(until - now);
        }
    }

    void drop() {
        if (!plain && !tls) return;
        beast::error_code ec;
        with([&](auto& w) { beast::get_lowest_layer(w).socket().close(ec); });
        ioc.restart();
        ioc.run();  // lets the aborted operations finish
        open = false;
    }

    bool write(bool binary, std::string_view bytes, std::chrono::milliseconds timeout, bool fin = true) {
        if (!open || ended) return false;
        bool done = false;
        beast::error_code result;
        with([&](auto& w) {
            w.binary(binary);
            w.async_write_some(fin, boost::asio::buffer(bytes.data(), bytes.size()), [&](beast::error_code ec, size_t) {
                done = true;
                result = ec;
            });
        });
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!done && std::chrono::steady_clock::now() < until) {
            ioc.restart();
            ioc.run_one_for(until - std::chrono::steady_clock::now());
        }
        if (!done) {
            // a write that cannot finish leaves the stream unusable: cut it
            drop();
            while (!done) {
                ioc.restart();
                ioc.run_one();
            }
            return false;
        }
        return !result;
    }
};

RelayClient::RelayClient() : impl_(std::make_unique<Impl>()) {}
RelayClient::~RelayClient() { Drop(); }

bool RelayClient::Connect(unsigned short port, const std::string& token, Options opts) {
    Impl& d = *impl_;
    auto decorate = [token, opts](ws::request_type& req) {
        if (!token.empty()) req.set(beast::http::field::authorization, "Bearer " + token);
        for (const auto& [k, v] : opts.headers) req.set(k, v);
    };
    const std::string host = opts.host.empty() ? "127.0.0.1:" + std::to_string(port) : opts.host;
    const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
    beast::error_code ec;
    d.refusal = {};
    if (opts.tls) {
        d.ssl_ctx = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
        d.ssl_ctx->set_verify_mode(boost::asio::ssl::verify_none);
        d.tls = std::make_unique<Impl::TlsWs>(d.ioc, *d.ssl_ctx);
        Impl::bindSource(beast::get_lowest_layer(*d.tls).socket(), opts.source, ec);
        if (!ec) beast::get_lowest_layer(*d.tls).connect(ep, ec);
        if (!ec) d.tls->next_layer().handshake(boost::asio::ssl::stream_base::client, ec);
    } else {
        d.plain = std::make_unique<Impl::PlainWs>(d.ioc);
        Impl::bindSource(beast::get_lowest_layer(*d.plain).socket(), opts.source, ec);
        if (!ec) beast::get_lowest_layer(*d.plain).connect(ep, ec);
    }
    if (ec) {
        d.error = ec.message();
        return false;
    }
    d.with([&](auto& w) { beast::get_lowest_layer(w).socket().set_option(boost::asio::ip::tcp::no_delay(true), ec); });
    bool ok = false;
    d.with([&](auto& w) {
        w.set_option(ws::stream_base::decorator(decorate));
        w.read_message_max(opts.read_limit);
        w.auto_fragment(false);
        w.handshake(d.refusal, host, opts.path, ec);
        ok = !ec;
    });
    if (!ok) d.error = ec.message();
    d.open = ok;
    return ok;
}

const RelayClient::Response& RelayClient::refusal() const { return impl_->refusal; }
const std::string& RelayClient::error() const { return impl_->error; }

std::optional<RelayClient::Message> RelayClient::Read(std::chrono::milliseconds timeout) {
    return impl_->next([](const Message&) { return true; }, timeout);
}

std::optional<std::string> RelayClient::ReadFrame(std::chrono::milliseconds timeout) {
    auto m = impl_->next([](const Message& m) { return m.binary; }, timeout);
    if (!m) return std::nullopt;
    return std::move(m->data);
}

std::optional<proto::Control> RelayClient::ReadControl(std::string_view t, std::chrono::milliseconds timeout) {
    auto m = impl_->next(
        [t](const Message& m) {
            if (m.binary) return false;
            auto c = proto::Decode<proto::Control>(m.data);
            return c && c->T == t;
        },
        timeout);
    if (!m) return std::nullopt;
    return *proto::Decode<proto::Control>(m->data);
}

void RelayClient::Forget() { impl_->pending.clear(); }
size_t RelayClient::Pending() const { return impl_->pending.size(); }

bool RelayClient::SendFrame(std::string_view bytes, std::chrono::milliseconds timeout) {
    return impl_->write(true, bytes, timeout);
}

bool RelayClient::SendFragmented(const std::vector<std::string>& parts, std::chrono::milliseconds timeout) {
    for (size_t i = 0; i < parts.size(); ++i) {
        if (!impl_->write(true, parts[i], timeout, i + 1 == parts.size())) return false;
    }
    return true;
}

bool RelayClient::SendText(std::string_view text, std::chrono::milliseconds timeout) {
    return impl_->write(false, text, timeout);
}

bool RelayClient::WaitClosed(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!impl_->ended && std::chrono::steady_clock::now() < until) {
        (void)Read(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    }
    return impl_->ended;
}

bool RelayClient::closed() const { return impl_->ended; }
int RelayClient::closeCode() const { return impl_->close_code; }
const std::string& RelayClient::closeReason() const { return impl_->close_reason; }
const std::string& RelayClient::endError() const { return impl_->end_error; }

void RelayClient::Close() {
    Impl& d = *impl_;
    if (!d.open) return;
    beast::error_code ec;
    d.with([&](auto& w) { w.close(ws::close_code::normal, ec); });
    d.open = false;
}

void RelayClient::Drop() { impl_->drop(); }

std::string RelayClient::MacBytes(const std::string& text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 3) {
        out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string RelayClient::Frame(const std::string& dst, const std::string& src, std::string_view payload,
                               uint16_t ether_type) {
    std::string f = MacBytes(dst) + MacBytes(src);
    f.push_back(static_cast<char>(ether_type >> 8));
    f.push_back(static_cast<char>(ether_type & 0xFF));
    f += payload;
    return f;
}

}  // namespace orblat::testing
