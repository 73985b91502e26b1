#include "large_frames.hpp"

#include <algorithm>
#include <cstring>

namespace orblat::node::large {

namespace {

constexpr uint8_t kMagic0 = 'o', kMagic1 = 'l';
constexpr uint8_t kVersion = 1;
constexpr uint8_t kKindAnnouncement = 1;
constexpr uint8_t kKindLargeFrame = 2;
constexpr uint8_t kAnswerMe = 1;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

}  // namespace

Kind KindOf(const uint8_t* f, size_t n) {
    if (n < 14 + 4 || be16(f + 12) != kEtherType) return Kind::None;
    if (f[14] != kMagic0 || f[15] != kMagic1 || f[16] != kVersion) return Kind::None;
    if (f[17] == kKindAnnouncement) return Kind::Announcement;
    if (f[17] == kKindLargeFrame) return Kind::LargeFrame;
    return Kind::None;
}

std::array<uint8_t, kAnnouncementSize> BuildAnnouncement(const MacAddress& to, const MacAddress& from,
                                                         const Announcement& a) {
    std::array<uint8_t, kAnnouncementSize> f{};
    std::memcpy(f.data(), to.data(), 6);
    std::memcpy(f.data() + 6, from.data(), 6);
    put16(f.data() + 12, kEtherType);
    uint8_t* p = f.data() + 14;
    p[0] = kMagic0;
    p[1] = kMagic1;
    p[2] = kVersion;
    p[3] = kKindAnnouncement;
    p[4] = a.answer_me ? kAnswerMe : 0;
    p[5] = a.takes;
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<uint8_t>(a.max_message >> (24 - 8 * i));
    return f;
}

std::optional<Announcement> ParseAnnouncement(const uint8_t* f, size_t n) {
    if (n < 14 + 12 || KindOf(f, n) != Kind::Announcement) return std::nullopt;
    const uint8_t* p = f + 14;
    Announcement a;
    a.answer_me = (p[4] & kAnswerMe) != 0;
    a.takes = p[5];
    for (int i = 0; i < 4; ++i) a.max_message = a.max_message << 8 | p[8 + i];
    return a;
}

std::array<uint8_t, 2 + kHeaderSize> WrapHeader(const gso::VnetHeader& h, uint16_t ether_type) {
    std::array<uint8_t, 2 + kHeaderSize> out{};
    put16(out.data(), kEtherType);
    uint8_t* p = out.data() + 2;
    p[0] = kMagic0;
    p[1] = kMagic1;
    p[2] = kVersion;
    p[3] = kKindLargeFrame;
    p[4] = h.gso_type;
    p[5] = h.flags;
    put16(p + 6, h.hdr_len);
    put16(p + 8, h.gso_size);
    put16(p + 10, h.csum_start);
    put16(p + 12, h.csum_offset);
    put16(p + 14, ether_type);
    return out;
}

std::optional<Unwrapped> Unwrap(const uint8_t* f, size_t n) {
    if (n < 14 + kHeaderSize || KindOf(f, n) != Kind::LargeFrame) return std::nullopt;
    const uint8_t* p = f + 14;
    Unwrapped u;
    u.vnet.gso_type = p[4];
    u.vnet.flags = p[5];
    u.vnet.hdr_len = be16(p + 6);
    u.vnet.gso_size = be16(p + 8);
    u.vnet.csum_start = be16(p + 10);
    u.vnet.csum_offset = be16(p + 12);
    u.ether_type = be16(p + 14);
    u.rest = f + 14 + kHeaderSize;
    u.rest_len = n - 14 - kHeaderSize;
    const size_t packet = 14 + u.rest_len;
    if (Needs(u.vnet) == 0 || size_t{u.vnet.csum_start} + u.vnet.csum_offset + 2 > packet) return std::nullopt;
    return u;
}

uint8_t Needs(const gso::VnetHeader& h) {
    if (h.gso_size == 0 || !(h.flags & gso::kNeedsChecksum) || h.csum_offset != 16) return 0;
    switch (h.gso_type & ~gso::kGsoEcn) {
        case gso::kGsoTcpV4:
            return kTcpV4;
        case gso::kGsoTcpV6:
            return kTcpV6;
        default:
            return 0;
    }
}

Peers::Decision Peers::For(const MacAddress& mac, uint8_t needs, size_t bytes, clock::time_point now) {
    Decision d;
    auto it = peers_.find(mac);
    if (it == peers_.end()) return d;  // never announced: it would have on connecting
    Entry& e = it->second;
    const auto age = now - e.heard;
    d.whole = e.confirmed && (e.takes & needs) == needs && bytes <= e.max_message && age < kExpiry;
    if ((!e.confirmed || age >= kRefresh) && (e.asked == clock::time_point{} || now - e.asked >= kAskGap)) {
        d.ask = true;
        e.asked = now;
    }
    return d;
}

bool Peers::Heard(const MacAddress& mac, const Announcement& a, clock::time_point now) {
    auto [it, added] = peers_.try_emplace(mac);
    Entry& e = it->second;
    const bool news = added || e.takes != a.takes || e.max_message != a.max_message;
    e.heard = now;
    e.takes = a.takes;
    e.max_message = a.max_message;
    e.confirmed = true;
    return news;
}

void Peers::Changed(const std::vector<MacAddress>& present) {
    for (auto it = peers_.begin(); it != peers_.end();) {
        if (std::find(present.begin(), present.end(), it->first) == present.end()) {
            it = peers_.erase(it);
        } else {
            it->second.confirmed = false;
            ++it;
        }
    }
}

}  // namespace orblat::node::large
