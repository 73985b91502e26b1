// Splitting large TCP packets for peers that cannot take them whole, and
// finishing partial checksums, against packets built here by hand. Every
// checksum is verified with a plain byte-pair sum written here, not with the
// client's own.

#include "segmenter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "large_frames.hpp"

namespace orblat::node {
namespace {

using gso::VnetHeader;

// One's-complement style sum of big-endian byte pairs, with no folding; a trailing odd byte counts
// as the high half of a pair. The start value lets a pseudo-header sum be carried in.
uint32_t pairSum(const uint8_t* p, size_t n, uint32_t s = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t{p[i]} << 8 | p[i + 1];
    if (n & 1) s += uint32_t{p[n - 1]} << 8;
    return s;
}
// Adds the carries back in until the sum fits in 16 bits. A checksum is correct when its field is
// included and the folded sum is 0xFFFF.
uint16_t fold(uint32_t s) {
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<uint16_t>(s);
}
// These helpers read and write big-endian fields as they appear on the wire.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t{get16(p)} << 16 | get16(p + 2); }
void set16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// What a test packet looks like.
struct Shape {
    bool v6 = false;
    int vlans = 0;          // VLAN tags before the IP header
    // For IPv6 the size must be a multiple of 8 and at least 8, because build writes it into the
    // hop-by-hop header's length field in 8-byte units.
    size_t ip_options = 0;  // IPv4: bytes of options; IPv6: one hop-by-hop header of this size
    size_t tcp_options = 0;
    uint8_t flags = 0x10;  // ACK
    size_t payload = 0;
    uint8_t proto = 6;
};

// Offsets of the IP header, the transport header and the end of the transport header, counted from
// the start of the frame.
struct Offsets {
    size_t l3, l4, hl;
};

Offsets offsetsOf(const Shape& s) {
    // 14 bytes of Ethernet header plus 4 for each VLAN tag. For example, IPv4 with 4 bytes of
    // options and 12 of TCP options gives l3 = 14, l4 = 38 and hl = 70.
    const size_t l3 = 14 + 4 * static_cast<size_t>(s.vlans);
    const size_t l4 = l3 + (s.v6 ? 40 + s.ip_options : 20 + s.ip_options);
    return {l3, l4, l4 + 20 + s.tcp_options};
}

// The pseudo-header's sum for a TCP/UDP length.
uint32_t pseudo(const uint8_t* f, const Offsets& o, bool v6, size_t l4_len, uint8_t proto) {
    // The IPv6 source and destination addresses start at byte 8 of the header and span 32 bytes;
    // IPv4's start at byte 12 and span 8. The protocol and the transport length are added to that.
    uint32_t s = v6 ? pairSum(f + o.l3 + 8, 32) : pairSum(f + o.l3 + 12, 8);
    return s + proto + static_cast<uint32_t>(l4_len);
}

// A packet as the kernel hands it over with offloads: the TCP checksum
// field holds the pseudo-header's sum, the rest is left to the device.
std::vector<uint8_t> build(const Shape& s) {
    // The vector is zero-filled, so every field build does not set, including the IPv4 checksum
    // before it is computed, starts at zero.
    const Offsets o = offsetsOf(s);
    std::vector<uint8_t> f(o.hl + s.payload);
    const uint8_t dst[6] = {0x02, 0, 0, 0, 0, 0xbb}, src[6] = {0x02, 0, 0, 0, 0, 0xaa};
    std::memcpy(f.data(), dst, 6);
    std::memcpy(f.data() + 6, src, 6);
    size_t at = 12;
    for (int i = 0; i < s.vlans; ++i) {
        // With two tags the outer one uses the 802.1ad type 0x88A8; every other tag uses 0x8100.
        set16(f.data() + at, i == 0 && s.vlans == 2 ? 0x88A8 : 0x8100);
        set16(f.data() + at + 2, static_cast<uint16_t>(100 + i));
        at += 4;
    }
    set16(f.data() + at, s.v6 ? 0x86DD : 0x0800);
    uint8_t* ip = f.data() + o.l3;
    const size_t l4_len = f.size() - o.l4;
    if (s.v6) {
        ip[0] = 0x60;
        set16(ip + 4, static_cast<uint16_t>(f.size() - o.l3 - 40));
        // With options, the next-header field is 0 (hop-by-hop), and the hop-by-hop header then
        // names the real protocol.
        ip[6] = s.ip_options ? 0 : s.proto;
        ip[7] = 64;
        for (int i = 0; i < 16; ++i) ip[8 + i] = static_cast<uint8_t>(0xfd + i), ip[24 + i] = static_cast<uint8_t>(0x20 + i);
        if (s.ip_options) {
            ip[40] = s.proto;
            // The length is in 8-byte units not counting the first 8, so 8 bytes of options give
            // 0. PadN's length excludes the 4 bytes already used, giving 4 for 8.
            ip[41] = static_cast<uint8_t>(s.ip_options / 8 - 1);
            ip[42] = 1;  // PadN over the rest
            ip[43] = static_cast<uint8_t>(s.ip_options - 4);
        }
    } else {
        // The header length is in 32-bit words: 4 bytes of options give 24 / 4 = 6.
        ip[0] = static_cast<uint8_t>(0x40 | (20 + s.ip_options) / 4);
        set16(ip + 2, static_cast<uint16_t>(f.size() - o.l3));
        // The identification starts at 0xFFFE, so a third segment shows whether the segmenter
        // wraps it to 0.
        set16(ip + 4, 0xFFFE);  // the identification wraps while counting up
        set16(ip + 6, 0x4000);  // DF
        ip[8] = 64;
        ip[9] = s.proto;
        const uint8_t a[8] = {10, 213, 40, 1, 10, 213, 40, 2};
        std::memcpy(ip + 12, a, 8);
        for (size_t i = 0; i < s.ip_options; ++i) ip[20 + i] = 1;  // NOP
        // The header checksum is summed while its own field is still zero, then complemented.
        set16(ip + 10, static_cast<uint16_t>(~fold(pairSum(ip, 20 + s.ip_options))));
    }
    uint8_t* th = f.data() + o.l4;
    set16(th, 40000);
    set16(th + 2, 5201);
    set16(th + 4, 0xFFFF);  // the sequence number wraps too
    set16(th + 6, 0xF000);
    // The data offset sits in the high nibble: 12 bytes of options give 32 / 4 = 8, so the byte is
    // 0x80.
    th[12] = static_cast<uint8_t>((20 + s.tcp_options) / 4 << 4);
    th[13] = s.flags;
    set16(th + 14, 512);
    for (size_t i = 0; i < s.tcp_options; ++i) th[20 + i] = 1;
    // The payload varies with position, so a chunk that is dropped, repeated or misplaced is
    // unlikely to pass the comparison of the reassembled data.
    for (size_t i = 0; i < s.payload; ++i) f[o.hl + i] = static_cast<uint8_t>(i * 7 + i / 251);
    // The checksum field gets the folded pseudo-header sum without complementing it, which is the
    // partial form the segmenter is expected to complete.
    set16(th + 16, fold(pseudo(f.data(), o, s.v6, l4_len, s.proto)));
    return f;
}

// Copies each segment as it is emitted, so the segments can be inspected after Segment returns.
struct Collect final : gso::SegmentSink {
    std::vector<std::vector<uint8_t>> frames;
    void segment(const uint8_t* p, size_t n) override { frames.emplace_back(p, p + n); }
};

TEST(Segmenter, SplitsTcpAsTheKernelWould) {
    struct Case {
        std::string what;
        Shape shape;
        uint16_t mss;
        size_t segments;
    };
    // Segment counts are payload divided by MSS, rounded up: 4000 / 1448 gives 1448 + 1448 + 1104,
    // so 3; 64000 / 1320 gives 48 full segments plus 640 bytes, so 49; and 3001 / 1000 ends with a
    // 1-byte segment.
    const std::vector<Case> cases = {
        {"IPv4, PSH and FIN, CWR", {false, 0, 0, 0, 0x10 | 0x08 | 0x01 | 0x80, 4000}, 1448, 3},
        {"IPv4 with IP and TCP options, odd length", {false, 0, 4, 12, 0x18, 3001}, 1000, 4},
        {"IPv4, exact multiple", {false, 0, 0, 12, 0x18, 4 * 1348}, 1348, 4},
        {"IPv6", {true, 0, 0, 12, 0x18, 5000}, 1328, 4},
        {"IPv6 with hop-by-hop header behind two VLAN tags", {true, 2, 8, 12, 0x19, 64000}, 1320, 49},
        {"IPv4 behind a VLAN tag, 64 KiB", {false, 1, 0, 12, 0x18, 65000}, 1348, 49},
        {"already small", {false, 0, 0, 12, 0x18, 500}, 1348, 1},
        {"no payload", {false, 0, 0, 0, 0x11, 0}, 1348, 1},
    };
    // One scratch buffer is reused across every case, so Segment must not rely on it being empty
    // or a particular size.
    std::vector<uint8_t> scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> in = build(c.shape);
        const Offsets o = offsetsOf(c.shape);
        // The header describes the packet the way the kernel would: the checksum starts at the TCP
        // header, and its field is 16 bytes in.
        VnetHeader h;
        h.flags = gso::kNeedsChecksum;
        h.gso_type = c.shape.v6 ? gso::kGsoTcpV6 : gso::kGsoTcpV4;
        h.gso_size = c.mss;
        h.hdr_len = static_cast<uint16_t>(o.hl);
        h.csum_start = static_cast<uint16_t>(o.l4);
        h.csum_offset = 16;
        Collect out;
        ASSERT_TRUE(gso::Segment(in.data(), in.size(), h, scratch, out));
        ASSERT_EQ(out.frames.size(), c.segments);

        std::vector<uint8_t> data;
        for (size_t i = 0; i < out.frames.size(); ++i) {
            SCOPED_TRACE("segment " + std::to_string(i));
            const auto& f = out.frames[i];
            const bool last = i + 1 == out.frames.size();
            ASSERT_GE(f.size(), o.hl);
            const size_t chunk = f.size() - o.hl;
            if (!last) {
                EXPECT_EQ(chunk, c.mss);
            }
            // The IP packet, measured from the IP header, must fit the MSS plus the IP and TCP
            // headers.
            EXPECT_LE(f.size() - 14 - 4 * static_cast<size_t>(c.shape.vlans), size_t{c.mss} + (o.hl - o.l3));
            // Everything before the lengths is as it was.
            EXPECT_EQ(0, std::memcmp(f.data(), in.data(), o.l3 + 2));
            const uint8_t* ip = f.data() + o.l3;
            if (c.shape.v6) {
                EXPECT_EQ(get16(ip + 4), f.size() - o.l3 - 40);
            } else {
                EXPECT_EQ(get16(ip + 2), f.size() - o.l3);
                // The IDs count up from 0xFFFE as 16-bit values, so segment 2 carries 0; a packet
                // that needed no split keeps its ID.
                EXPECT_EQ(get16(ip + 4), c.segments == 1 ? 0xFFFE : static_cast<uint16_t>(0xFFFE + i));
                EXPECT_EQ(fold(pairSum(ip, o.l4 - o.l3)), 0xFFFF) << "IPv4 header checksum";
            }
            const uint8_t* th = f.data() + o.l4;
            // The sequence number starts 4096 below the 32-bit wrap and advances by one MSS per
            // segment. For example, segment 4 at MSS 1348 is 0xFFFFF000 + 5392, which wraps to
            // 1296.
            EXPECT_EQ(get32(th + 4), static_cast<uint32_t>(0xFFFFF000u + i * c.mss));
            uint8_t want = c.shape.flags;
            // PSH (0x08) and FIN (0x01) may appear only on the last segment, and CWR (0x80) only
            // on the first, as the kernel's own splitting does.
            if (!last) want &= static_cast<uint8_t>(~0x09);
            if (i > 0) want &= static_cast<uint8_t>(~0x80);
            EXPECT_EQ(th[13], want);
            const size_t l4_len = f.size() - o.l4;
            // Protocol 6 is passed directly because the pseudo-header names the transport
            // protocol, even behind an IPv6 hop-by-hop header.
            EXPECT_EQ(fold(pairSum(th, l4_len, pseudo(f.data(), o, c.shape.v6, l4_len, 6))), 0xFFFF) << "TCP checksum";
            data.insert(data.end(), f.begin() + static_cast<long>(o.hl), f.end());
        }
        // Joined in order, the segments' payloads must equal the original payload byte for byte.
        EXPECT_TRUE(std::equal(data.begin(), data.end(), in.begin() + static_cast<long>(o.hl), in.end()));
        EXPECT_EQ(data.size(), c.shape.payload);
    }
}

// Each refused packet must leave the sink untouched, and padding after the IP packet must not be
// sent as payload.
TEST(Segmenter, RefusesWhatItCannotSplit) {
    std::vector<uint8_t> scratch;
    VnetHeader h;
    h.gso_type = gso::kGsoTcpV4;
    h.gso_size = 1000;
    Collect out;
    Shape udp;
    udp.proto = 17;
    udp.payload = 3000;
    auto f = build(udp);
    EXPECT_FALSE(gso::Segment(f.data(), f.size(), h, scratch, out)) << "UDP";
    Shape tcp;
    tcp.payload = 3000;
    f = build(tcp);
    // One byte less than the IPv4 total length claims makes the packet incomplete.
    EXPECT_FALSE(gso::Segment(f.data(), f.size() - 1, h, scratch, out)) << "shorter than its IP length";
    auto bad = f;
    // Byte 14 + 20 + 12 is the TCP data offset; 0x40 means 4 words, which is below the 20-byte
    // minimum.
    bad[14 + 20 + 12] = 0x40;  // a TCP header of 16 bytes
    EXPECT_FALSE(gso::Segment(bad.data(), bad.size(), h, scratch, out)) << "TCP header too short";
    bad = f;
    bad[12] = 0x08, bad[13] = 0x06;  // ARP
    EXPECT_FALSE(gso::Segment(bad.data(), bad.size(), h, scratch, out)) << "not IP";
    // None of the refused calls may have emitted a partial segment.
    EXPECT_TRUE(out.frames.empty());
    // Ethernet padding after the IP packet is not payload.
    f.resize(f.size() + 6, 0);
    ASSERT_TRUE(gso::Segment(f.data(), f.size(), h, scratch, out));
    ASSERT_EQ(out.frames.size(), 3u);
    // The 6 padding bytes are ignored, so 3000 bytes at MSS 1000 still give 3 segments, the last
    // being exactly the headers plus 1000.
    EXPECT_EQ(out.frames.back().size(), 14u + 20 + 20 + 1000);
}

TEST(Segmenter, FinishesPartialChecksums) {
    for (const bool v6 : {false, true}) {
        for (const uint8_t proto : {uint8_t{6}, uint8_t{17}}) {
            // Payloads of 0, 1 and 1373 bytes cover an empty transport body and an odd length,
            // where pairSum pads the last byte.
            for (const size_t payload : {size_t{0}, size_t{1}, size_t{1373}}) {
                SCOPED_TRACE(std::string(v6 ? "IPv6 " : "IPv4 ") + (proto == 6 ? "TCP " : "UDP ") + std::to_string(payload));
                Shape s;
                s.v6 = v6;
                s.proto = proto;
                s.payload = payload;
                auto f = build(s);
                const Offsets o = offsetsOf(s);
                const uint16_t offset = proto == 6 ? 16 : 6;
                // build wrote the pseudo sum at the TCP checksum position, byte 16; it is moved to
                // the UDP checksum at byte 6, and byte 16 is overwritten so no partial value stays
                // behind as data.
                if (proto == 17) {
                    // a UDP header where the TCP header's first 8 bytes stood
                    uint8_t* uh = f.data() + o.l4;
                    const uint16_t pseudo_sum = get16(uh + 16);
                    set16(uh + 4, static_cast<uint16_t>(f.size() - o.l4));
                    set16(uh + 6, pseudo_sum);
                    set16(uh + 16, 0x1234);  // just data now
                }
                // The second argument is where summing begins and the last is where the checksum
                // field sits within the transport header: 16 for TCP, 6 for UDP.
                ASSERT_TRUE(gso::FinishChecksum(f.data(), f.size(), static_cast<uint16_t>(o.l4), offset));
                const size_t l4_len = f.size() - o.l4;
                EXPECT_EQ(fold(pairSum(f.data() + o.l4, l4_len, pseudo(f.data(), o, v6, l4_len, proto))), 0xFFFF);
                EXPECT_NE(get16(f.data() + o.l4 + offset), 0) << "0 is never sent: for UDP it means none";
            }
        }
    }
    std::vector<uint8_t> small(40);
    // A checksum field at 30 + 16 would lie beyond the 40-byte buffer, so the call must fail.
    EXPECT_FALSE(gso::FinishChecksum(small.data(), small.size(), 30, 16));
}

TEST(Segmenter, VnetHeaderRoundTrip) {
    // The fields are flags, GSO type, header length, segment size, checksum start and checksum
    // offset. 86 = 14 + 40 + 32 fits IPv6 with 12 bytes of TCP options, and the ECN bit is
    // combined with the type.
    VnetHeader h{gso::kNeedsChecksum, gso::kGsoTcpV6 | gso::kGsoEcn, 86, 1428, 54, 16};
    uint8_t raw[gso::kVnetHeaderSize];
    gso::WriteVnetHeader(h, raw);
    EXPECT_EQ(gso::ReadVnetHeader(raw), h);
}

// ---- the frames by which clients agree on large frames ----

TEST(LargeFrames, AnnouncementAndHeaderTravelIntact) {
    const MacAddress to{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, from{0x02, 1, 2, 3, 4, 5};
    // The announcement carries whether an answer is wanted, which GSO kinds the sender takes and
    // the largest message it accepts.
    const auto f = large::BuildAnnouncement(to, from, {true, large::kTcpV4 | large::kTcpV6, 1 << 20});
    EXPECT_EQ(large::KindOf(f.data(), f.size()), large::Kind::Announcement);
    // The sender's MAC is the Ethernet source, at bytes 6 to 11.
    EXPECT_EQ(0, std::memcmp(f.data() + 6, from.data(), 6));
    const auto a = large::ParseAnnouncement(f.data(), f.size());
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->answer_me);
    EXPECT_EQ(a->takes, large::kTcpV4 | large::kTcpV6);
    EXPECT_EQ(a->max_message, 1u << 20);

    Shape s;
    s.tcp_options = 12;
    s.payload = 9000;
    const auto packet = build(s);
    const VnetHeader h{gso::kNeedsChecksum, gso::kGsoTcpV4, 66, 1348, 34, 16};
    const auto hdr = large::WrapHeader(h, 0x0800);
    // The wrapped header takes the place of the packet's EtherType: the two MACs, then the header,
    // then everything after the original 14 bytes.
    std::vector<uint8_t> wire(packet.begin(), packet.begin() + 12);
    wire.insert(wire.end(), hdr.begin(), hdr.end());
    wire.insert(wire.end(), packet.begin() + 14, packet.end());
    EXPECT_EQ(large::KindOf(wire.data(), wire.size()), large::Kind::LargeFrame);
    const auto u = large::Unwrap(wire.data(), wire.size());
    ASSERT_TRUE(u);
    EXPECT_EQ(u->vnet, h);
    // Unwrap returns the original EtherType and points rest at the IP packet, without the header
    // that was inserted.
    EXPECT_EQ(u->ether_type, 0x0800);
    ASSERT_EQ(u->rest_len, packet.size() - 14);
    EXPECT_EQ(0, std::memcmp(u->rest, packet.data() + 14, u->rest_len));

    // Headers that would make the receiving kernel guess are refused.
    for (const VnetHeader& bad : {VnetHeader{gso::kNeedsChecksum, gso::kGsoUdp, 66, 1348, 34, 6},
                                  VnetHeader{0, gso::kGsoTcpV4, 66, 1348, 34, 16},
                                  VnetHeader{gso::kNeedsChecksum, gso::kGsoTcpV4, 66, 0, 34, 16},
                                  VnetHeader{gso::kNeedsChecksum, gso::kGsoTcpV4, 66, 1348, 60000, 16}}) {
        // Each bad header overwrites the one in place of the same length, so the rest of the frame
        // stays valid and only the header decides. The four are a UDP type, a missing checksum
        // flag, a zero segment size, and a checksum start beyond the frame.
        const auto bh = large::WrapHeader(bad, 0x0800);
        std::copy(bh.begin(), bh.end(), wire.begin() + 12);
        EXPECT_FALSE(large::Unwrap(wire.data(), wire.size()));
    }
    // Someone else's experiment with the same EtherType is not ours.
    auto other = f;
    // Changing the first byte after the Ethernet header makes KindOf report None for a frame that
    // otherwise matches.
    other[14] = 'x';
    EXPECT_EQ(large::KindOf(other.data(), other.size()), large::Kind::None);
}

// For returns whether a frame may be sent whole to a peer and whether to ask the peer to announce
// itself. Heard returns true only when an announcement brings news.
TEST(LargeFrames, PeersAreTrustedOnlyWhileTheirWordIsFresh) {
    using namespace std::chrono_literals;
    large::Peers peers;
    const large::Announcement v4{false, large::kTcpV4, 1 << 20};
    const MacAddress p{0x02, 0, 0, 0, 0, 1}, q{0x02, 0, 0, 0, 0, 2};
    const auto t0 = large::clock::now();
    // A peer nobody has heard from gets split frames, and it is not asked.
    auto d = peers.For(p, large::kTcpV4, 65000, t0);
    EXPECT_FALSE(d.whole);
    EXPECT_FALSE(d.ask) << "a peer that never announced is not asked";

    EXPECT_TRUE(peers.Heard(p, v4, t0));
    EXPECT_FALSE(peers.Heard(p, v4, t0 + 1s)) << "nothing new";
    d = peers.For(p, large::kTcpV4, 65000, t0 + 2s);
    EXPECT_TRUE(d.whole);
    EXPECT_FALSE(d.ask);
    EXPECT_FALSE(peers.For(p, large::kTcpV6, 65000, t0 + 2s).whole) << "IPv6 was not announced";
    // Whole frames need both the GSO kind and the size to be within what the peer announced.
    EXPECT_FALSE(peers.For(p, large::kTcpV4, (1 << 20) + 1, t0 + 2s).whole) << "larger than it takes";

    // Old word: still whole, and asked again (once a second at most).
    d = peers.For(p, large::kTcpV4, 65000, t0 + 1s + large::kRefresh);
    EXPECT_TRUE(d.whole);
    // Once the word is older than kRefresh, frames still go whole, but the peer is asked again;
    // further asks follow at most once a second, as the next two lines show.
    EXPECT_TRUE(d.ask);
    EXPECT_FALSE(peers.For(p, large::kTcpV4, 65000, t0 + 1s + large::kRefresh + 500ms).ask);
    EXPECT_TRUE(peers.For(p, large::kTcpV4, 65000, t0 + 2s + large::kRefresh).ask);
    // No answer at all: split.
    EXPECT_FALSE(peers.For(p, large::kTcpV4, 65000, t0 + 1s + large::kExpiry).whole);

    // Presence changed: split until the peer confirms; a MAC that left is forgotten.
    const auto t1 = t0 + 100s;
    peers.Heard(p, v4, t1);
    peers.Heard(q, v4, t1);
    // Changed takes the MACs still present: q is absent and is dropped, and p must confirm again
    // before it gets whole frames.
    peers.Changed({p});
    EXPECT_EQ(peers.size(), 1u);
    d = peers.For(p, large::kTcpV4, 65000, t1 + 1ms);
    EXPECT_FALSE(d.whole);
    EXPECT_TRUE(d.ask);
    // Heard reports no news because p was already known, yet its confirmation still makes the next
    // frame go whole.
    EXPECT_FALSE(peers.Heard(p, v4, t1 + 2ms)) << "a known peer confirming is no news";
    EXPECT_TRUE(peers.For(p, large::kTcpV4, 65000, t1 + 3ms).whole);
    // The forgotten peer q gets split frames, even though it had announced before.
    EXPECT_FALSE(peers.For(q, large::kTcpV4, 65000, t1 + 3ms).whole);
}

}  // namespace
}  // namespace orblat::node
