#pragma once
// The machine's virtual Ethernet adapter: a TAP device whose file descriptor
// carries one whole frame per read or write (no packet-information header).
// The device exists as long as the descriptor is open, so the adapter goes
// away with the client, whatever way it ends. It is configured with plain
// interface ioctls, inside the named network namespace when there is one.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/result.hpp"
#include "netns.hpp"

namespace orblat::node {

using MacAddress = std::array<uint8_t, 6>;

// "aa:bb:cc:dd:ee:ff" (or with dashes, any letter case).
std::optional<MacAddress> ParseMAC(std::string_view text);
std::string FormatMAC(const MacAddress& mac);

// What the segment asks the adapter to be.
struct AdapterSettings {
    std::string MAC;
    std::string Address;  // IPv4, dotted decimal
    int Prefix = 24;
    int MTU = 1500;

    bool operator==(const AdapterSettings&) const = default;
};

class TapDevice {
public:
    // Creates the device (`name` empty: "orblat%d", the kernel picks the
    // number) and, with `ns`, moves it into that namespace. With
    // `offloads`, and when the kernel agrees, every frame read or written
    // is preceded by a virtio_net_hdr and the kernel hands over TCP packets
    // of up to 64 KiB with their checksums left partial (see
    // docs/large-frames.md); otherwise one plain frame per read or write.
    static Result<std::unique_ptr<TapDevice>> Create(const std::string& name, std::shared_ptr<Netns> ns,
                                                     bool offloads = false);
    ~TapDevice();
    TapDevice(const TapDevice&) = delete;
    TapDevice& operator=(const TapDevice&) = delete;

    int fd() const { return fd_; }
    // Frames carry a virtio_net_hdr and the TCP offloads are on.
    bool offloads() const { return offloads_; }
    const std::string& name() const { return name_; }
    const Netns* netns() const { return ns_.get(); }

    // Sets MAC, MTU, address and prefix as far as they differ from what was
    // applied last, then brings the device up.
    Error Apply(const AdapterSettings& s);
    Error SetUp(bool up);
    // The MAC the device really has.
    Result<std::string> ReadMAC() const;

    const std::optional<AdapterSettings>& applied() const { return applied_; }

private:
    TapDevice(int fd, std::string name, std::shared_ptr<Netns> ns) : fd_(fd), name_(std::move(name)), ns_(std::move(ns)) {}
    int fd_;
    std::string name_;
    std::shared_ptr<Netns> ns_;
    std::optional<AdapterSettings> applied_;
    bool offloads_ = false;
};

}  // namespace orblat::node
