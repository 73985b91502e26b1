/*
 * Runs a program as a child in its own process group with its stdout on a pipe, reads that output
 * line by line, and shuts the group down on destruction. It also offers shell, file, free-port and
 * certificate helpers; MakeTestCerts uses openssl to build a two-day CA and a localhost server
 * certificate signed by it.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orblat::testsupport {

// Returns null for an empty argv or when pipe or fork fails. An exec failure is not reported here:
// the child exits with 127 and the caller sees only end of file on the pipe.
std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv) {
    if (argv.empty()) return nullptr;
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the executed program. The dup2 copy on fd 1 does not
    // inherit that flag, so stdout survives execv.
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    std::vector<char*> cargs;
    for (const auto& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
    cargs.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return nullptr;
    }
    if (pid == 0) {
        // Parent and child both call setpgid, so the group exists whichever of them runs first;
        // the destructor's kill(-pid_) depends on it.
        setpgid(0, 0);
        dup2(fds[1], 1);
        execv(cargs[0], cargs.data());
        _exit(127);
    }
    setpgid(pid, pid);
    close(fds[1]);
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, fds[0]));
}

// Sends SIGTERM to the group and to the child, then polls up to 100 times, 20 ms apart, about two
// seconds in all. Once the child is reaped, the rest of the group gets SIGKILL; if the child never
// exits, both get SIGKILL and a blocking wait.
ChildProcess::~ChildProcess() {
    kill(-pid_, SIGTERM);
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            kill(-pid_, SIGKILL);  // whatever it left behind
            close(out_fd_);
            return;
        }
        usleep(20000);
    }
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(out_fd_);
}

// A complete line already in buffer_ is returned at once without its newline. Otherwise the call
// waits only until the deadline, and returns nullopt on timeout, poll failure, end of file or read
// error. Partial data stays in buffer_ for the next call, and text after the final newline at end
// of file is never returned.
std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buf[4096];
        const ssize_t n = read(out_fd_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

// Lines without the prefix are dropped. One deadline covers the whole search, and the text after
// the prefix is returned, so prefix "port " on the line "port 8443" gives "8443".
std::optional<std::string> ChildProcess::WaitFor(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto line = ReadLine(left);
        if (!line) return std::nullopt;
        if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
    }
}

// True only when std::system returns 0.
bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// A missing or unreadable file gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The directory must already exist. The three openssl steps chained with && stop at the first
// failure, their output is discarded, and any failure yields nullopt. The extension file gives the
// server certificate localhost and the loopback addresses as names.
std::optional<TestCerts> MakeTestCerts(const std::string& dir) {
    TestCerts c{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
    WriteFile(dir + "/ext.cnf",
              "basicConstraints=CA:FALSE\n"
              "keyUsage=digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\n"
              "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.2,IP:::1\n");
    const std::string q = " >/dev/null 2>&1";
    const bool ok =
        Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=orblat-test-ca"
              " -keyout " + dir + "/ca.key -out " + c.ca + q) &&
        Shell("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -keyout " + c.key +
              " -out " + dir + "/server.csr" + q) &&
        Shell("openssl x509 -req -in " + dir + "/server.csr -CA " + c.ca + " -CAkey " + dir +
              "/ca.key -CAcreateserial -days 2 -extfile " + dir + "/ext.cnf -out " + c.cert + q);
    if (!ok) return std::nullopt;
    return c;
}

// Binding port 0 on loopback lets the kernel choose a port, which getsockname reads back before
// the socket is closed. The result is 0 if socket, bind or getsockname fails.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

// The directory is fixed when this file is compiled, from the ORBLAT_TEST_SUPPORT_DIR macro.
std::string SupportDir() { return ORBLAT_TEST_SUPPORT_DIR; }

}  // namespace orblat::testsupport
