#pragma once
// The SSH client of remote access, over a connected socket that a forwarded
// connection provides. libssh is blocking here: every call of this file runs
// on the terminal's own thread (see terminal_thread.hpp), never on an I/O
// thread nor on the worker pool.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "core/result.hpp"

struct ssh_session_struct;
struct ssh_channel_struct;

namespace orblat::terminal {

struct SshLogin {
    std::string user;
    std::string password;
    std::string host;    // the machine's name, for messages
    std::string pinned;  // the host key's fingerprint seen before; empty: none yet
};

class SshClient {
public:
    // The handshake and the login over `fd` (not taken: the client works on
    // a copy of the descriptor). The host key must match `login.pinned`
    // when one is pinned; password first, then keyboard-interactive
    // answering every question with the password.
    static Result<std::unique_ptr<SshClient>> Connect(int fd, const SshLogin& login, std::chrono::seconds limit);
    ~SshClient();
    SshClient(const SshClient&) = delete;
    SshClient& operator=(const SshClient&) = delete;

    // "SHA256:" and the unpadded base64 of the host key's SHA-256 digest.
    const std::string& HostKey() const { return host_key_; }
    ssh_session_struct* session() const { return session_; }

private:
    explicit SshClient(ssh_session_struct* s) : session_(s) {}
    ssh_session_struct* session_;
    std::string host_key_;
};

// What the user reads for a failed login.
std::string sshFailure(const Error& err);

// A channel for one shell or one command, closed and freed with the object.
class SshChannel {
public:
    static Result<std::unique_ptr<SshChannel>> Open(SshClient& client);
    ~SshChannel();
    SshChannel(const SshChannel&) = delete;
    SshChannel& operator=(const SshChannel&) = delete;

    Error RequestPty(int cols, int rows);
    Error Shell();
    Error Exec(const std::string& command);
    ssh_channel_struct* raw() const { return ch_; }

private:
    SshChannel(SshClient& client, ssh_channel_struct* ch) : client_(client), ch_(ch) {}
    SshClient& client_;
    ssh_channel_struct* ch_;
};

// Shared between the browser's side and the relay loop.
struct RelayControl {
    std::atomic<bool> stop{false};
    // A requested window size, (cols << 16 | rows); 0: none pending.
    std::atomic<uint32_t> resize{0};
    int wake_fd = -1;  // an eventfd; written to wake the loop
    void Wake() const;
};

// Copies the channel's output and error streams to `browser_fd` and
// `browser_fd`'s bytes to the channel's input, applies resizes, until the
// channel ends, `browser_fd` ends or `ctl.stop`. With `crlf`, every LF of the
// output becomes CR LF and nothing is read for the channel (the update).
// Pieces are at most `piece` bytes. Ends by itself after `limit` (zero: never).
void RelayChannel(SshClient& client, SshChannel& ch, int browser_fd, RelayControl& ctl, bool crlf, size_t piece,
                  std::chrono::steady_clock::duration limit);

}  // namespace orblat::terminal
