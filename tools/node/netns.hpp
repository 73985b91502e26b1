#pragma once
// A named network namespace (the kind `ip netns add` makes, /run/netns/NAME)
// that the client puts its TAP device into. The client's own connections to
// the server stay in the namespace it was started in: work that must happen
// inside the named one runs on a short-lived thread that entered it, since a
// network namespace belongs to a thread, not to the process.

#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "core/result.hpp"

namespace orblat::node {

class Netns {
public:
    // NAME must be a plain name, not a path.
    static Result<std::shared_ptr<Netns>> Open(const std::string& name);
    ~Netns();
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;

    const std::string& name() const { return name_; }
    int fd() const { return fd_; }

    // Runs `fn` on a thread inside the namespace and waits for it.
    Error Run(const std::function<Error()>& fn) const;

private:
    Netns(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
    std::string name_;
    int fd_;
};

// `fn` inside `ns`, or right here when there is none.
Error RunIn(const Netns* ns, const std::function<Error()>& fn);

// A socket made inside `ns` (or here): it stays bound to that namespace
// wherever it is used afterwards.
Result<int> SocketIn(const Netns* ns, int domain, int type);

// Moves the network device `ifname` of the caller's namespace into `ns`
// (rtnetlink, the equivalent of `ip link set dev IF netns NS`).
Error MoveLink(const std::string& ifname, const Netns& ns);

}  // namespace orblat::node
