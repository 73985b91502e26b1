/*
 * Starts argv with posix_spawnp in its own process group, with stdin from /dev/null and stdout and
 * stderr on two pipes. It then polls both pipes until each hits end of file or the output cap, or
 * until the deadline passes. On a timeout the whole group is killed. The child is reaped before
 * every return after a successful spawn.
 */
#include "core/program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace orblat {

namespace {

constexpr size_t kOutputLimit = 16 << 20;  // what a program may write before it is cut off

// Owns both ends of a pipe; closeEnd sets an end to -1 so that neither the destructor nor poll
// touches it again.
struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (int f : fd) {
            if (f >= 0) ::close(f);
        }
    }
    void closeEnd(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
};

}  // namespace

Result<ProgramOutput> RunProgram(const std::vector<std::string>& argv, std::chrono::seconds limit) {
    if (argv.empty()) return Error::New("running a program: nothing to run");
    Pipe out, err;
    // O_CLOEXEC keeps these ends out of the program; the dup2 copies on 1 and 2 do not carry the
    // flag.
    if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) {
        return Error::New("running " + argv[0] + ": " + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The caller's threads may block signals; the program starts with none
    // blocked and its own process group, so a timeout ends all of it.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp reports failure as its return value, not in errno.
    const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Error::New("running " + argv[0] + ": " + std::strerror(rc));
    // The parent's write ends must be closed, or the pipes never reach end of file.
    out.closeEnd(1);
    err.closeEnd(1);

    ProgramOutput result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timed_out = false;
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        // A pipe already closed has fd -1, which poll skips.
        pollfd p[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
        const int ready = ::poll(p, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[8192];
            const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            std::string& into = i == 0 ? result.out : result.err;
            // End of file, a read error, or output already past 16 MiB closes that pipe. The check
            // comes before appending, so a stream can end up to one 8 KiB read beyond the cap.
            if (n <= 0 || into.size() > kOutputLimit) {
                (i == 0 ? out : err).closeEnd(0);
                continue;
            }
            into.append(buf, static_cast<size_t>(n));
        }
    }
    // A negative pid signals the whole group the program leads, its children included.
    if (timed_out) ::kill(-pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) return Error::New("running " + argv[0] + ": it did not end within " + std::to_string(limit.count()) + " seconds");
    // A program ended by SIGTERM (15) reports 143.
    result.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return result;
}

}  // namespace orblat
