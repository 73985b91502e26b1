#include "control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

namespace orblat::node {

namespace {

constexpr size_t kLineLimit = 4096;
constexpr size_t kAnswerLimit = 1 << 20;
constexpr int kRequestMillis = 5000;  // a client that sends nothing is dropped after this

Result<sockaddr_un> addressOf(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return Error::New("the control socket's path is too long: " + path);
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Reads up to the first LF (or EOF) within the deadline.
std::optional<std::string> readLine(int fd, int millis, size_t limit) {
    std::string line;
    char buf[512];
    while (line.size() < limit) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, millis);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return line;
        line.append(buf, static_cast<size_t>(n));
        if (auto lf = line.find('\n'); lf != std::string::npos) return line.substr(0, lf);
    }
    return std::nullopt;
}

}  // namespace

Error ErrNotRunning() {
    static const Error e = Error::New("the orblat service is not running");
    return e;
}

Result<std::unique_ptr<ControlServer>> ControlServer::Start(const std::string& path, Handler handler) {
    auto addr = addressOf(path);
    if (!addr) return addr.error();
    // A live service answers a request; then this one must not take its socket.
    if (auto probe = ControlRequest(path, "ping"); probe) {
        return Error::New("another orblat service is running with this state directory");
    }
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::New(std::string("control socket: ") + std::strerror(errno));
    // Created with no access for others from the first moment.
    const mode_t old = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    ::umask(old);
    if (bound != 0 || ::listen(fd, 8) != 0) {
        const std::string why = std::strerror(errno);
        ::close(fd);
        return Error::New("control socket: " + path + ": " + why);
    }
    return std::unique_ptr<ControlServer>(new ControlServer(path, fd, std::move(handler)));
}

ControlServer::ControlServer(std::string path, int fd, Handler handler)
    : path_(std::move(path)), fd_(fd), handler_(std::move(handler)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { serve(); });
}

ControlServer::~ControlServer() {
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    for (int f : wake_) {
        if (f >= 0) ::close(f);
    }
    ::unlink(path_.c_str());
}

void ControlServer::serve() {
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int ready = ::poll(p, wake_[0] >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (p[1].revents & POLLIN)) return;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // The socket's mode already keeps others out; the peer's identity
        // makes sure of it.
        ucred cred{};
        socklen_t len = sizeof cred;
        const bool trusted = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                             (cred.uid == 0 || cred.uid == ::geteuid());
        if (trusted) {
            if (auto line = readLine(c, kRequestMillis, kLineLimit)) writeAll(c, handler_(*line) + "\n");
        }
        ::close(c);
    }
}

Result<std::string> ControlRequest(const std::string& path, const std::string& line) {
    auto addr = addressOf(path);
    if (!addr) return addr.error();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::New(std::string("control socket: ") + std::strerror(errno));
    std::unique_ptr<int, void (*)(int*)> guard(new int(fd), [](int* f) {
        ::close(*f);
        delete f;
    });
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        if (errno == ENOENT || errno == ECONNREFUSED) return ErrNotRunning();
        return Error::New("the orblat service cannot be asked: " + path + ": " + std::strerror(errno));
    }
    if (!writeAll(fd, line + "\n")) return Error::New("the orblat service cannot be asked: the request was not taken");
    // Stopping a network waits for its link to close: allow for that.
    auto answer = readLine(fd, 30000, kAnswerLimit);
    if (!answer) return Error::New("the orblat service did not answer");
    return *answer;
}

}  // namespace orblat::node
