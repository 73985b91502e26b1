#pragma once
// What a network card does for a kernel that hands it large TCP packets
// with offload metadata (a virtio_net_hdr): splitting a packet into frames
// of the segment size, and finishing checksums the kernel left partial. The
// client does it for every peer that cannot take the packet whole. Pure
// code; no I/O.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orblat::node::gso {

// struct virtio_net_hdr as a TAP device with IFF_VNET_HDR reads and writes
// it: 10 bytes, in the machine's own byte order.
inline constexpr size_t kVnetHeaderSize = 10;
inline constexpr uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTcpV4 = 1;
inline constexpr uint8_t kGsoUdp = 3;
inline constexpr uint8_t kGsoTcpV6 = 4;
inline constexpr uint8_t kGsoEcn = 0x80;

struct VnetHeader {
    uint8_t flags = 0;
    uint8_t gso_type = kGsoNone;
    uint16_t hdr_len = 0;
    uint16_t gso_size = 0;
    uint16_t csum_start = 0;
    uint16_t csum_offset = 0;

    bool operator==(const VnetHeader&) const = default;
};

VnetHeader ReadVnetHeader(const uint8_t* p);
void WriteVnetHeader(const VnetHeader& h, uint8_t* p);

// The Internet checksum's running sum over [p, p+n), added to `sum`
// (unfolded; an odd-length piece must be the last).
uint64_t SumBytes(const uint8_t* p, size_t n, uint64_t sum);
// Folds a running sum to 16 bits (not inverted).
uint16_t Fold(uint64_t sum);

// Finishes a partial checksum: the ones' complement of the sum from
// `start` to the end of the frame, stored at start + offset (whose 16 bits
// hold the pseudo-header's sum, as the kernel leaves them). False when the
// positions lie outside the frame.
bool FinishChecksum(uint8_t* frame, size_t n, uint16_t start, uint16_t offset);

// Takes the frames a packet is split into.
struct SegmentSink {
    virtual void segment(const uint8_t* frame, size_t n) = 0;

protected:
    ~SegmentSink() = default;
};

// Splits a TCP packet (IPv4 or IPv6, optionally behind one or two VLAN
// tags) into frames whose TCP payload is at most `h.gso_size`, each with
// its lengths, IPv4 identification, sequence number, flags and checksums
// set as the kernel would set them. A packet with no more payload than
// that goes out as one frame with its checksum computed. Frames are built
// in `scratch`, which keeps its memory from call to call. False when the
// packet is not TCP or its headers do not hold together.
bool Segment(const uint8_t* frame, size_t n, const VnetHeader& h, std::vector<uint8_t>& scratch, SegmentSink& sink);

}  // namespace orblat::node::gso
