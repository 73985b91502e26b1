/*
 * Opens a TCP connection within a deadline and then carries bytes either straight over the
 * non-blocking socket or through OpenSSL over two memory BIOs. Dial resolves the name on a
 * detached thread, tries each address in turn and wraps the first socket that connects.
 * SetDeadline sets the one time limit that waitFor applies to every later poll. StartTLS comes
 * after Dial and before any encrypted traffic; from then on Write and fill go through tlsCall,
 * which drives OpenSSL, flushes its output with sendRaw and feeds it socket input from recvRaw.
 * ReadLine consumes in_, which fill grows and StartTLS empties.
 */
#include "mail/connection.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace orblat::mail {

namespace {

// Joins the label, a colon and the system's text for err, so the error names the call that failed.
Error sysError(const char* what, int err) { return Error::New(std::string(what) + ": " + std::strerror(err)); }

// Built once on first use; a reset, a broken pipe, a zero-byte read and a TLS close all report
// this same wording.
const Error& closedError() {
    static const Error e = Error::New("the mail server closed the connection");
    return e;
}

// True when host parses as an IPv4 or IPv6 address; buf only receives the parsed bytes, and 16
// bytes holds an IPv6 address.
bool isIPLiteral(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Rounds up, so a deadline 0.2 ms away gives poll 1 ms rather than 0; a past deadline gives 0,
// which makes poll return at once. The cap of 1000000 ms keeps the count within int, so with the
// default deadline of time_point::max() a single wait ends after at most 1000 seconds.
int msLeft(Connection::Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Connection::Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// Connects one socket to one address, without blocking past the deadline.
Result<int> connectOne(const addrinfo* ai, Connection::Clock::time_point deadline, bool& timed_out) {
    // Non-blocking from the start, so connect returns EINPROGRESS instead of blocking past the
    // deadline.
    const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) return sysError("socket", errno);
    // Zero means the connection completed at once.
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
        const int err = errno;
        close(fd);
        return sysError("connect", err);
    }
    // A non-blocking connect ends by making the socket writable, on success and on failure alike;
    // SO_ERROR below tells which.
    pollfd p{fd, POLLOUT, 0};
    int r;
    // After EINTR the retry recomputes the time left from the deadline, so interruptions do not
    // extend it.
    do {
        r = poll(&p, 1, msLeft(deadline));
    } while (r < 0 && errno == EINTR);
    // timed_out tells Dial to stop, since every address shares the deadline that has just run out.
    if (r == 0) {
        close(fd);
        timed_out = true;
        return Error::New("the connection timed out");
    }
    int err = 0;
    socklen_t len = sizeof err;
    // A failing poll reports its own errno under the "connect" label.
    if (r < 0) {
        err = errno;
    } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
    }
    if (err != 0) {
        close(fd);
        return sysError("connect", err);
    }
    return fd;
}

// getaddrinfo has no time limit of its own, so it runs on a thread of its
// own and the caller stops waiting at the deadline; a late answer is freed by
// that thread.
struct Lookup {
    std::mutex mu;  // guards all below
    std::condition_variable cv;
    bool done = false;
    // Set by the caller when its deadline passes first; from then on the thread, not the caller,
    // frees the list.
    bool abandoned = false;
    // getaddrinfo's return code; when nonzero, list is not used.
    int rc = 0;
    addrinfo* list = nullptr;
};

// Returns the getaddrinfo list, which the caller must free with freeaddrinfo. The shared_ptr keeps
// the Lookup alive for whichever of the caller and the thread finishes last.
Result<addrinfo*> resolve(const std::string& host, int port, Connection::Clock::time_point deadline) {
    auto lookup = std::make_shared<Lookup>();
    try {
        // host and service are captured by value because the thread may outlive this call.
        std::thread([lookup, host, service = std::to_string(port)] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* list = nullptr;
            const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
            // The lock orders this check against the caller setting abandoned: either the caller
            // sees done and takes the list, or the thread sees abandoned and frees it, so the list
            // is freed exactly once.
            std::lock_guard lock(lookup->mu);
            if (lookup->abandoned) {
                if (rc == 0) freeaddrinfo(list);
            } else {
                lookup->rc = rc;
                lookup->list = list;
            }
            lookup->done = true;
            lookup->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return Error::New(std::string("lookup ") + host + ": " + e.what());
    }
    std::unique_lock lock(lookup->mu);
    // With a predicate, wait_until returns false only when done is still false at the deadline.
    if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
        lookup->abandoned = true;
        return Error::New("lookup " + host + ": the name could not be resolved in time");
    }
    // gai_strerror gives the resolver's text for rc.
    if (lookup->rc != 0) return Error::New("lookup " + host + ": " + gai_strerror(lookup->rc));
    return lookup->list;
}

}  // namespace

// Tries the addresses in resolver order. A refused or unreachable address moves on to the next and
// keeps its error as the one to report, while a timeout ends the loop. For example, a name with a
// refusing IPv6 address and a working IPv4 address yields the IPv4 socket. The list is freed on
// every path after a successful lookup.
Result<std::unique_ptr<Connection>> Connection::Dial(const std::string& host, int port, Clock::time_point deadline) {
    auto resolved = resolve(host, port, deadline);
    if (!resolved) return resolved.error();
    addrinfo* list = *resolved;
    // Reported only when the resolver returns an empty list.
    Error last = Error::New("lookup " + host + ": no address");
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        bool timed_out = false;
        auto fd = connectOne(ai, deadline, timed_out);
        if (fd) {
            freeaddrinfo(list);
            // The constructor is private, so make_unique cannot reach it.
            return std::unique_ptr<Connection>(new Connection(*fd));
        }
        last = fd.error();
        if (timed_out) break;
    }
    freeaddrinfo(list);
    return last;
}

// SSL_shutdown only queues close_notify into net_out_; the loop passes it on with MSG_DONTWAIT and
// stops at the first send that would block or fail. SSL_free also frees both BIOs, which is why
// they are not freed here.
Connection::~Connection() {
    if (ssl_ != nullptr) {
        // A polite close_notify if the socket takes it at once; never wait.
        ERR_clear_error();
        SSL_shutdown(ssl_);
        char buf[1024];
        int n;
        while ((n = BIO_read(net_out_, buf, sizeof buf)) > 0) {
            if (send(fd_, buf, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) break;
        }
        SSL_free(ssl_);
    }
    // ctx_ can be set while ssl_ is null when StartTLS failed between the two allocations.
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    // fd_ always comes from a successful connectOne.
    close(fd_);
}

// Each later poll counts down to this deadline, so it bounds everything after the call, not each
// operation on its own.
void Connection::SetDeadline(Clock::time_point deadline, std::string timeout_text) {
    deadline_ = deadline;
    timeout_text_ = std::move(timeout_text);
}

// revents is not examined: an error or hangup also wakes poll, and the next send or recv then
// reports it. A timeout yields timeout_text_.
Error Connection::waitFor(short events) {
    while (true) {
        pollfd p{fd_, events, 0};
        const int r = poll(&p, 1, msLeft(deadline_));
        if (r > 0) return {};
        if (r == 0) return Error::New(timeout_text_);
        if (errno != EINTR) return sysError("poll", errno);
    }
}

// Loops until every byte is accepted, shrinking the view after partial sends. MSG_NOSIGNAL makes a
// closed peer give EPIPE rather than SIGPIPE.
Error Connection::sendRaw(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (Error e = waitFor(POLLOUT)) return e;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return closedError();
        return sysError("write", errno);
    }
    return {};
}

// Returns at the first successful recv, which may hold fewer than len bytes; 0 means the peer
// closed its side.
Result<size_t> Connection::recvRaw(char* buf, size_t len) {
    while (true) {
        const ssize_t n = recv(fd_, buf, len, 0);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (Error e = waitFor(POLLIN)) return e;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == ECONNRESET) return closedError();
        return sysError("read", errno);
    }
}

// Moves everything OpenSSL wrote into net_out_ to the socket in pieces of up to 16 KiB; BIO_read
// returns 0 or less once the buffer is empty.
Error Connection::flushTls() {
    char buf[16384];
    int n;
    while ((n = BIO_read(net_out_, buf, sizeof buf)) > 0) {
        if (Error e = sendRaw(std::string_view(buf, static_cast<size_t>(n)))) return e;
    }
    return {};
}

// A rejected certificate is reported first because it explains a failed handshake best; next comes
// the earliest queued OpenSSL error, and last a generic message naming what.
Error Connection::tlsError(const char* what) {
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
        return Error::New(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify));
    }
    // ERR_get_error takes the earliest error; clearing drops the rest so they cannot show up in
    // later calls.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code != 0) {
        const char* reason = ERR_reason_error_string(code);
        return Error::New(std::string("tls: ") + (reason ? reason : "error " + std::to_string(code)));
    }
    return Error::New(std::string("tls: ") + what + " failed");
}

// Repeats op until OpenSSL completes it and returns op's positive result, such as the bytes read
// or written. Each round first flushes whatever OpenSSL produced, then on WANT_READ reads once
// from the socket into net_in_ and retries. Clearing the error queue first makes SSL_get_error
// reflect only this call.
template <class Op>
Result<int> Connection::tlsCall(Op op) {
    while (true) {
        ERR_clear_error();
        const int r = op();
        // A positive result means success for SSL_connect, SSL_read and SSL_write alike.
        const int err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        // Whatever OpenSSL produced (records, alerts) goes out before we wait.
        if (Error e = flushTls()) return e;
        switch (err) {
            case SSL_ERROR_NONE:
                return r;
            case SSL_ERROR_WANT_READ: {
                char buf[16384];
                auto n = recvRaw(buf, sizeof buf);
                if (!n) return n.error();
                // End of stream in the middle of a TLS exchange means the peer closed.
                if (*n == 0) return closedError();
                BIO_write(net_in_, buf, static_cast<int>(*n));
                break;
            }
            case SSL_ERROR_WANT_WRITE:
                break;  // the memory buffer has room again after the flush
            // The peer sent close_notify.
            case SSL_ERROR_ZERO_RETURN:
                return closedError();
            default:
                return tlsError("the exchange");
        }
    }
}

// Sets up a client context that requires TLS 1.2 or later and a verified peer, wires ssl_ to the
// two memory BIOs and runs the handshake within the current deadline.
Error Connection::StartTLS(const std::string& host, const std::string& extra_ca_file) {
    ERR_clear_error();
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) return Error::New("tls: cannot set up");
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // With SSL_VERIFY_PEER and no callback, a chain that fails against the loaded roots aborts the
    // handshake, and tlsError reports the verify result.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx_) != 1) return Error::New("tls: cannot load the system's roots");
    if (!extra_ca_file.empty() && SSL_CTX_load_verify_locations(ctx_, extra_ca_file.c_str(), nullptr) != 1) {
        return Error::New("tls: cannot load " + extra_ca_file);
    }
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr) return Error::New("tls: cannot set up");
    net_in_ = BIO_new(BIO_s_mem());
    net_out_ = BIO_new(BIO_s_mem());
    // An empty input buffer means "wait for more", not end of stream.
    BIO_set_mem_eof_return(net_in_, -1);
    // From here ssl_ owns both BIOs.
    SSL_set_bio(ssl_, net_in_, net_out_);
    // An IP literal is matched against the certificate's IP addresses and not sent as SNI, which
    // carries only host names; a name goes into both SNI and the host-name check.
    if (isIPLiteral(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl_, host.c_str());
        SSL_set1_host(ssl_, host.c_str());
    }
    // Bytes already read in clear belong to the plain dialogue; after
    // STARTTLS there must be none.
    in_.clear();
    auto r = tlsCall([this] { return SSL_connect(ssl_); });
    if (!r) return r.error();
    return {};
}

// Plain connections send directly. Under TLS the data goes in pieces of at most 16384 bytes, one
// record's worth of plaintext; for example 40000 bytes go as 16384, 16384 and 7232.
Error Connection::Write(std::string_view data) {
    if (ssl_ == nullptr) return sendRaw(data);
    while (!data.empty()) {
        const int chunk = data.size() > 16384 ? 16384 : static_cast<int>(data.size());
        auto n = tlsCall([&] { return SSL_write(ssl_, data.data(), chunk); });
        if (!n) return n.error();
        data.remove_prefix(static_cast<size_t>(*n));
    }
    return {};
}

// Appends at least one byte to in_ or returns an error. Under TLS the peer's close arrives as an
// error from tlsCall, so only the plain path checks for 0.
Error Connection::fill() {
    char buf[16384];
    if (ssl_ != nullptr) {
        auto n = tlsCall([&] { return SSL_read(ssl_, buf, sizeof buf); });
        if (!n) return n.error();
        in_.append(buf, static_cast<size_t>(*n));
        return {};
    }
    auto n = recvRaw(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return closedError();
    in_.append(buf, *n);
    return {};
}

// Each search resumes where the last one stopped, so buffered bytes are scanned once. A line ends
// at LF and one CR before it is dropped, so "250 OK\r\n" gives "250 OK"; bytes after the LF stay
// in in_. The length check runs only while no LF is buffered, so 5000 bytes without an LF fail
// when max_len is 4096.
Result<std::string> Connection::ReadLine(size_t max_len) {
    size_t searched = 0;
    while (true) {
        const size_t nl = in_.find('\n', searched);
        if (nl != std::string::npos) {
            size_t end = nl;
            if (end > 0 && in_[end - 1] == '\r') --end;
            std::string line = in_.substr(0, end);
            in_.erase(0, nl + 1);
            return line;
        }
        searched = in_.size();
        if (in_.size() > max_len) return Error::New("the mail server sent a line that is too long");
        if (Error e = fill()) return e;
    }
}

}  // namespace orblat::mail
