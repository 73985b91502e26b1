#pragma once
// Runs the real program in a test: to completion with its output captured,
// or in the background with its log read line by line and a signal to stop it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orblat::testing {

inline std::string ServerBinary() {
    const char* dir = std::getenv("ORBLAT_BINARY_DIR");
    return std::string(dir ? dir : ".") + "/src/orblat-server";
}

struct Finished {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

namespace detail {
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd, int out_fd, int err_fd) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        setpgid(0, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

inline void drain(int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<size_t>(n));
}
}  // namespace detail

// Runs argv in cwd until it exits (at most `limit`), capturing both outputs.
inline Finished RunToEnd(const std::vector<std::string>& argv, const std::string& cwd,
                         std::chrono::seconds limit = std::chrono::seconds(60)) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    const pid_t pid = detail::spawn(argv, cwd, out[1], err[1]);
    close(out[1]);
    close(err[1]);
    Finished f;
    std::thread t([&] { detail::drain(err[0], f.err); });
    detail::drain(out[0], f.out);
    t.join();
    close(out[0]);
    close(err[0]);
    int st = 0;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(-pid, SIGKILL);
            waitpid(pid, &st, 0);
            return f;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    f.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return f;
}

// The program running in the background; its standard output (the log) is
// read line by line, its standard error kept.
class Background {
public:
    Background(const std::vector<std::string>& argv, const std::string& cwd) {
        int out[2];
        if (pipe(out) != 0) return;
        err_path_ = cwd + "/stderr.txt";
        const int err_fd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_ = detail::spawn(argv, cwd, out[1], err_fd);
        close(out[1]);
        close(err_fd);
        fd_ = out[0];
    }
    ~Background() {
        if (pid_ > 0 && !waited_) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Reads log lines until one contains `needle`; gives that line.
    std::optional<std::string> WaitFor(const std::string& needle,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (auto nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n')) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                log_ += line + "\n";
                if (line.find(needle) != std::string::npos) return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char b[4096];
            const ssize_t n = read(fd_, b, sizeof b);
            if (n <= 0) return std::nullopt;
            buf_.append(b, static_cast<size_t>(n));
        }
    }

    void Signal(int sig) { kill(pid_, sig); }

    // Waits for the exit; -1 when it did not exit normally in time.
    int Wait(std::chrono::seconds limit = std::chrono::seconds(40)) {
        int st = 0;
        const auto until = std::chrono::steady_clock::now() + limit;
        while (waitpid(pid_, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        waited_ = true;
        // keep what it logged on the way out
        char b[4096];
        ssize_t n;
        while ((n = read(fd_, b, sizeof b)) > 0) log_.append(b, static_cast<size_t>(n));
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    // Everything read so far (lines already passed by WaitFor, plus the rest after Wait).
    const std::string& log() const { return log_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    bool waited_ = false;
    std::string buf_;
    std::string log_;
    std::string err_path_;
};

// A port on 127.0.0.1 that was free a moment ago.
inline int FreeLoopbackPort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

}  // namespace orblat::testing
