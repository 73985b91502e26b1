/*
 * Does in software the TCP segmentation and checksum completion that a TAP device's virtio_net_hdr
 * offloads leave undone. parse locates the IP and TCP headers behind up to two VLAN tags. Segment
 * copies those headers once into scratch, then for each payload chunk rewrites lengths, the IPv4
 * id and checksum, the sequence number, flags and the TCP checksum, and hands the frame to the
 * sink. SumBytes and Fold build the Internet checksums in machine byte order for both Segment and
 * FinishChecksum.
 */
#include "segmenter.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace orblat::node::gso {

namespace {

constexpr uint16_t kIPv4 = 0x0800;
constexpr uint16_t kIPv6 = 0x86DD;
constexpr uint16_t kVlan = 0x8100;
constexpr uint16_t kQinQ = 0x88A8;
constexpr uint8_t kTCP = 6;
constexpr uint8_t kFin = 0x01, kPsh = 0x08, kCwr = 0x80;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}
// Checksums are summed in the machine's byte order and stored as they
// come out: the ones' complement sum does not care which byte is high.
void storeSum(uint8_t* at, uint16_t v) { std::memcpy(at, &v, 2); }

// Where a packet's headers lie inside its frame.
struct Layout {
    size_t l3 = 0;   // IP header
    size_t l4 = 0;   // TCP header
    size_t hl = 0;   // first payload byte
    size_t end = 0;  // the packet's end (trailing padding excluded)
    bool v4 = false;
};

// True only for an unfragmented TCP packet whose IP and TCP headers fit within both n and the IP
// header's stated length.
bool parse(const uint8_t* f, size_t n, Layout& out) {
    if (n < 14) return false;
    size_t off = 12;
    uint16_t type = be16(f + off);
    // Each 802.1Q or 802.1ad tag adds 4 bytes: one tag puts the IP header at 18, two at 22; a
    // third tag's type is not followed and fails below as an unknown type.
    for (int tags = 0; tags < 2 && (type == kVlan || type == kQinQ); ++tags) {
        off += 4;
        if (off + 2 > n) return false;
        type = be16(f + off);
    }
    const size_t l3 = off + 2;
    size_t l4 = 0, end = 0;
    if (type == kIPv4) {
        if (n < l3 + 20 || (f[l3] >> 4) != 4) return false;
        const size_t ihl = size_t{f[l3] & 15u} * 4;
        const size_t total = be16(f + l3 + 2);
        if (ihl < 20 || total < ihl || l3 + total > n) return false;
        if (f[l3 + 9] != kTCP) return false;
        // The mask keeps the more-fragments bit and the fragment offset, so a packet with only
        // don't-fragment set still passes.
        if (be16(f + l3 + 6) & 0x3FFF) return false;  // a fragment: not ours to split
        l4 = l3 + ihl;
        end = l3 + total;
        out.v4 = true;
    } else if (type == kIPv6) {
        if (n < l3 + 40 || (f[l3] >> 4) != 6) return false;
        // The payload length leaves out the fixed 40-byte header; end excludes any Ethernet
        // padding past it.
        end = l3 + 40 + be16(f + l3 + 4);
        if (end > n) return false;
        uint8_t next = f[l3 + 6];
        l4 = l3 + 40;
        // hop-by-hop, routing and destination options may stand before TCP
        for (int i = 0; i < 8 && (next == 0 || next == 43 || next == 60); ++i) {
            if (l4 + 8 > end) return false;
            next = f[l4];
            // An extension header's length counts 8-byte units beyond its first 8: a value of 0
            // skips 8 bytes, 1 skips 16.
            l4 += (size_t{f[l4 + 1]} + 1) * 8;
        }
        if (next != kTCP) return false;
        out.v4 = false;
    } else {
        return false;
    }
    if (l4 + 20 > end) return false;
    const size_t doff = static_cast<size_t>(f[l4 + 12] >> 4) * 4;
    if (doff < 20 || l4 + doff > end) return false;
    out.l3 = l3;
    out.l4 = l4;
    out.hl = l4 + doff;
    out.end = end;
    return true;
}

}  // namespace

VnetHeader ReadVnetHeader(const uint8_t* p) {
    VnetHeader h;
    h.flags = p[0];
    h.gso_type = p[1];
    std::memcpy(&h.hdr_len, p + 2, 2);
    std::memcpy(&h.gso_size, p + 4, 2);
    std::memcpy(&h.csum_start, p + 6, 2);
    std::memcpy(&h.csum_offset, p + 8, 2);
    return h;
}

void WriteVnetHeader(const VnetHeader& h, uint8_t* p) {
    p[0] = h.flags;
    p[1] = h.gso_type;
    std::memcpy(p + 2, &h.hdr_len, 2);
    std::memcpy(p + 4, &h.gso_size, 2);
    std::memcpy(p + 6, &h.csum_start, 2);
    std::memcpy(p + 8, &h.csum_offset, 2);
}

uint64_t SumBytes(const uint8_t* p, size_t n, uint64_t sum) {
    // 32-bit words into a 64-bit sum: no carry is lost before 2^32 words.
    while (n >= 32) {
        uint32_t w[8];
        std::memcpy(w, p, 32);
        sum += uint64_t{w[0]} + w[1] + w[2] + w[3] + w[4] + w[5] + w[6] + w[7];
        p += 32;
        n -= 32;
    }
    while (n >= 4) {
        uint32_t w;
        std::memcpy(&w, p, 4);
        sum += w;
        p += 4;
        n -= 4;
    }
    if (n >= 2) {
        uint16_t w;
        std::memcpy(&w, p, 2);
        sum += w;
        p += 2;
        n -= 2;
    }
    // A trailing odd byte lands in the first memory byte of a zeroed word, which is the high byte
    // in network order, as the checksum's zero padding requires.
    if (n == 1) {
        uint16_t w = 0;
        std::memcpy(&w, p, 1);
        sum += w;
    }
    return sum;
}

uint16_t Fold(uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

bool FinishChecksum(uint8_t* frame, size_t n, uint16_t start, uint16_t offset) {
    if (size_t{start} + offset + 2 > n) return false;
    // The pseudo-header sum the kernel left at start + offset lies inside the summed range, so it
    // is included.
    uint16_t v = static_cast<uint16_t>(~Fold(SumBytes(frame + start, n - start, 0)));
    if (v == 0) v = 0xFFFF;  // 0 means "no checksum" to UDP; the same value for TCP
    storeSum(frame + start + offset, v);
    return true;
}

bool Segment(const uint8_t* frame, size_t n, const VnetHeader& h, std::vector<uint8_t>& scratch, SegmentSink& sink) {
    Layout at;
    if (!parse(frame, n, at)) return false;
    const size_t payload = at.end - at.hl;
    // Without GSO, or with a zero gso_size, the whole payload is one segment. Example: 3000
    // payload bytes at gso_size 1448 give count 3 and chunks of 1448, 1448 and 104.
    const size_t mss = h.gso_type == kGsoNone || h.gso_size == 0 ? std::max<size_t>(payload, 1) : h.gso_size;
    const size_t count = payload == 0 ? 1 : (payload + mss - 1) / mss;
    // Sized for the first, largest frame. The headers copied next stay in place across iterations,
    // so only the changing fields are rewritten.
    scratch.resize(at.hl + std::min(mss, payload));
    uint8_t* s = scratch.data();
    std::memcpy(s, frame, at.hl);

    const uint32_t seq0 = be32(frame + at.l4 + 4);
    const uint16_t id0 = at.v4 ? be16(frame + at.l3 + 4) : 0;
    const uint8_t flags0 = frame[at.l4 + 13];
    const size_t ihl = at.l4 - at.l3;  // IPv6: with its extension headers
    const size_t tcp_hl = at.hl - at.l4;
    // The pseudo-header's addresses are the same in every segment.
    const uint64_t addr_sum = at.v4 ? SumBytes(frame + at.l3 + 12, 8, 0) : SumBytes(frame + at.l3 + 8, 32, 0);

    for (size_t i = 0; i < count; ++i) {
        const size_t off = i * mss;
        const size_t chunk = std::min(mss, payload - off);
        std::memcpy(s + at.hl, frame + at.hl + off, chunk);
        if (at.v4) {
            put16(s + at.l3 + 2, static_cast<uint16_t>(ihl + tcp_hl + chunk));
            // IDs are renumbered only when the packet really splits (id0, id0+1, ...), wrapping at
            // 16 bits.
            if (count > 1) put16(s + at.l3 + 4, static_cast<uint16_t>(id0 + i));
            // The header checksum field must be zero while the header is summed.
            put16(s + at.l3 + 10, 0);
            storeSum(s + at.l3 + 10, static_cast<uint16_t>(~Fold(SumBytes(s + at.l3, ihl, 0))));
        } else {
            // ihl here includes the fixed 40 bytes, which the payload length leaves out.
            put16(s + at.l3 + 4, static_cast<uint16_t>(ihl - 40 + tcp_hl + chunk));
        }
        uint8_t* th = s + at.l4;
        // Advances by the payload already sent, wrapping modulo 2^32.
        put32(th + 4, static_cast<uint32_t>(seq0 + off));
        uint8_t fl = flags0;
        // FIN and PSH stay only on the last segment, CWR only on the first.
        if (i + 1 < count) fl &= static_cast<uint8_t>(~(kFin | kPsh));
        if (i > 0) fl &= static_cast<uint8_t>(~kCwr);
        th[13] = fl;
        put16(th + 16, 0);
        const size_t tcp_len = tcp_hl + chunk;
        // Pseudo-header: addresses, protocol and TCP length, with htons putting the last two in
        // the byte order the machine-order sum expects.
        uint64_t sum = addr_sum + htons(kTCP) + htons(static_cast<uint16_t>(tcp_len));
        sum = SumBytes(th, tcp_len, sum);
        storeSum(th + 16, static_cast<uint16_t>(~Fold(sum)));
        // The frame lives in scratch and is overwritten by the next segment.
        sink.segment(s, at.hl + chunk);
    }
    return true;
}

}  // namespace orblat::node::gso
