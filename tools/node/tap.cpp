/*
 * Creates and configures a Linux TAP device. Create opens /dev/net/tun and, when asked, first
 * tries with the virtio-net header and TCP offloads, falling back to a plain device. It then moves
 * the device into a network namespace when one is given. Apply, SetUp and ReadMAC each run their
 * work through RunIn in that namespace, using a short-lived AF_INET datagram socket for interface
 * ioctls addressed by device name. Apply remembers the settings it last applied, changes only what
 * differs, and forgets them after any failure.
 */
#include "tap.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include "segmenter.hpp"
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orblat::node {

namespace {

std::string errnoText(int e) { return std::strerror(e); }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One AF_INET datagram socket: the handle the interface ioctls go through.
class IoctlSocket {
public:
    // socket() can fail, leaving fd_ at -1. Each caller checks fd() before any ioctl, and the
    // destructor then skips close.
    IoctlSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~IoctlSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    IoctlSocket(const IoctlSocket&) = delete;
    IoctlSocket& operator=(const IoctlSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

ifreq request(const std::string& name) {
    ifreq ifr{};
    // At most IFNAMSIZ-1 bytes go into the zeroed struct, so the name stays terminated.
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    return ifr;
}

Error call(int sock, unsigned long op, ifreq& ifr, const std::string& what) {
    if (::ioctl(sock, op, &ifr) != 0) return Error::New(what + ": " + errnoText(errno));
    return {};
}

// The ifreq address fields are generic sockaddrs. Building a sockaddr_in and copying it in sets
// the family and address in the layout the kernel reads.
void setInet(sockaddr& sa, in_addr a) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = a;
    std::memcpy(&sa, &sin, sizeof sin);
}

}  // namespace

std::optional<MacAddress> ParseMAC(std::string_view text) {
    // Exactly 17 characters: six two-digit hex pairs and five separators. Each separator is
    // checked on its own, so colons and dashes may be mixed.
    if (text.size() != 17) return std::nullopt;
    MacAddress mac{};
    for (size_t i = 0; i < 6; ++i) {
        const int hi = hexValue(text[i * 3]), lo = hexValue(text[i * 3 + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        if (i < 5 && text[i * 3 + 2] != ':' && text[i * 3 + 2] != '-') return std::nullopt;
        // For example, "3f" gives 3 × 16 + 15 = 63.
        mac[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return mac;
}

std::string FormatMAC(const MacAddress& mac) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < mac.size(); ++i) {
        if (i) out.push_back(':');
        out.push_back(kHex[mac[i] >> 4]);
        out.push_back(kHex[mac[i] & 15]);
    }
    return out;
}

namespace {

// Opens the device; with `vnet`, asks for the header and the offloads and
// gives -1 (errno set) when the kernel refuses either; -2 when
// /dev/net/tun itself cannot be opened.
int openTap(ifreq& ifr, bool vnet) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -2;
    ifr.ifr_flags = static_cast<short>(IFF_TAP | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0));
    int header = static_cast<int>(gso::kVnetHeaderSize);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0 ||
        (vnet && (::ioctl(fd, TUNSETVNETHDRSZ, &header) != 0 ||
                  ::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6)) != 0))) {
        // errno is saved across close so the caller's message reports the ioctl's error, not
        // close's.
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace

Result<std::unique_ptr<TapDevice>> TapDevice::Create(const std::string& name, std::shared_ptr<Netns> ns,
                                                     bool offloads) {
    // IFNAMSIZ counts the terminating zero, so a name may have at most IFNAMSIZ-1 characters.
    if (name.size() >= IFNAMSIZ) return Error::New("the device name " + quote(name) + " is longer than 15 characters");
    // The kernel replaces %d with a free number. TUNSETIFF writes the chosen name back into ifr,
    // which is why ifr_name is read when the TapDevice is built.
    const std::string pattern = name.empty() ? "orblat%d" : name;
    ifreq ifr = request(pattern);
    int fd = -1;
    bool with_offloads = false;
    if (offloads) {
        fd = openTap(ifr, true);
        with_offloads = fd >= 0;
        // The device went with its descriptor: the plain one takes the same name.
        if (fd == -1) ifr = request(pattern);
    }
    // This runs when offloads were not asked for or the offload attempt gave -1. A -2 from the
    // first attempt skips it and is reported just below.
    if (fd == -1 || !offloads) fd = openTap(ifr, false);
    if (fd == -2) return Error::New("opening /dev/net/tun: " + errnoText(errno));
    if (fd < 0) return Error::New("creating the TAP device " + quote(pattern) + ": " + errnoText(errno));
    std::unique_ptr<TapDevice> dev(new TapDevice(fd, ifr.ifr_name, ns));
    dev->offloads_ = with_offloads;
    if (ns) {
        // On failure, dev is destroyed here, which closes the descriptor.
        if (auto err = MoveLink(dev->name_, *ns)) return err;
    }
    return dev;
}

TapDevice::~TapDevice() { ::close(fd_); }

Error TapDevice::Apply(const AdapterSettings& s) {
    const auto mac = ParseMAC(s.MAC);
    if (!mac) return Error::New("the segment gave the MAC address " + quote(s.MAC) + ", which is not usable");
    in_addr addr{};
    if (::inet_pton(AF_INET, s.Address.c_str(), &addr) != 1) {
        return Error::New("the segment gave the address " + quote(s.Address) + ", which is not usable");
    }
    // The prefix is checked before anything is changed, so a bad value leaves the device as it
    // was.
    if (s.Prefix < 1 || s.Prefix > 30) return Error::New("the segment's prefix length " + std::to_string(s.Prefix) + " is not usable");
    // A copy is taken before the lambda runs; applied_ is only replaced once every step has
    // succeeded.
    const auto before = applied_;
    auto err = RunIn(ns_.get(), [&]() -> Error {
        IoctlSocket sock;
        if (sock.fd() < 0) return Error::New("configuring " + name_ + ": " + errnoText(errno));
        if (!before || before->MAC != s.MAC) {
            ifreq ifr = request(name_);
            ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
            std::memcpy(ifr.ifr_hwaddr.sa_data, mac->data(), mac->size());
            if (auto e = call(sock.fd(), SIOCSIFHWADDR, ifr, "setting the MAC address of " + name_)) return e;
        }
        // An MTU of zero or less leaves the device's MTU alone.
        if (s.MTU > 0 && (!before || before->MTU != s.MTU)) {
            ifreq ifr = request(name_);
            ifr.ifr_mtu = s.MTU;
            if (auto e = call(sock.fd(), SIOCSIFMTU, ifr, "setting the MTU of " + name_)) return e;
        }
        if (!before || before->Address != s.Address || before->Prefix != s.Prefix) {
            const uint32_t mask = s.Prefix == 0 ? 0 : htonl(~uint32_t{0} << (32 - s.Prefix));
            in_addr netmask{mask}, broadcast{(addr.s_addr & mask) | ~mask};
            ifreq ifr = request(name_);
            setInet(ifr.ifr_addr, addr);
            // Replaces the device's address, so an address change leaves no old one behind.
            if (auto e = call(sock.fd(), SIOCSIFADDR, ifr, "setting the address of " + name_)) return e;
            // Each ioctl gets a freshly zeroed request, so no field from the previous call leaks
            // into the next.
            ifr = request(name_);
            setInet(ifr.ifr_netmask, netmask);
            if (auto e = call(sock.fd(), SIOCSIFNETMASK, ifr, "setting the prefix of " + name_)) return e;
            ifr = request(name_);
            setInet(ifr.ifr_broadaddr, broadcast);
            if (auto e = call(sock.fd(), SIOCSIFBRDADDR, ifr, "setting the broadcast address of " + name_)) return e;
        }
        return {};
    });
    if (err) {
        applied_.reset();  // unknown state: the next Apply sets everything again
        return err;
    }
    applied_ = s;
    // The device is brought up even when nothing changed; SetUp does nothing further if it is
    // already up.
    return SetUp(true);
}

Error TapDevice::SetUp(bool up) {
    return RunIn(ns_.get(), [&]() -> Error {
        IoctlSocket sock;
        if (sock.fd() < 0) return Error::New("configuring " + name_ + ": " + errnoText(errno));
        ifreq ifr = request(name_);
        if (auto e = call(sock.fd(), SIOCGIFFLAGS, ifr, "reading the flags of " + name_)) return e;
        // Only IFF_UP is toggled and every other flag is kept as read. No write happens when the
        // flags already match.
        const short want = up ? static_cast<short>(ifr.ifr_flags | IFF_UP) : static_cast<short>(ifr.ifr_flags & ~IFF_UP);
        if (want == ifr.ifr_flags) return {};
        ifr.ifr_flags = want;
        return call(sock.fd(), SIOCSIFFLAGS, ifr, std::string(up ? "bringing up " : "bringing down ") + name_);
    });
}

Result<std::string> TapDevice::ReadMAC() const {
    std::string out;
    auto err = RunIn(ns_.get(), [&]() -> Error {
        IoctlSocket sock;
        if (sock.fd() < 0) return Error::New("reading the MAC address of " + name_ + ": " + errnoText(errno));
        ifreq ifr = request(name_);
        if (auto e = call(sock.fd(), SIOCGIFHWADDR, ifr, "reading the MAC address of " + name_)) return e;
        MacAddress mac{};
        // The first six bytes of sa_data are the Ethernet address.
        std::memcpy(mac.data(), ifr.ifr_hwaddr.sa_data, mac.size());
        out = FormatMAC(mac);
        return {};
    });
    if (err) return err;
    return out;
}

}  // namespace orblat::node
