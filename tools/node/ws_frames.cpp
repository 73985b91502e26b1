/*
 * Builds masked client frames into a caller-owned Buffer and parses the server's unmasked frames
 * out of a byte stream that arrives in arbitrary pieces. The writing side is stateless: header()
 * lays out FIN, opcode, length and mask key, and AppendFrame masks the payload behind it. Reader
 * keeps state between feed() calls: a half-read header in hdr_, the remaining payload count in
 * left_, and a fragmented message in msg_. Call reset() before reusing a Reader on a new
 * connection, and stop feeding it once feed() returns false.
 */
#include "ws_frames.hpp"

#include <cstring>

#include "proto/ws_mask.hpp"

namespace orblat::node::wsf {

namespace {

// Server frames carry no mask; the header is 2, 4 or 10 bytes.
enum class Parse { Ok, NeedMore, Bad };

// On Ok, `size` is the whole header length and `len` is the payload length. NeedMore leaves the
// outputs only partly set.
Parse parseServerHeader(const uint8_t* p, size_t n, bool& fin, uint8_t& opcode, uint64_t& len, size_t& size) {
    if (n < 2) return Parse::NeedMore;
    if (p[0] & 0x70) return Parse::Bad;  // no extension was agreed
    fin = (p[0] & 0x80) != 0;
    opcode = p[0] & 0x0F;
    if (p[1] & 0x80) return Parse::Bad;  // a server never masks
    switch (opcode) {
        case kContinuation:
        case kText:
        case kBinary:
            break;
        case kClose:
        case kPing:
        case kPong:
            // Checking the 7-bit length here rejects control frames that use the 126 or 127
            // extended forms.
            if (!fin || (p[1] & 0x7F) > kMaxControlPayload) return Parse::Bad;
            break;
        default:
            return Parse::Bad;
    }
    len = p[1] & 0x7F;
    size = 2;
    if (len == 126) {
        if (n < 4) return Parse::NeedMore;
        len = (uint64_t{p[2]} << 8) | p[3];
        size = 4;
    } else if (len == 127) {
        if (n < 10) return Parse::NeedMore;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
        // A 64-bit length with its top bit set is rejected.
        if (len >> 63) return Parse::Bad;
        size = 10;
    }
    return Parse::Ok;
}

// The key bytes are built in the same big-endian order that header() writes the mask on the wire.
void maskInto(uint8_t* dst, const uint8_t* src, size_t n, uint32_t mask) {
    const uint8_t key[4] = {static_cast<uint8_t>(mask >> 24), static_cast<uint8_t>(mask >> 16),
                            static_cast<uint8_t>(mask >> 8), static_cast<uint8_t>(mask)};
    proto::XorMask(dst, src, n, key, 0);
}

}  // namespace

// The generator is seeded once per MaskSource; next() takes the low 32 bits of each draw.
MaskSource::MaskSource() : gen_(std::random_device{}()) {}

uint32_t MaskSource::next() { return static_cast<uint32_t>(gen_()); }

namespace {

// The frame header for a payload of `n` bytes; its size.
size_t header(uint8_t* h, uint8_t opcode, size_t n, uint32_t mask) {
    // Every frame is final (0x80) and carries the mask bit. For example, n=300 gives h[1]=0xFE and
    // h[2..3]=0x01 0x2C, so hs=4 and the function returns 8.
    size_t hs = 2;
    h[0] = static_cast<uint8_t>(0x80 | opcode);
    if (n <= 125) {
        h[1] = static_cast<uint8_t>(0x80 | n);
    } else if (n <= 0xFFFF) {
        h[1] = 0x80 | 126;
        h[2] = static_cast<uint8_t>(n >> 8);
        h[3] = static_cast<uint8_t>(n);
        hs = 4;
    } else {
        h[1] = 0x80 | 127;
        for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<uint8_t>(static_cast<uint64_t>(n) >> (56 - 8 * i));
        hs = 10;
    }
    for (int i = 0; i < 4; ++i) h[hs + i] = static_cast<uint8_t>(mask >> (8 * (3 - i)));
    return hs + 4;
}

}  // namespace

void AppendFrame(Buffer& out, uint8_t opcode, const void* p, size_t n, uint32_t mask) {
    uint8_t h[kMaxHeader];
    const size_t hs = header(h, opcode, n, mask);
    const size_t at = out.size();
    out.resize(at + hs + n);
    std::memcpy(out.data() + at, h, hs);
    maskInto(out.data() + at + hs, static_cast<const uint8_t*>(p), n, mask);
}

// The total length must be known before the header can be written, so the pieces are walked twice.
void AppendFrame(Buffer& out, uint8_t opcode, std::initializer_list<Piece> pieces, uint32_t mask) {
    size_t n = 0;
    for (const auto& piece : pieces) n += piece.n;
    uint8_t h[kMaxHeader];
    const size_t hs = header(h, opcode, n, mask);
    size_t at = out.size();
    out.resize(at + hs + n);
    std::memcpy(out.data() + at, h, hs);
    at += hs;
    const uint8_t key[4] = {static_cast<uint8_t>(mask >> 24), static_cast<uint8_t>(mask >> 16),
                            static_cast<uint8_t>(mask >> 8), static_cast<uint8_t>(mask)};
    // The running offset is passed to XorMask so each piece continues the key where the previous
    // piece stopped.
    uint64_t offset = 0;
    for (const auto& piece : pieces) {
        proto::XorMask(out.data() + at + offset, static_cast<const uint8_t*>(piece.p), piece.n, key, offset);
        offset += piece.n;
    }
}

void Reader::reset() {
    close_code_ = 0;
    hdr_len_ = 0;
    left_ = 0;
    opcode_ = 0;
    msg_opcode_ = 0;
    msg_.clear();
    ctl_len_ = 0;
}

bool Reader::feed(const uint8_t* p, size_t n, Sink& sink) {
    while (n > 0) {
        // Payload bytes of the current frame. ctl_ cannot overflow because control payloads were
        // limited to 125 bytes by the header check.
        if (left_ > 0) {
            const size_t k = static_cast<size_t>(std::min<uint64_t>(n, left_));
            if (opcode_ >= kClose) {
                std::memcpy(ctl_ + ctl_len_, p, k);
                ctl_len_ += k;
            } else {
                msg_.insert(msg_.end(), p, p + k);
            }
            p += k;
            n -= k;
            left_ -= k;
            if (left_ == 0 && !frameDone(sink)) return false;
            continue;
        }
        // A header, whole in this piece or put together from several.
        const uint8_t* h = p;
        size_t avail = n;
        size_t from_hdr = hdr_len_;
        // A header split across pieces: at most enough bytes to fill hdr_ are appended before
        // trying to parse again.
        if (hdr_len_ > 0) {
            const size_t k = std::min(n, kMaxHeader - hdr_len_);
            std::memcpy(hdr_ + hdr_len_, p, k);
            h = hdr_;
            avail = hdr_len_ + k;
        }
        bool fin = false;
        uint8_t op = 0;
        uint64_t len = 0;
        size_t size = 0;
        const auto st = parseServerHeader(h, avail, fin, op, len, size);
        if (st == Parse::Bad) return fail(1002);
        if (st == Parse::NeedMore) {
            // NeedMore means avail is under 10 bytes, so a fresh piece always fits in hdr_.
            if (hdr_len_ == 0) std::memcpy(hdr_, p, n);
            hdr_len_ = avail;
            return true;
        }
        // Example: 1 byte was saved earlier and the header is 4 bytes long, so 3 bytes of this
        // piece belong to it.
        const size_t used = size - from_hdr;  // bytes of this piece the header took
        hdr_len_ = 0;
        p += used;
        n -= used;
        // Control frames skip this branch and leave msg_opcode_ alone, so they may arrive between
        // the fragments of a message.
        if (op < kClose) {
            if (op == kContinuation) {
                if (msg_opcode_ == 0) return fail(1002);
            } else {
                if (msg_opcode_ != 0) return fail(1002);
                msg_opcode_ = op;
                msg_.clear();
            }
            // Written as a subtraction so that a huge len cannot overflow the sum.
            if (len > max_message_ - msg_.size()) return fail(1009);
            // the common case: a whole message in this piece, handed over in place
            if (fin && op != kContinuation && len <= n) {
                msg_opcode_ = 0;
                sink.message(op, p, static_cast<size_t>(len));
                p += len;
                n -= static_cast<size_t>(len);
                continue;
            }
        }
        fin_ = fin;
        opcode_ = op;
        left_ = len;
        ctl_len_ = 0;
        // A frame with an empty payload completes at once, because no payload bytes will come to
        // finish it.
        if (left_ == 0 && !frameDone(sink)) return false;
    }
    return true;
}

bool Reader::frameDone(Sink& sink) {
    if (opcode_ >= kClose) {
        sink.control(opcode_, ctl_, ctl_len_);
        ctl_len_ = 0;
        return true;
    }
    // A non-final fragment only adds its bytes to msg_. Delivery waits for the fragment that has
    // FIN set.
    if (!fin_) return true;
    const uint8_t op = msg_opcode_;
    msg_opcode_ = 0;
    sink.message(op, msg_.data(), msg_.size());
    msg_.clear();
    // a rare large message must not pin its buffer for the life of the link
    if (msg_.capacity() > (64u << 10)) msg_.shrink_to_fit();
    return true;
}

}  // namespace orblat::node::wsf
