#pragma once
// Large frames between clients that take them: the announcement frame by
// which a client says that it does, the header that carries a large
// packet's offload metadata to the peer, and the table of peers that said
// so. Both travel as Ethernet frames of the IEEE local experimental
// EtherType, which the kernel of a receiver that knows nothing of them
// drops. Pure code; no I/O. See docs/large-frames.md.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "segmenter.hpp"
#include "tap.hpp"

namespace orblat::node::large {

inline constexpr uint16_t kEtherType = 0x88B5;
inline constexpr size_t kAnnouncementSize = 60;  // the Ethernet minimum
inline constexpr size_t kHeaderSize = 16;        // after the EtherType of a large frame
// What a peer takes whole.
inline constexpr uint8_t kTcpV4 = 1;
inline constexpr uint8_t kTcpV6 = 2;

using clock = std::chrono::steady_clock;
// A peer's word counts as fresh this long; past it the sender asks again.
inline constexpr auto kRefresh = std::chrono::seconds(20);
// Past this, a peer that did not answer gets split frames.
inline constexpr auto kExpiry = std::chrono::seconds(60);
// At most one question a peer in this time.
inline constexpr auto kAskGap = std::chrono::seconds(1);

struct Announcement {
    bool answer_me = false;
    uint8_t takes = 0;
    uint32_t max_message = 0;
};

enum class Kind { None, Announcement, LargeFrame };

// Whether an Ethernet frame is one of ours, and which.
Kind KindOf(const uint8_t* frame, size_t n);

std::array<uint8_t, kAnnouncementSize> BuildAnnouncement(const MacAddress& to, const MacAddress& from,
                                                         const Announcement& a);
std::optional<Announcement> ParseAnnouncement(const uint8_t* frame, size_t n);

// The header that replaces a large packet's EtherType: its vnet metadata
// and the EtherType it had.
std::array<uint8_t, 2 + kHeaderSize> WrapHeader(const gso::VnetHeader& h, uint16_t ether_type);

// A large frame taken apart: the packet is the frame's two MACs, then
// `ether_type`, then `rest`.
struct Unwrapped {
    gso::VnetHeader vnet;
    uint16_t ether_type = 0;
    const uint8_t* rest = nullptr;
    size_t rest_len = 0;
};
// Nothing when the header does not hold together: a TCP GSO type, the
// checksum to finish inside the packet, a segment size.
std::optional<Unwrapped> Unwrap(const uint8_t* frame, size_t n);

// What a packet needs its receiver to take (kTcpV4 or kTcpV6); 0 when it
// cannot go whole: not a GSO packet of TCP, no segment size, or its TCP
// checksum is not left partial (the receiver's kernel would have to trust
// a checksum that covers only the first segment).
uint8_t Needs(const gso::VnetHeader& h);

// The peers that said they take large frames, by MAC.
class Peers {
public:
    struct Decision {
        bool whole = false;  // send the packet as it is
        bool ask = false;    // ask the peer again (the caller sends the question)
    };
    // A message of `bytes` that needs `needs` is ready for `mac`.
    Decision For(const MacAddress& mac, uint8_t needs, size_t bytes, clock::time_point now);
    // An announcement from `mac` arrived. True when the peer is new to the
    // table or now takes something else (worth a log line).
    bool Heard(const MacAddress& mac, const Announcement& a, clock::time_point now);
    // Membership or presence changed: every peer must confirm again, and
    // MACs not in `present` are forgotten.
    void Changed(const std::vector<MacAddress>& present);
    void Clear() { peers_.clear(); }
    size_t size() const { return peers_.size(); }

private:
    struct Entry {
        clock::time_point heard{};
        clock::time_point asked{};
        uint8_t takes = 0;
        uint32_t max_message = 0;
        bool confirmed = false;
    };
    std::map<MacAddress, Entry> peers_;
};

}  // namespace orblat::node::large
