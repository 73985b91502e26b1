/*
 * Runs one browser terminal session as a coroutine. It checks the hello and the user's settings,
 * fills in the machine's saved login, has the machine connect back through OpenForward, logs in
 * over SSH on a TerminalThread, pins the host key and optionally stores the sealed login, then
 * opens a shell or the update command. Bytes then travel browser WebSocket, local socket pair,
 * RelayChannel on the thread, SSH channel, forwarded socket. A shared Live holds what both sides
 * must be able to end: the relay's control, the forwarded connection and the pair's thread end.
 * libssh objects are used and released only through the thread.
 */
#include "terminal/terminal_session.hpp"

#include <libssh/libssh.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "auth/vault.hpp"
#include "core/blocking.hpp"
#include "store/store.hpp"
#include "terminal/commands.hpp"
#include "terminal/forward_link.hpp"
#include "terminal/hello.hpp"
#include "terminal/ssh_client.hpp"
#include "terminal/terminal_thread.hpp"

namespace orblat::terminal {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// WebSocket close codes: 1000 is a normal closure, 1011 an internal error.
constexpr uint16_t kCloseNormal = 1000;
constexpr uint16_t kCloseInternal = 1011;
constexpr auto kNoteWait = std::chrono::seconds(5);
constexpr auto kLoginLimit = std::chrono::seconds(20);
constexpr size_t kShellPiece = 8192;
// The update reads half as much per piece because its LF to CR LF conversion can double the
// output.
constexpr size_t kUpdatePiece = 4096;

// When the close handshake fails, the connection is aborted instead.
asio::awaitable<void> closeWith(std::shared_ptr<WsConn> ws, uint16_t code) {
    auto ec = co_await ws->close(code, "");
    if (ec) ws->abort();
}

// A note, then a normal close; a browser that takes no note within 5
// seconds is cut off.
asio::awaitable<void> writeNote(std::shared_ptr<WsConn> ws, std::string_view message) {
    const std::string text = noteText(message);
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer guard(ex);
    guard.expires_after(kNoteWait);
    // The guard aborts only when it fires; cancelling it below completes it with
    // operation_aborted, which leaves the socket alone.
    guard.async_wait([ws](error_code ec) {
        if (!ec) ws->abort();
    });
    auto ec = co_await ws->write(false, asio::buffer(text));
    // The close is tried only after the note went out.
    if (!ec) ec = co_await ws->close(kCloseNormal, "");
    guard.cancel();
}

// What both sides of a running terminal share; torn down from either.
struct Live {
    RelayControl ctl;
    std::unique_ptr<ForwardConn> forward;
    int ssh_end = -1;  // the relay loop's end of the browser pair
    int wake = -1;
    // The forwarded connection is closed by its own destructor; only the pair's end and the
    // eventfd are closed here.
    ~Live() {
        if (ssh_end >= 0) ::close(ssh_end);
        if (wake >= 0) ::close(wake);
    }
    // Ends every blocking wait of the relay loop and of libssh. Sockets are
    // shut down, not closed, while the SSH thread may still hold them.
    void end() {
        ctl.stop = true;
        ctl.Wake();
        if (ssh_end >= 0) ::shutdown(ssh_end, SHUT_RDWR);
        if (forward) forward->Close();
    }
};

struct Opened {
    std::unique_ptr<SshChannel> ch;
    std::string note;  // why it failed, for the user
};

}  // namespace

asio::awaitable<void> RunTerminal(const TerminalDeps& d, std::shared_ptr<WsConn> browser, TerminalPeer peer,
                                  const http::StopSignal& stop) {
    auto ex = co_await asio::this_coro::executor;
    const store::Node& node = peer.node;
    // Shared, so the stop handler and the thread's job keep it alive as long as they may use it.
    auto live = std::make_shared<Live>();
    // The server's stop ends a terminal at once, wherever it is.
    auto stop_sub = stop.subscribe([ex, live, browser] {
        // Posted to the coroutine's executor, so Live and the browser socket are touched there and
        // not on the thread that signals the stop.
        asio::post(ex, [live, browser] {
            live->end();
            browser->abort();
        });
    });

    // 1. The hello, within its time limit.
    asio::steady_timer hello_timer(ex);
    hello_timer.expires_after(d.hello_wait);
    // If no hello arrives within d.hello_wait, the browser is closed with 1011; the cancel after
    // the read keeps that from happening once a message is in.
    hello_timer.async_wait([ex, browser](error_code ec) {
        if (!ec) asio::co_spawn(ex, closeWith(browser, kCloseInternal), asio::detached);
    });
    auto first = co_await browser->read();
    hello_timer.cancel();
    if (first.ec) co_return;

    auto parsed = ParseHello(first.data);
    // Any unreadable hello gets the same note as a missing user name.
    if (!parsed) {
        co_await writeNote(browser, "a user name is needed");
        co_return;
    }
    TermHello hello = std::move(*parsed);
    const bool update = hello.Action == "update";
    if (update && !peer.user.ShowUpdate) {
        co_await writeNote(browser, "updating from the dashboard is switched off in your settings");
        co_return;
    }
    if (!update && !peer.user.ShowTerminal) {
        co_await writeNote(browser, "the terminal is switched off in your settings");
        co_return;
    }

    // 2. The login: typed, or the machine's saved one.
    if (hello.User.empty()) hello.User = node.SSHUser;
    // The saved secret is used only when no password was typed and the user is the saved one:
    // typing "admin" while "pi" is saved uses no saved password.
    if (hello.Password.empty() && hello.User == node.SSHUser && !node.SSHSecret.empty()) {
        auto open = [&d, sealed = node.SSHSecret] { return d.vault.Open(sealed); };
        // The vault runs on the worker pool, off the I/O thread.
        auto plain = co_await RunBlocking(d.pool, std::move(open));
        if (!plain) {
            d.log.warn("terminal: the saved password could not be read", {{"node", node.ID}, {"err", plain.error()}});
            co_await writeNote(browser, "the saved password could not be read; enter it again");
            co_return;
        }
        hello.Password = std::move(*plain);
    }
    // Reached when the hello named no user and the machine has none saved.
    if (hello.User.empty()) {
        co_await writeNote(browser, "a user name is needed");
        co_return;
    }

    // 3. The machine connects back to us.
    auto fwd = co_await OpenForward(d.forwards, d.hub, node.SegmentID, node.ID, d.forward_wait);
    // OpenForward's error texts are shown to the user as they are.
    if (!fwd) {
        co_await writeNote(browser, fwd.error().text());
        co_return;
    }
    live->forward = std::move(*fwd);

    // 4. SSH over it, on the terminal's own thread.
    TerminalThread thread;
    auto read_pin = [&d, id = node.ID] { return d.store.NodeHostKey(id); };
    // An empty pin means no host key has been seen for this machine.
    auto pin = co_await RunBlocking(d.pool, std::move(read_pin));
    if (!pin) {
        d.log.error("terminal: reading the host key pin", {{"node", node.ID}, {"err", pin.error()}});
        const std::string why = "could not open a session: " + pin.error().text();
        co_await writeNote(browser, why);
        co_return;
    }
    SshLogin login{hello.User, hello.Password, node.Name, *pin};
    // The stream's deadline: past it the forwarded connection is cut and
    // libssh's wait ends with it.
    asio::steady_timer login_timer(ex);
    // The timer and Connect's own timeout both use 20 seconds; closing the forwarded connection
    // ends a libssh wait that the timeout does not.
    login_timer.expires_after(kLoginLimit);
    login_timer.async_wait([live](error_code ec) {
        if (!ec && live->forward) live->forward->Close();
    });
    const int fwd_fd = live->forward->fd();
    // login is captured by reference; this coroutine waits for the run, so login outlives the
    // call.
    auto connect = [fwd_fd, &login] { return SshClient::Connect(fwd_fd, login, kLoginLimit); };
    auto client = co_await thread.run(std::move(connect));
    login_timer.cancel();
    if (!client) {
        d.log.info("terminal: login refused",
                   {{"node", node.ID}, {"name", node.Name}, {"user", hello.User}, {"from", peer.from}});
        const std::string why = sshFailure(client.error());
        co_await writeNote(browser, why);
        co_return;
    }
    // Shared, so the relay job and the release step can each hold the client.
    std::shared_ptr<SshClient> ssh(std::move(*client));

    // 5. What a good login leaves behind: the pin, and the login if asked.
    {
        // pinned is non-empty only when nothing was pinned before, so the first key seen is stored
        // and later logins are compared with it.
        auto keep = [&d, &hello, &node, pinned = pin->empty() ? ssh->HostKey() : std::string()] {
            if (!pinned.empty()) {
                if (auto e = d.store.PinNodeHostKey(node.ID, pinned)) {
                    d.log.warn("terminal: could not pin the host key", {{"node", node.ID}, {"err", e}});
                }
            }
            if (!hello.Remember) return 0;
            auto sealed = d.vault.Seal(hello.Password);
            if (!sealed) {
                d.log.warn("terminal: could not store the password", {{"node", node.ID}, {"err", sealed.error()}});
                return 0;
            }
            if (auto e = d.store.SetNodeCredentials(node.ID, hello.User, *sealed)) {
                d.log.warn("terminal: could not store the login", {{"node", node.ID}, {"err", e}});
            }
            return 0;
        };
        co_await RunBlocking(d.pool, std::move(keep));
    }
    // An empty action is logged as "shell".
    const std::string action = hello.Action.empty() ? std::string("shell") : hello.Action;
    d.log.info("terminal: session opened", {{"node", node.ID},
                                            {"name", node.Name},
                                            {"user", hello.User},
                                            {"action", action},
                                            {"from", peer.from}});

    // 6. A shell with a PTY, or the update's command.
    const TermSize size = sizeOf(hello);
    // Runs on the terminal's thread; any failure is returned as a note with no channel.
    auto open = [ssh, update, &hello, size]() -> Opened {
        Opened o;
        auto ch = SshChannel::Open(*ssh);
        if (!ch) {
            o.note = (update ? "the machine refused a session: " : "the machine refused a shell: ") + ch.error().text();
            return o;
        }
        if (update) {
            if (auto e = (*ch)->Exec(UpdateCommand(hello.User))) {
                o.note = "the machine refused to run anything: " + e.text();
                return o;
            }
            // sudo reads the password from standard input; root needs none.
            if (hello.User != "root") {
                // The password goes to the command's standard input as one line, and the EOF after
                // it ends that input.
                const std::string line = hello.Password + "\n";
                ssh_channel_write((*ch)->raw(), line.data(), static_cast<uint32_t>(line.size()));
            }
            ssh_channel_send_eof((*ch)->raw());
        } else {
            if (auto e = (*ch)->RequestPty(size.cols, size.rows)) {
                o.note = "the machine refused a terminal: " + e.text();
                return o;
            }
            if (auto e = (*ch)->Shell()) {
                o.note = "the machine refused a shell: " + e.text();
                return o;
            }
        }
        o.ch = std::move(*ch);
        return o;
    };
    auto opened = co_await thread.run(std::move(open));
    // channel is null whenever a note was set.
    std::shared_ptr<SshChannel> channel(std::move(opened.ch));

    std::string note = std::move(opened.note);
    std::optional<LocalSocket> browser_end;
    if (channel) {
        // The first socket goes to the relay loop, the second to asio for the browser's side; the
        // small buffers let the writer wait rather than queue data.
        auto pair = SmallSocketPair();
        const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // Whatever part was made is closed here, because Live does not own it yet.
        if (!pair || wake < 0) {
            if (pair) {
                ::close(pair->first);
                ::close(pair->second);
            }
            if (wake >= 0) ::close(wake);
            note = "could not open a session: the server is out of resources";
        } else {
            live->ssh_end = pair->first;
            live->wake = wake;
            live->ctl.wake_fd = wake;
            browser_end.emplace(ex);
            error_code ec;
            browser_end->assign(asio::local::stream_protocol(), pair->second, ec);
            // Only the browser's socket is closed here; the pair's first end and the eventfd are
            // already Live's to close.
            if (ec) {
                ::close(pair->second);
                note = "could not open a session: " + ec.message();
            }
        }
    }

    if (!note.empty()) {
        co_await writeNote(browser, note);
    } else {
        // 7. The relay: three tasks, the first to end ends the others.
        auto out = [&]() -> asio::awaitable<void> {
            // Twice 4096 bytes, because a 4096-byte piece made of LFs becomes 8192 bytes after
            // conversion.
            std::vector<char> buf(update ? kUpdatePiece * 2 : kShellPiece);
            for (;;) {
                auto [ec, n] = co_await browser_end->async_read_some(asio::buffer(buf), kTuple);
                if (ec) break;
                // A non-empty error code from the write ends the loop.
                if (co_await browser->write(true, asio::buffer(buf.data(), n))) break;
            }
            // Ending Live stops the relay loop; closing the browser ends the pending read in the
            // input task.
            live->end();
            auto ec = co_await browser->close(kCloseNormal, "");
            if (ec) browser->abort();
        };
        auto in = [&]() -> asio::awaitable<void> {
            for (;;) {
                auto m = co_await browser->read();
                if (m.ec) break;
                // An update takes no input: messages are read only to see the browser leave.
                if (update) continue;
                if (!m.text) {
                    // Keystrokes are written whole; with the small send buffer this waits while
                    // the relay loop is not reading.
                    auto [wec, wn] = co_await asio::async_write(*browser_end, asio::buffer(m.data), kTuple);
                    if (wec) break;
                    continue;
                }
                auto r = ParseHello(m.data);
                // Text messages other than a valid resize are ignored.
                if (!r || r->Type != "resize") continue;
                // The fallback is the opening size, so a resize of 2000 columns by 50 rows keeps
                // the opening column count and sets 50 rows.
                const TermSize s = sizeOf(*r, size);
                live->ctl.resize = (static_cast<uint32_t>(s.cols) << 16) | static_cast<uint32_t>(s.rows);
                live->ctl.Wake();
            }
            live->end();
            error_code ignored;
            // Shutting the socket ends the output task's read.
            browser_end->shutdown(LocalSocket::shutdown_both, ignored);
        };
        auto relay = [&]() -> asio::awaitable<void> {
            const int fd = live->ssh_end;
            // Only the update has a time limit; a shell runs until one side ends.
            const auto limit = update ? d.update_limit : std::chrono::steady_clock::duration::zero();
            // The job holds its own shared pointers, so the client, the channel and Live stay
            // alive while it runs.
            auto job = [ssh, channel, fd, live, update, limit] {
                RelayChannel(*ssh, *channel, fd, live->ctl, update, update ? kUpdatePiece : kShellPiece, limit);
                // The browser's side reads the end of the output here.
                ::shutdown(fd, SHUT_RDWR);
                return 0;
            };
            co_await thread.run(std::move(job));
        };
        using namespace asio::experimental::awaitable_operators;
        // Waits for all three tasks. Each ends the others through Live or a socket: the relay's
        // shutdown ends the output task's read, and that task's end() and close end both the relay
        // and the input task.
        co_await (out() && in() && relay());
    }

    // Reached on every path, including those that stopped with a note before the relay was set up.
    live->end();
    // The channel is freed before the client it refers to, on the same thread that used them.
    auto release = [ssh = std::move(ssh), channel = std::move(channel)]() mutable {
        channel.reset();
        ssh.reset();
        return 0;
    };
    co_await thread.run(std::move(release));
    d.log.info("terminal: session closed", {{"node", node.ID}, {"name", node.Name}, {"user", hello.User}});
}

}  // namespace orblat::terminal
