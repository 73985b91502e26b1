#pragma once
// The running service's control socket: a Unix socket in the state root
// (mode 0600 inside a 0700 directory, so root's alone) through which the
// commands reach the service. One request per connection: a line of text
// ("status", "up ID", "down ID", "stop ID", "reload"), answered by one JSON
// value, then the connection ends.
//
// Threads: the server accepts and answers on a thread of its own, one
// request at a time; each request is small and answered at once.

#include <functional>
#include <string>
#include <thread>

#include "core/error.hpp"
#include "core/result.hpp"

namespace orblat::node {

// No service listens on the socket (no file, or nobody behind it).
Error ErrNotRunning();

class ControlServer {
public:
    using Handler = std::function<std::string(const std::string& line)>;

    // Binds the socket (replacing one a dead service left) and starts answering.
    static Result<std::unique_ptr<ControlServer>> Start(const std::string& path, Handler handler);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

private:
    ControlServer(std::string path, int fd, Handler handler);
    void serve();

    std::string path_;
    int fd_;
    int wake_[2] = {-1, -1};  // a pipe that ends the accept loop
    Handler handler_;
    std::thread thread_;
};

// Sends one request and gives the answer; ErrNotRunning when no service listens.
Result<std::string> ControlRequest(const std::string& path, const std::string& line);

}  // namespace orblat::node
