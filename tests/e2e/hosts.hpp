#pragma once
// Test hosts made of network namespaces, and the programs the end-to-end
// tests run: what a test needs to put the node client on several "machines"
// of one computer, and to clean all of it up again.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orblat::e2e {

// Runs a command line of the test's own making (names it chose, never
// outside input) and gives its output, standard error included.
inline std::string RunCommand(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = ::pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

inline bool Succeeds(const std::string& command) {
    int status = 0;
    RunCommand(command, &status);
    return status == 0;
}

inline bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Why this machine cannot host namespaces with TAP devices; empty when it can.
inline std::string HostNetworkingMissing() {
    if (::geteuid() != 0) return "needs root to create TAP devices and network namespaces";
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return "cannot open /dev/net/tun: " + std::string(std::strerror(errno));
    ::close(fd);
    if (!Succeeds("command -v ip")) return "the ip program (iproute2) is not installed";
    const std::string probe = "orbprobe-" + std::to_string(::getpid());
    int status = 0;
    const std::string out = RunCommand("ip netns add " + probe, &status);
    if (status != 0) return "cannot create network namespaces: " + out;
    RunCommand("ip netns del " + probe);
    return {};
}

// Removes namespaces that earlier runs of these tests left behind when they
// were killed (named PREFIX-PID-N with a PID that is gone).
inline void RemoveStaleNamespaces(const std::string& prefix) {
    std::istringstream list(RunCommand("ip netns list"));
    std::string line;
    while (std::getline(list, line)) {
        const std::string name = line.substr(0, line.find(' '));
        if (name.rfind(prefix + "-", 0) != 0) continue;
        const std::string rest = name.substr(prefix.size() + 1);
        const pid_t pid = static_cast<pid_t>(std::atoi(rest.substr(0, rest.find('-')).c_str()));
        if (pid > 0 && !Alive(pid)) RunCommand("ip netns del " + name);
    }
}

// One network namespace with its loopback up; deleted with the object, and
// with it every device inside.
class TestHost {
public:
    explicit TestHost(const std::string& prefix) {
        static std::atomic<int> counter{0};
        name_ = prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        ok_ = Succeeds("ip netns add " + name_) && Succeeds("ip -n " + name_ + " link set lo up");
    }
    ~TestHost() { RunCommand("ip netns del " + name_); }
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    // A command run inside the namespace.
    std::string Exec(const std::string& command, int* status = nullptr) const {
        return RunCommand("ip netns exec " + name_ + " " + command, status);
    }
    // Runs `fn` on a thread that has entered the namespace.
    template <class F>
    bool Within(F fn) const {
        bool entered = false;
        std::thread t([&] {
            const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            entered = ::setns(fd, CLONE_NEWNET) == 0;
            ::close(fd);
            if (entered) fn();
        });
        t.join();
        return entered;
    }

private:
    std::string name_;
    bool ok_ = false;
};

// A program started by a test, its output going to a file that the test can
// read and show. Stopped (TERM, then KILL) with the object.
class Program {
public:
    Program(const std::vector<std::string>& argv, const std::string& log_path) : log_(log_path) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            const int null = ::open("/dev/null", O_RDONLY);
            if (null >= 0) ::dup2(null, 0);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Program() { Stop(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }

    // Waits for the program to end by itself; its exit status, or none.
    std::optional<int> Wait(std::chrono::milliseconds limit) {
        if (status_) return status_;
        const auto until = std::chrono::steady_clock::now() + limit;
        do {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < until);
        return std::nullopt;
    }

    // SIGTERM, a grace period, then SIGKILL; the exit status.
    int Stop(std::chrono::milliseconds grace = std::chrono::seconds(15)) {
        if (pid_ <= 0) return -1;
        if (!status_) {
            ::kill(pid_, SIGTERM);
            if (!Wait(grace)) {
                ::kill(-pid_, SIGKILL);
                ::kill(pid_, SIGKILL);
                Wait(std::chrono::seconds(5));
            }
        }
        return status_.value_or(-1);
    }

    std::string Output() const {
        std::ifstream in(log_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Waits until the output holds `text`.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        do {
            if (Output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

private:
    pid_t pid_ = -1;
    std::string log_;
    std::optional<int> status_;
};

}  // namespace orblat::e2e
