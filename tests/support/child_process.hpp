#pragma once
// Helpers for tests that start real peers (SMTP servers, HTTP servers,
// proxies) as child processes on loopback, and for the files they need.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace orblat::testsupport {

// A child process in a process group of its own, so that whatever it forks
// is stopped with it. Its standard output is a pipe read by ReadLine; its
// standard error is the test's.
class ChildProcess {
public:
    // Starts argv[0] (a path) with the given arguments; null when it cannot.
    static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // One line of its output without the line end; none on end of output
    // or when nothing came within the time.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
    // Reads lines until one starts with `prefix`; gives the rest of that line.
    std::optional<std::string> WaitFor(const std::string& prefix, std::chrono::milliseconds timeout);

    pid_t pid() const { return pid_; }

private:
    ChildProcess(pid_t pid, int out_fd) : pid_(pid), out_fd_(out_fd) {}
    pid_t pid_;
    int out_fd_;
    std::string buffer_;
};

// A test certificate authority and a server certificate it signed, valid for
// localhost, 127.0.0.1, 127.0.0.2 and ::1 (made with the openssl program).
struct TestCerts {
    std::string ca;    // CA certificate, PEM
    std::string cert;  // server certificate, PEM
    std::string key;   // server key, PEM
};
std::optional<TestCerts> MakeTestCerts(const std::string& dir);

// Runs a shell command; true when it exited with status 0.
bool Shell(const std::string& command);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

// A TCP port on 127.0.0.1 that was free a moment ago (for programs that
// cannot be told to pick their own).
int FreePort();

// This folder (tests/support) in the source tree.
std::string SupportDir();

}  // namespace orblat::testsupport
