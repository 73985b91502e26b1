/*
 * Wraps an accepted HTTP stream as a relay Transport. MakeTransport picks PlainTransport for a
 * bare TCP stream and TlsTransport for anything else. PlainTransport calls recv and sendmsg on the
 * native descriptor itself and uses asio only to await readiness. TlsTransport sends every read
 * and write through the TLS stream's async operations. Both keep an aborted_ flag that abort and
 * close set, and once it is set, later reads and writes answer operation_aborted without touching
 * the socket.
 */
#include "relay/transport.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <climits>
#include <variant>
#include <vector>

namespace orblat::relay {

namespace {

// A completion token that hands errors back as tuple elements instead of throwing, so each
// co_await unpacks [ec] or [ec, n].
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

class PlainTransport final : public Transport {
public:
    // Errors from all three calls are ignored. If remote_endpoint fails, peer_ stays a default
    // endpoint. Non-blocking mode is what lets the direct recv and sendmsg calls below return
    // EAGAIN instead of stalling the strand.
    explicit PlainTransport(http::tcp::socket s) : sock_(std::move(s)) {
        error_code ec;
        sock_.non_blocking(true, ec);
        // frames are written as they come; Nagle would hold them back for an ACK
        sock_.set_option(http::tcp::no_delay(true), ec);
        peer_ = sock_.remote_endpoint(ec);
    }

    bool readsWithoutWaiting() const override { return true; }

    // Retries on EINTR and maps a zero return (peer closed) to eof. EAGAIN becomes would_block,
    // which tells the caller to await waitReadable. For example, with n = 4096 and 100 bytes
    // queued, it returns 100.
    size_t readNow(uint8_t* p, size_t n, error_code& ec) override {
        ec = {};
        if (aborted_) {
            ec = asio::error::operation_aborted;
            return 0;
        }
        for (;;) {
            const ssize_t r = ::recv(sock_.native_handle(), p, n, 0);
            if (r > 0) return static_cast<size_t>(r);
            if (r == 0) {
                ec = asio::error::eof;
                return 0;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                ec = asio::error::would_block;
            } else {
                ec = error_code(errno, boost::system::system_category());
            }
            return 0;
        }
    }

    asio::awaitable<error_code> waitReadable() override {
        if (aborted_) co_return asio::error::operation_aborted;
        // Completes on readiness but consumes nothing; the bytes stay in the kernel for the next
        // readNow.
        auto [ec] = co_await sock_.async_wait(http::tcp::socket::wait_read, nothrow);
        // A wait that ends after abort started still reports operation_aborted, even though
        // shutting the socket down makes it readable.
        if (!ec && aborted_) ec = asio::error::operation_aborted;
        co_return ec;
    }

    // Alternates readNow and waitReadable until data, eof or an error arrives, so would_block
    // never reaches the caller.
    asio::awaitable<std::pair<error_code, size_t>> readSome(uint8_t* p, size_t n) override {
        for (;;) {
            error_code ec;
            const size_t got = readNow(p, n, ec);
            if (ec != asio::error::would_block) co_return std::pair{ec, got};
            if (auto wec = co_await waitReadable()) co_return std::pair{wec, size_t{0}};
        }
    }

    asio::awaitable<error_code> writeAll(std::span<iovec> bufs) override {
        size_t at = 0;
        while (at < bufs.size()) {
            if (aborted_) co_return asio::error::operation_aborted;
            // Empty entries are skipped so that at only rests on a buffer with bytes left, which
            // lets the advance loop below finish.
            if (bufs[at].iov_len == 0) {
                ++at;
                continue;
            }
            msghdr mh{};
            mh.msg_iov = &bufs[at];
            // sendmsg takes at most IOV_MAX entries, so a longer span goes out over several
            // passes.
            mh.msg_iovlen = std::min<size_t>(bufs.size() - at, IOV_MAX);
            // MSG_NOSIGNAL: a peer that went away is an error code, not SIGPIPE
            const ssize_t r = ::sendmsg(sock_.native_handle(), &mh, MSG_NOSIGNAL);
            if (r < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    // Waits until the socket is writable, then retries the same remaining iovecs.
                    auto [ec] = co_await sock_.async_wait(http::tcp::socket::wait_write, nothrow);
                    if (ec) co_return ec;
                    continue;
                }
                co_return error_code(errno, boost::system::system_category());
            }
            // Consumes the sent bytes from the front. For buffers of 10 and 20 bytes and r = 15,
            // the first is emptied and at moves on, and the second's base advances by 5, leaving
            // 15 bytes.
            size_t left = static_cast<size_t>(r);
            while (left > 0) {
                iovec& v = bufs[at];
                if (left >= v.iov_len) {
                    left -= v.iov_len;
                    v.iov_len = 0;
                    ++at;
                } else {
                    v.iov_base = static_cast<char*>(v.iov_base) + left;
                    v.iov_len -= left;
                    left = 0;
                }
            }
        }
        co_return error_code{};
    }

    void shutdownSend() override {
        if (aborted_ || !sock_.is_open()) return;
        ::shutdown(sock_.native_handle(), SHUT_WR);
    }

    // SHUT_RDWR wakes a blocked peer and pending reads with end of stream, and cancel ends a
    // pending async_wait with operation_aborted.
    void abort() override {
        if (aborted_ || !sock_.is_open()) return;
        aborted_ = true;
        ::shutdown(sock_.native_handle(), SHUT_RDWR);
        error_code ec;
        sock_.cancel(ec);
    }

    // Sets aborted_ without the is_open check, so it also works after abort.
    void close() override {
        aborted_ = true;
        error_code ec;
        sock_.close(ec);
    }

    http::tcp::endpoint peer() const override { return peer_; }

private:
    http::tcp::socket sock_;
    http::tcp::endpoint peer_;
    bool aborted_ = false;
};

class TlsTransport final : public Transport {
public:
    explicit TlsTransport(http::TlsStream s) : s_(std::move(s)) {
        error_code ec;
        lowest().set_option(http::tcp::no_delay(true), ec);
        // the link keeps its own deadlines; none of the HTTP layer's may linger
        boost::beast::get_lowest_layer(s_).expires_never();
        peer_ = lowest().remote_endpoint(ec);
    }

    bool readsWithoutWaiting() const override { return false; }

    // Always answers would_block. Together with waitReadable's operation_not_supported, this means
    // callers must use readSome when readsWithoutWaiting is false.
    size_t readNow(uint8_t*, size_t, error_code& ec) override {
        ec = asio::error::would_block;
        return 0;
    }

    asio::awaitable<error_code> waitReadable() override { co_return asio::error::operation_not_supported; }

    asio::awaitable<std::pair<error_code, size_t>> readSome(uint8_t* p, size_t n) override {
        if (aborted_) co_return std::pair{error_code(asio::error::operation_aborted), size_t{0}};
        auto [ec, got] = co_await s_.async_read_some(asio::buffer(p, n), nothrow);
        co_return std::pair{ec, got};
    }

    // The iovecs are copied into the member bufs_, which outlives the async_write. The write
    // continues until every byte is sent or an error occurs, and unlike the plain path it leaves
    // the caller's iovecs unchanged.
    asio::awaitable<error_code> writeAll(std::span<iovec> bufs) override {
        if (aborted_) co_return asio::error::operation_aborted;
        bufs_.clear();
        for (const auto& v : bufs) bufs_.emplace_back(v.iov_base, v.iov_len);
        auto [ec, n] = co_await asio::async_write(s_, bufs_, nothrow);
        (void)n;
        co_return ec;
    }

    void shutdownSend() override {
        if (aborted_) return;
        error_code ec;
        lowest().shutdown(http::tcp::socket::shutdown_send, ec);
    }

    // Acts on the TCP socket beneath TLS: both directions are shut down and its pending operations
    // cancelled.
    void abort() override {
        if (aborted_) return;
        aborted_ = true;
        error_code ec;
        lowest().shutdown(http::tcp::socket::shutdown_both, ec);
        lowest().cancel(ec);
    }

    void close() override {
        aborted_ = true;
        error_code ec;
        lowest().close(ec);
    }

    http::tcp::endpoint peer() const override { return peer_; }

private:
    // The TCP socket under the TLS layer and beast's timeout layer.
    http::tcp::socket& lowest() { return boost::beast::get_lowest_layer(s_).socket(); }

    http::TlsStream s_;
    http::tcp::endpoint peer_;
    std::vector<asio::const_buffer> bufs_;
    bool aborted_ = false;
};

}  // namespace

// release_socket takes the socket out of the PlainStream, leaving that stream's timer behind.
std::unique_ptr<Transport> MakeTransport(http::AnyStream stream) {
    if (auto* plain = std::get_if<http::PlainStream>(&stream)) {
        // the bare socket: the stream's timer machinery is not used by the relay
        return std::make_unique<PlainTransport>(plain->release_socket());
    }
    return std::make_unique<TlsTransport>(std::move(std::get<http::TlsStream>(stream)));
}

}  // namespace orblat::relay
