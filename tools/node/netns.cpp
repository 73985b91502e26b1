/*
 * Opens named network namespaces under /run/netns as file descriptors and does work inside them.
 * Netns owns its descriptor from Open until its destructor closes it, and it is handed out only as
 * a shared_ptr. Run enters the namespace on a fresh thread and joins it, so the calling thread
 * keeps its own namespace and the change ends with that thread. RunIn and SocketIn build on Run,
 * and a null namespace makes them run the work on the caller's thread. MoveLink talks rtnetlink
 * directly, using the descriptor as the target.
 */
#include "netns.hpp"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace orblat::node {

namespace {

std::string errnoText(int e) { return std::strerror(e); }

}  // namespace

Result<std::shared_ptr<Netns>> Netns::Open(const std::string& name) {
    // The name becomes a path below /run/netns: nothing that could leave it.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        // Rejecting "/", "." and ".." keeps the path one level below /run/netns; an embedded NUL
        // would otherwise cut the path short at the open call.
        return Error::New("the network namespace name " + quote(name) + " is not usable");
    }
    const std::string path = "/run/netns/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::New("opening the network namespace " + quote(name) + ": " + errnoText(errno));
    // The constructor is private, so make_shared cannot reach it and the pointer is built from a
    // plain new.
    return std::shared_ptr<Netns>(new Netns(name, fd));
}

Netns::~Netns() { ::close(fd_); }

Error Netns::Run(const std::function<Error()>& fn) const {
    Error result;
    // Capturing by reference is sound because the thread is joined before `result` goes out of
    // scope.
    std::thread t([&] {
        // setns switches only this thread, so a failure here leaves `fn` uncalled and only
        // `result` reports it.
        if (::setns(fd_, CLONE_NEWNET) != 0) {
            result = Error::New("entering the network namespace " + quote(name_) + ": " + errnoText(errno));
            return;
        }
        result = fn();
    });
    t.join();
    return result;
}

Error RunIn(const Netns* ns, const std::function<Error()>& fn) { return ns ? ns->Run(fn) : fn(); }

Result<int> SocketIn(const Netns* ns, int domain, int type) {
    int fd = -1;
    auto err = RunIn(ns, [&]() -> Error {
        // A socket keeps the namespace it was made in, so the descriptor stays bound to `ns` after
        // the helper thread has exited; the caller owns and must close it.
        fd = ::socket(domain, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return Error::New(std::string("making a socket: ") + errnoText(errno));
        return {};
    });
    if (err) return err;
    return fd;
}

Error MoveLink(const std::string& ifname, const Netns& ns) {
    auto fail = [&](const std::string& why) {
        return Error::New("moving " + ifname + " into the network namespace " + quote(ns.name()) + ": " + why);
    };
    const unsigned index = ::if_nametoindex(ifname.c_str());
    // if_nametoindex returns 0 for an unknown name and sets errno.
    if (index == 0) return fail(errnoText(errno));

    // One route message: the header, the interface info, and room for the single IFLA_NET_NS_FD
    // attribute, which needs only 8 of the 64 bytes.
    struct {
        nlmsghdr hdr;
        ifinfomsg ifi;
        char attrs[64];
    } req{};
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    req.hdr.nlmsg_type = RTM_NEWLINK;
    req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    req.hdr.nlmsg_seq = 1;
    req.ifi.ifi_family = AF_UNSPEC;
    req.ifi.ifi_index = static_cast<int>(index);
    // The attribute starts at the aligned end of the interface info: 16 bytes of header plus 16 of
    // ifinfomsg puts it at offset 32.
    auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.hdr.nlmsg_len));
    rta->rta_type = IFLA_NET_NS_FD;
    rta->rta_len = RTA_LENGTH(sizeof(uint32_t));
    const uint32_t nsfd = static_cast<uint32_t>(ns.fd());
    std::memcpy(RTA_DATA(rta), &nsfd, sizeof nsfd);
    // The length then grows to cover the attribute: 32 + RTA_ALIGN(4 + 4) = 40 bytes sent.
    req.hdr.nlmsg_len = NLMSG_ALIGN(req.hdr.nlmsg_len) + RTA_ALIGN(rta->rta_len);

    const int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (sock < 0) return fail(errnoText(errno));
    sockaddr_nl kernel{};
    // A zeroed nl_pid addresses the kernel itself.
    kernel.nl_family = AF_NETLINK;
    Error result;
    if (::sendto(sock, &req, req.hdr.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        result = fail(errnoText(errno));
    } else {
        alignas(nlmsghdr) char buf[4096];
        // NLM_F_ACK makes the kernel answer with an NLMSG_ERROR message, and only that first reply
        // is read.
        const ssize_t n = ::recv(sock, buf, sizeof buf, 0);
        if (n < 0) {
            result = fail(errnoText(errno));
        } else {
            auto* h = reinterpret_cast<nlmsghdr*>(buf);
            if (!NLMSG_OK(h, static_cast<unsigned>(n)) || h->nlmsg_type != NLMSG_ERROR) {
                result = fail("unexpected answer from the kernel");
            } else if (auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h)); e->error != 0) {
                // The kernel reports a failure as a negative errno; an error of 0 is the
                // acknowledgement.
                result = fail(errnoText(-e->error));
            }
        }
    }
    ::close(sock);
    return result;
}

}  // namespace orblat::node
