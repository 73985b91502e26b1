/*
 * Drives libssh over a socket that is already connected: Connect works on a duplicate of the
 * descriptor, handshakes, compares the host key's SHA-256 fingerprint with any pin and logs in.
 * SshChannel then opens a session channel on that client and asks for a PTY and a shell, or runs
 * one command. RelayChannel loops on the open channel, passing its output to the browser's socket
 * and the browser's bytes back. It sleeps in poll on the SSH descriptor, the browser socket and an
 * eventfd that RelayControl::Wake writes. Each SshChannel keeps a reference to its client, so the
 * client must outlive it.
 */
#include "terminal/ssh_client.hpp"

#include <libssh/libssh.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/strings.hpp"

namespace orblat::terminal {

namespace {

// libssh may report no text; the fixed phrase keeps the message from ending in a bare colon.
Error sshError(ssh_session s, std::string_view what) {
    std::string text(ssh_get_error(s));
    if (text.empty()) text = "the connection ended";
    return Error::New(std::string(what) + ": " + text);
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The key and the raw hash are freed as soon as they are used, on every path, and the fingerprint
// text is copied into a std::string before libssh's buffer is freed.
Result<std::string> hostKeyOf(ssh_session s) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s, &key) != SSH_OK) return sshError(s, "reading the host key");
    unsigned char* hash = nullptr;
    size_t len = 0;
    const int rc = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len);
    ssh_key_free(key);
    if (rc != 0) return Error::New("hashing the host key failed");
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
    ssh_clean_pubkey_hash(&hash);
    if (!text) return Error::New("hashing the host key failed");
    std::string out(text);
    ssh_string_free_char(text);
    return out;
}

// Password first, then keyboard-interactive with the password as every answer.
Error authenticate(ssh_session s, const std::string& password) {
    // Only SSH_AUTH_ERROR stops here; a denied or partial answer moves on to keyboard-interactive.
    int rc = ssh_userauth_password(s, nullptr, password.c_str());
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR) return sshError(s, "ssh");
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    // A server may ask several rounds; each is answered the same way.
    for (int round = 0; rc == SSH_AUTH_INFO && round < 8; ++round) {
        const int n = ssh_userauth_kbdint_getnprompts(s);
        for (int i = 0; i < n; ++i) {
            if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), password.c_str()) < 0) {
                return sshError(s, "ssh");
            }
        }
        rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    }
    if (rc == SSH_AUTH_SUCCESS) return {};
    // A denied request counts as a refusal, not a failure: it gets the fixed "unable to
    // authenticate" text that sshFailure looks for.
    if (rc == SSH_AUTH_ERROR && ssh_get_error_code(s) != SSH_REQUEST_DENIED) return sshError(s, "ssh");
    return Error::New("ssh: unable to authenticate, attempted methods [password keyboard-interactive]");
}

// Repeats after partial sends and after EINTR; MSG_NOSIGNAL makes a closed peer give an error
// rather than SIGPIPE. Any other error, including would-block on a non-blocking socket, returns
// false.
bool sendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The same partial-write loop for a libssh channel; a negative return ends it with false.
bool writeChannel(ssh_channel c, const char* p, size_t n) {
    while (n > 0) {
        const int w = ssh_channel_write(c, p, static_cast<uint32_t>(n));
        if (w < 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

// Adds 1 to the eventfd's counter, which makes it readable and ends RelayChannel's poll. Without
// an eventfd it does nothing, and the write's result is discarded.
void RelayControl::Wake() const {
    if (wake_fd < 0) return;
    const uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
}

Result<std::unique_ptr<SshClient>> SshClient::Connect(int fd, const SshLogin& login, std::chrono::seconds limit) {
    ssh_session s = ssh_new();
    if (!s) return Error::New("ssh: out of memory");
    // The client owns the session from here, so every early return below disconnects and frees it
    // through ~SshClient.
    std::unique_ptr<SshClient> client(new SshClient(s));
    // libssh closes the descriptor it is given: it gets a copy of its own.
    socket_t copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return Error::New("ssh: no descriptor for the connection");
    // Once it is set, the duplicate belongs to the session; only a failed set leaves it for this
    // code to close.
    if (ssh_options_set(s, SSH_OPTIONS_FD, &copy) != SSH_OK) {
        ::close(copy);
        return sshError(s, "ssh");
    }
    bool no = false;
    long seconds = static_cast<long>(limit.count());
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);  // no ~/.ssh/config of the server's account
    // An empty host name is replaced by "machine".
    ssh_options_set(s, SSH_OPTIONS_HOST, (login.host.empty() ? std::string("machine") : login.host).c_str());
    ssh_options_set(s, SSH_OPTIONS_USER, login.user.c_str());
    // SSH_OPTIONS_TIMEOUT takes a long count of seconds: a limit of 20 s is passed as 20.
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &seconds);
    if (ssh_connect(s) != SSH_OK) return sshError(s, "ssh: handshake failed");
    auto key = hostKeyOf(s);
    if (!key) return key.error().wrap("ssh: handshake failed");
    // An empty pin accepts whatever key the machine shows; the caller pins HostKey() after a good
    // login.
    if (!login.pinned.empty() && *key != login.pinned) {
        return Error::New("ssh: handshake failed: the machine's host key has changed (" + login.pinned +
                          " was pinned, the machine showed " + *key + ")");
    }
    client->host_key_ = *key;
    // The host key is recorded before authentication, so it is set on every client that Connect
    // returns.
    if (auto e = authenticate(s, login.password)) return e;
    return client;
}

SshClient::~SshClient() {
    if (session_) {
        ssh_disconnect(session_);
        ssh_free(session_);
    }
}

// Compares lower-cased text. Authenticate's own refusal, or any "permission denied", becomes the
// wrong-login message; text containing "refused: " becomes the no-server message. Anything else
// keeps its original wording after the prefix.
std::string sshFailure(const Error& err) {
    const std::string text = lower(err.text());
    if (text.find("unable to authenticate") != std::string::npos || text.find("permission denied") != std::string::npos) {
        return "the machine refused this user name or password";
    }
    if (text.find("refused: ") != std::string::npos) return "no SSH server answered on that machine";
    return "could not open a session: " + err.text();
}

Result<std::unique_ptr<SshChannel>> SshChannel::Open(SshClient& client) {
    ssh_channel ch = ssh_channel_new(client.session());
    if (!ch) return sshError(client.session(), "ssh");
    // The wrapper exists before the open, so a failed open still frees the channel in ~SshChannel.
    std::unique_ptr<SshChannel> out(new SshChannel(client, ch));
    if (ssh_channel_open_session(ch) != SSH_OK) return sshError(client.session(), "ssh: open session");
    return out;
}

SshChannel::~SshChannel() {
    // A channel whose open failed is only freed, never closed.
    if (ssh_channel_is_open(ch_)) ssh_channel_close(ch_);
    ssh_channel_free(ch_);
}

Error SshChannel::RequestPty(int cols, int rows) {
    if (ssh_channel_request_pty_size(ch_, "xterm-256color", cols, rows) != SSH_OK) {
        return sshError(client_.session(), "ssh: pty");
    }
    return {};
}

Error SshChannel::Shell() {
    if (ssh_channel_request_shell(ch_) != SSH_OK) return sshError(client_.session(), "ssh: shell");
    return {};
}

Error SshChannel::Exec(const std::string& command) {
    if (ssh_channel_request_exec(ch_, command.c_str()) != SSH_OK) return sshError(client_.session(), "ssh: exec");
    return {};
}

void RelayChannel(SshClient& client, SshChannel& ch, int browser_fd, RelayControl& ctl, bool crlf, size_t piece,
                  std::chrono::steady_clock::duration limit) {
    using clock = std::chrono::steady_clock;
    ssh_session s = client.session();
    ssh_channel c = ch.raw();
    const int ssh_fd = ssh_get_fd(s);
    // A zero or negative limit means no deadline.
    const auto deadline = limit.count() > 0 ? clock::now() + limit : clock::time_point::max();
    std::vector<char> buf(piece);
    std::string converted;
    bool hung_up = false;

    const auto applyResize = [&] {
        // exchange(0) takes a pending size and clears it, so each size is applied once; in crlf
        // mode there is no PTY and the size is dropped. Example: 120 columns by 40 rows arrive as
        // 0x00780028, giving 0x78 = 120 and 0x28 = 40.
        if (const uint32_t r = ctl.resize.exchange(0); r != 0 && !crlf) {
            ssh_channel_change_pty_size(c, static_cast<int>(r >> 16), static_cast<int>(r & 0xFFFF));
        }
    };
    // Each pass first drains what libssh already holds, output then error stream, and only checks
    // for the end and polls once both give nothing. That order passes on everything that arrived
    // before an EOF or a hang-up.
    for (;;) {
        if (ctl.stop.load()) return;
        bool any = false;
        for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
            const int n = ssh_channel_read_nonblocking(c, buf.data(), static_cast<uint32_t>(buf.size()), is_stderr);
            if (n == SSH_ERROR) return;
            if (n <= 0) continue;  // nothing now, or this stream has ended
            any = true;
            const char* p = buf.data();
            size_t len = static_cast<size_t>(n);
            if (crlf) {
                // The browser's terminal has no line discipline for a command without a PTY.
                converted.clear();
                for (size_t i = 0; i < len; ++i) {
                    // "a\nb" becomes "a\r\nb", so one piece of n bytes can grow to at most 2n.
                    if (p[i] == '\n') converted.push_back('\r');
                    converted.push_back(p[i]);
                }
                p = converted.data();
                len = converted.size();
            }
            // Blocks while the browser does not read: the SSH window then
            // fills and the machine's side waits.
            if (!sendAll(browser_fd, p, len)) return;
        }
        if (any) continue;
        // hung_up was set from POLLHUP in an earlier pass; reaching this line means the drain
        // since then found nothing.
        if (hung_up) return;  // everything that arrived before the end has been passed on
        if (ssh_channel_is_eof(c) || ssh_channel_is_closed(c) || !ssh_is_connected(s)) return;

        applyResize();

        int timeout = -1;
        if (deadline != clock::time_point::max()) {
            // Waits are capped at 60,000 ms; the next pass recomputes what is left, so a limit
            // longer than a minute is reached through several waits.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            if (left <= 0) return;
            timeout = static_cast<int>(std::min<long long>(left, 60'000));
        }
        pollfd fds[3] = {{ssh_fd, POLLIN, 0}, {browser_fd, POLLIN, 0}, {ctl.wake_fd, POLLIN, 0}};
        // Without an eventfd only the SSH and browser entries are polled.
        const int ready = ::poll(fds, ctl.wake_fd >= 0 ? 3 : 2, timeout);
        if (ready < 0 && errno != EINTR) return;
        // A timeout or EINTR goes back to the top, where stop, the channel state and the deadline
        // are checked again.
        if (ready <= 0) continue;
        // A resize sent before these keystrokes reaches the shell before them.
        applyResize();
        if (fds[1].revents != 0) {
            // Zero means the other end shut down. In crlf mode the bytes read are dropped, so the
            // browser's side is only watched for its end.
            const ssize_t n = ::recv(browser_fd, buf.data(), buf.size(), 0);
            if (n <= 0) return;  // the browser's side has ended
            if (!crlf && !writeChannel(c, buf.data(), static_cast<size_t>(n))) return;
        }
        // Reading the eventfd resets its counter; left unread, every later poll would return at
        // once.
        if (ctl.wake_fd >= 0 && fds[2].revents != 0) {
            uint64_t v;
            (void)!::read(ctl.wake_fd, &v, sizeof v);
        }
        // A hang-up does not end the loop straight away: the next pass drains what libssh still
        // holds first.
        if (fds[0].revents & (POLLERR | POLLNVAL)) return;
        if (fds[0].revents & POLLHUP) hung_up = true;
    }
}

}  // namespace orblat::terminal
